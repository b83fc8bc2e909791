/*
 * Serves the SQL endpoint and the control endpoints through one router behind the Host check, as
 * the service does, and sends real HTTP requests to them. The fixture wires the control handlers
 * to the test controller through callbacks. It also wraps /query so that an X-Stop header hands
 * the handler an already cancelled context. The tests cover each method, parameter and outcome in
 * order, where the source id is read from, which routes refuse a foreign Origin, and whether every
 * status the documentation names for /query can be provoked.
 */
#include "server/endpoints/control_endpoints.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>

#include "endpoint_fixture.h"
#include "server/http/middleware.h"

namespace qv::endpoints::testing {
namespace {

using qv::testing::HeaderList;
using qv::testing::HttpResponse;

// Ends the handler's context before it runs when the request carries "X-Stop", as a shutdown
// does while a query runs.
http::Handler stoppable(http::Handler next) {
  return [next = std::move(next)](const http::Request& request, http::ResponseWriter& w,
                                  const base::ContextPtr& ctx) {
    // Without the header, the request passes straight through with the server's own context.
    if (!request.Header("X-Stop")) return next(request, w, ctx);
    // This is a child of the request context, cancelled before the handler sees it, so the query
    // finds its context already ended; the documentation test gets its 503 this way.
    base::ContextPtr stopped = base::Context::WithCancel(ctx);
    stopped->Cancel();
    next(request, w, stopped);
  };
}

// The control endpoints beside the SQL endpoint, behind the Host check as the service serves
// them.
class ControlEndpointsTest : public EndpointTest {
 protected:
  void StartControlServer(std::chrono::seconds query_timeout = std::chrono::seconds(0)) {
    const EndpointDeps deps{dbPath(), RowKinds(), query_timeout};
    // Each callback captures this raw pointer, so the controller must outlive the server that
    // calls them.
    controller::Controller* controller = controller_.get();
    const ControlDeps control{
        *storage_,
        {.request_reload =
             [controller](const std::string& id) { return controller->RequestReloadFetcher(id); },
         .toggle_pause =
             [controller](const std::string& id) { return controller->TogglePauseFetcher(id); },
         .documentation = [controller] { return controller->GenerateCompleteDocumentation(); }}};
    auto router = std::make_shared<http::Router>();
    // Only /query is wrapped, so X-Stop has no effect on the control routes.
    router->Handle("/query", stoppable(SQLQueryHandler(deps)));
    router->Handle("/vacuum", VacuumHandler(control));
    router->Handle("/reload_fetcher", FetcherReloadHandler(control));
    router->Handle("/toggle_pause_fetcher", FetcherPauseToggleHandler(control));
    router->Handle("/get_documentation", DocumentationHandler(control));
    server_ = std::make_unique<qv::testing::ServedServer>(
        http::WithHostCheck([router](const http::Request& request, http::ResponseWriter& w,
                                     const base::ContextPtr& ctx) { (*router)(request, w, ctx); },
                            "127.0.0.1"));
  }

  HttpResponse Send(std::string_view method, std::string_view target,
                    const HeaderList& headers = {}, std::string_view body = {}) {
    auto response = qv::testing::Fetch(Port(), method, target, headers, body);
    EXPECT_TRUE(response.ok()) << method << " " << target << ": " << response.error().Message();
    // A failed fetch is already recorded as a test failure; the empty response then makes the
    // caller's checks fail instead of reading a missing value.
    return response.ok() ? *response : HttpResponse{};
  }
};

// Each request in order against one controller: the toggles see the state the earlier ones left.
TEST_F(ControlEndpointsTest, AnswersEveryMethodParameterAndOutcome) {
  StartControlServer();
  const std::string documentation = controller_->GenerateCompleteDocumentation();
  struct Case {
    std::string method;
    std::string target;
    int status;
    std::string body;  // exact, or a regular expression when `pattern`
    std::string_view content_type;
    std::optional<std::string> allow;  // nullopt: no Allow header
    bool pattern = false;
  };
  // Order matters here: the two toggles of tickerslistpolygon see paused true, then false. The
  // wording and the Allow header differ by route: the toggle route answers "method not allowed" in
  // lower case, and the 405 from vacuum carries no Allow.
  const Case cases[] = {
      {"GET", "/vacuum", 405, "Method not allowed\n", kText, std::nullopt},
      {"POST", "/vacuum", 200,
       R"(\{"status":"success","duration_ms":[0-9]+,"message":"Database vacuum completed"\})",
       kJson, std::nullopt, true},
      {"GET", "/reload_fetcher?fetcher_source_id=stockbarspolygon", 405, "Method not allowed\n",
       kText, "POST"},
      {"POST", "/reload_fetcher", 400, "missing 'fetcher_source_id' query parameter\n", kText,
       std::nullopt},
      {"POST", "/reload_fetcher?fetcher_source_id=", 400,
       "missing 'fetcher_source_id' query parameter\n", kText, std::nullopt},
      {"POST", "/reload_fetcher?fetcher_source_id=nope", 400,
       "reload request failed: unknown fetcher \"nope\"\n", kText, std::nullopt},
      {"POST", "/reload_fetcher?fetcher_source_id=stockbarspolygon", 200,
       R"({"status":"success","message":"Fetcher reload queued","fetcher_source_id":"stockbarspolygon"})",
       kJson, std::nullopt},
      {"GET", "/toggle_pause_fetcher?fetcher_source_id=stockbarspolygon", 405,
       "method not allowed\n", kText, "POST"},
      {"POST", "/toggle_pause_fetcher", 400, "missing 'fetcher_source_id'\n", kText, std::nullopt},
      {"POST", "/toggle_pause_fetcher?fetcher_source_id=nope", 400,
       "toggle failed: unknown fetcher \"nope\"\n", kText, std::nullopt},
      {"POST", "/toggle_pause_fetcher?fetcher_source_id=tickerslistpolygon", 200,
       R"({"status":"ok","fetcher_source_id":"tickerslistpolygon","paused":true})", kJson,
       std::nullopt},
      {"POST", "/toggle_pause_fetcher?fetcher_source_id=tickerslistpolygon", 200,
       R"({"status":"ok","fetcher_source_id":"tickerslistpolygon","paused":false})", kJson,
       std::nullopt},
      {"GET", "/get_documentation", 200, documentation, kText, std::nullopt},
      {"POST", "/get_documentation", 405, "Method not allowed\n", kText, "GET"},
  };
  for (const Case& c : cases) {
    const std::string label = c.method + " " + c.target;
    const HttpResponse response = Send(c.method, c.target);
    EXPECT_EQ(response.status, c.status) << label;
    if (c.pattern) {
      // regex_match must cover the whole body, so the pattern pins the full JSON while accepting
      // any duration_ms.
      EXPECT_TRUE(std::regex_match(response.body, std::regex(c.body))) << label << response.body;
    } else {
      EXPECT_EQ(response.body, c.body) << label;
    }
    EXPECT_EQ(response.Header("Content-Type").value_or(""), c.content_type) << label;
    // nullopt on both sides means the header must be absent, not merely empty.
    EXPECT_EQ(response.Header("Allow"), c.allow) << label;
  }
}

TEST_F(ControlEndpointsTest, SourceIdComesFromTheQueryStringNotTheBody) {
  StartControlServer();
  const HttpResponse response =
      Send("POST", "/toggle_pause_fetcher", {{"Content-Type", "application/x-www-form-urlencoded"}},
           "fetcher_source_id=tickerslistpolygon");
  // A form body is not read, so with no query string the id counts as missing.
  EXPECT_EQ(response.status, 400);
  EXPECT_EQ(response.body, "missing 'fetcher_source_id'\n");
}

// A page of another origin cannot steer the service; the page served from the service itself and
// a script without Origin can, and the data stay readable from anywhere.
TEST_F(ControlEndpointsTest, StateChangingRoutesRefuseAForeignOrigin) {
  StartControlServer();
  const std::string self = "127.0.0.1:" + std::to_string(Port());
  const std::string toggle = "/toggle_pause_fetcher?fetcher_source_id=tickerslistpolygon";
  const std::string reload = "/reload_fetcher?fetcher_source_id=tickerslistpolygon";
  const std::string refused = "403 forbidden: cross-origin request\n";
  struct Case {
    std::string target;
    HeaderList headers;
    int status;
  };
  // Refused are foreign sites, the opaque origin "null", the service's host on another port, and
  // localhost without a port when Host names localhost with the port. Accepted are origins that
  // match host and port, with case and an explicit :80 allowed to differ and the scheme ignored,
  // and also a request with no Origin at all.
  const Case cases[] = {
      {"/vacuum", {{"Origin", "http://evil.example"}}, 403},
      {reload, {{"Origin", "http://evil.example"}}, 403},
      {toggle, {{"Origin", "http://evil.example"}}, 403},
      {toggle, {{"Origin", "null"}}, 403},
      {toggle, {{"Origin", "http://127.0.0.1:" + std::to_string(Port() + 1)}}, 403},
      {toggle,
       {{"Origin", "http://localhost"}, {"Host", "localhost:" + std::to_string(Port())}},
       403},
      // Same host and port: the GUI's own page.
      {reload, {{"Origin", "http://" + self}}, 200},
      {reload, {{"Origin", "http://LOCALHOST"}, {"Host", "localhost"}}, 200},
      {reload, {{"Origin", "http://localhost:80"}, {"Host", "localhost"}}, 200},
      // Behind a proxy that ends TLS, the page's scheme differs from the service's.
      {reload, {{"Origin", "https://" + self}}, 200},
      {reload, {}, 200},
  };
  for (const Case& c : cases) {
    const HttpResponse response = Send("POST", c.target, c.headers);
    // The label shows the first header's value, which is usually the Origin.
    const std::string label = c.target + " " + (c.headers.empty() ? "" : c.headers[0].second);
    EXPECT_EQ(response.status, c.status) << label;
    if (c.status == 403) {
      EXPECT_EQ(response.body, refused) << label;
    }
  }
  // None of the refused toggles reached the controller.
  EXPECT_EQ(Send("POST", toggle).body,
            R"({"status":"ok","fetcher_source_id":"tickerslistpolygon","paused":true})");
  // Reading data stays open to a foreign Origin: both /query and the documentation answer 200.
  EXPECT_EQ(Send("POST", "/query", {{"Origin", "http://evil.example"}},
                 R"({"format":"json","sql":"select 1 as n"})")
                .status,
            200);
  EXPECT_EQ(Send("GET", "/get_documentation", {{"Origin", "http://evil.example"}}).status, 200);
}

// The introduction tells the user what "/query" answers; every status it names must be one the
// endpoint really gives.
TEST_F(ControlEndpointsTest, QueryStatusesNamedByTheDocumentationAreAnswered) {
  // A 1 s query limit, so the endless recursive query below ends in 504.
  StartControlServer(std::chrono::seconds(1));
  const std::string documentation = Send("GET", "/get_documentation").body;
  const size_t section = documentation.find("## Querying Data via HTTP (POST /query)");
  const size_t section_end = documentation.find("\n# CURRENT CONFIGURATION\n");
  ASSERT_NE(section, std::string::npos);
  ASSERT_NE(section_end, std::string::npos);
  // Only the /query section, from its heading up to the configuration part, is searched for status
  // lines.
  const std::string text = documentation.substr(section, section_end - section);
  std::set<int> named;
  // Matches a line that starts with "- ", then a three-digit status and a colon; group 2 holds the
  // status.
  const std::regex status_line(R"((^|\n)- ([1-5][0-9][0-9]):)");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), status_line);
       it != std::sregex_iterator(); ++it) {
    named.insert(std::stoi((*it)[2]));
  }
  // The section must name at least these three, and every status it names must also be provoked
  // below.
  EXPECT_TRUE(named.contains(200) && named.contains(400) && named.contains(405));

  // A server over a database file that cannot be opened: the export fails without SQL at fault.
  const EndpointDeps broken{(dir_ / "missing" / "db.sqlite").string(), RowKinds(),
                            std::chrono::seconds(0)};
  qv::testing::ServedServer broken_server(SQLQueryHandler(broken));

  const std::string select = R"({"format":"json","sql":"select 1 as n"})";
  const std::string endless =
      R"({"format":"json","sql":"with recursive c(x) as (select 1 union all select x + 1 from c) select max(x) from c"})";
  const std::map<int, std::function<int()>> provoke = {
      {200, [&] { return Send("POST", "/query", {}, select).status; }},
      {400, [&] { return Send("POST", "/query", {}, "{").status; }},
      {403,
       [&] {
         // A foreign Host header fails the Host check, which answers 403.
         return Send("POST", "/query", {{"Host", "evil.example"}}, select).status;
       }},
      {405, [&] { return Send("GET", "/query").status; }},
      {500,
       [&] {
         auto response = qv::testing::Fetch(broken_server.Port(), "POST", "/query", {}, select);
         return response.ok() ? response->status : 0;
       }},
      {503,
       [&] {
         // X-Stop reaches the stoppable wrapper, so the query runs with a cancelled context.
         return Send("POST", "/query", {{"X-Stop", "1"}}, select).status;
       }},
      {504, [&] { return Send("POST", "/query", {}, endless).status; }},
  };
  for (int status : named) {
    auto it = provoke.find(status);
    // A status named with no way to provoke it fails the test, so the documentation and the
    // endpoint must stay in step.
    ASSERT_NE(it, provoke.end()) << "the documentation names " << status
                                 << " for /query, which it never answers";
    EXPECT_EQ(it->second(), status);
  }
}

}  // namespace
}  // namespace qv::endpoints::testing
