// The web-page checks in front of the routes over any Origin and Host headers: the input's lines
// are an Origin, a Host, a bind address and a listed origin. WithCors either refuses with its 403
// without calling the route or lets the request through with the headers it names; what it lets
// through only grows when origins are added to its list; a page of the service itself, a loopback
// page and a listed origin always pass. The Host check lets names through only when they are
// localhost or the bind address, and loopback addresses always.
#include <boost/asio/ip/address.hpp>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "byte_reader.h"
#include "fuzz/fuzz_target.h"
#include "server/http/middleware.h"
#include "server/http/taken_connection.h"
#include "server/http/url.h"

namespace qv::fuzz::origin_policy_checks {

namespace http = qv::http;

// Keeps what a handler set on the answer.
class RecordingWriter final : public http::ResponseWriter {
 public:
  void SetStatus(int status) override { status_ = status; }
  void SetHeader(std::string_view name, std::string_view value) override {
    headers_[lower(name)] = std::string(value);
  }
  void RemoveHeader(std::string_view name) override { headers_.erase(lower(name)); }
  qv::base::Result<void> Write(std::string_view bytes) override {
    body_.append(bytes);
    return {};
  }
  qv::base::Result<void> Flush() override { return {}; }
  bool Committed() const override { return false; }
  void DiscardBody() override { body_.clear(); }
  void Abort() override {}
  qv::base::Result<http::TakenConnection> TakeConnection() override {
    return qv::base::Error("not a connection");
  }

  int status() const { return status_; }
  const std::string& body() const { return body_; }
  std::optional<std::string> header(std::string_view name) const {
    const auto found = headers_.find(lower(name));
    if (found == headers_.end()) return std::nullopt;
    return found->second;
  }

 private:
  static std::string lower(std::string_view name) {
    std::string out(name);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return out;
  }

  int status_ = 200;
  std::string body_;
  std::map<std::string, std::string> headers_;
};

struct Outcome {
  bool routed = false;
  RecordingWriter answer;
};

Outcome runCors(const http::Request& request, const http::OriginPolicy& policy) {
  Outcome outcome;
  const http::Handler cors =
      http::WithCors([&outcome](const http::Request&, http::ResponseWriter&,
                                const qv::base::ContextPtr&) { outcome.routed = true; },
                     policy);
  static const qv::base::ContextPtr kContext = qv::base::Context::Background();
  cors(request, outcome.answer, kContext);
  return outcome;
}

bool passed(const Outcome& outcome) {
  return outcome.answer.status() != 403;
}

http::Request requestWith(std::string method, std::optional<std::string_view> origin,
                          std::optional<std::string_view> host) {
  http::Request request;
  request.method = std::move(method);
  request.target = request.raw_path = request.path = "/";
  if (host) request.headers.emplace_back("Host", std::string(*host));
  if (origin) request.headers.emplace_back("origin", std::string(*origin));
  return request;
}

// The answer WithCors gives: a refusal before the route, or the route's turn with the named
// headers.
void checkCorsAnswer(const http::Request& request, const http::OriginPolicy& policy,
                     const Outcome& outcome) {
  const std::optional<std::string_view> origin = request.Header("Origin");
  const bool options = request.method == "OPTIONS";
  if (!passed(outcome)) {
    QV_FUZZ_CHECK(!policy.any && origin && !outcome.routed);
    QV_FUZZ_CHECK(outcome.answer.body() == "403 forbidden: origin not allowed\n");
    return;
  }
  QV_FUZZ_CHECK(outcome.routed == !options);
  QV_FUZZ_CHECK(outcome.answer.status() == 200);
  QV_FUZZ_CHECK(outcome.answer.header("Access-Control-Allow-Methods") ==
                "GET, POST, PUT, DELETE, OPTIONS");
  QV_FUZZ_CHECK(outcome.answer.header("Access-Control-Max-Age") == "3600");
  if (policy.any) {
    QV_FUZZ_CHECK(outcome.answer.header("Access-Control-Allow-Origin") == "*");
  } else {
    QV_FUZZ_CHECK(outcome.answer.header("Vary") == "Origin");
    QV_FUZZ_CHECK(outcome.answer.header("Access-Control-Allow-Origin") ==
                  (origin ? std::optional<std::string>(*origin) : std::nullopt));
  }
}

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return out;
}

void checkOriginPolicy(std::string_view origin, std::string_view host, std::string_view listed) {
  const http::OriginPolicy none;
  const http::OriginPolicy with_listed{.listed = {std::string(listed)}};
  for (const char* method : {"GET", "OPTIONS"}) {
    const http::Request request = requestWith(method, origin, host);
    const Outcome plain = runCors(request, none);
    checkCorsAnswer(request, none, plain);
    const Outcome listing = runCors(request, with_listed);
    checkCorsAnswer(request, with_listed, listing);
    QV_FUZZ_CHECK(!passed(plain) || passed(listing));
    if (http::SameOriginRequest(request)) QV_FUZZ_CHECK(passed(plain));

    const Outcome any = runCors(request, http::OriginPolicy{.any = true});
    checkCorsAnswer(request, http::OriginPolicy{.any = true}, any);
    QV_FUZZ_CHECK(passed(any));

    // A listed origin passes whatever its letter case, with or without one trailing slash.
    std::string_view bare = origin;
    if (bare.ends_with('/')) bare.remove_suffix(1);
    const http::OriginPolicy listing_origin{.listed = {upper(bare)}};
    const Outcome listed_origin = runCors(request, listing_origin);
    checkCorsAnswer(request, listing_origin, listed_origin);
    QV_FUZZ_CHECK(passed(listed_origin));

    // No Origin header: a script or curl, never refused.
    const http::Request without = requestWith(method, std::nullopt, host);
    QV_FUZZ_CHECK(http::SameOriginRequest(without));
    QV_FUZZ_CHECK(passed(runCors(without, none)));
  }

  // Without a Host header no Origin is the service's own.
  QV_FUZZ_CHECK(!http::SameOriginRequest(requestWith("GET", origin, std::nullopt)));
  QV_FUZZ_CHECK(!http::SameOriginRequest(requestWith("GET", "null", host)));
  // A page's origin names its host and port like the Host header; the scheme's letter case and a
  // trailing slash do not matter, and the default port of either scheme is the one written when
  // the Host names none.
  if (!host.empty() && !host.ends_with('/')) {
    const std::string own = std::string(host);
    const bool same = http::SameOriginRequest(requestWith("GET", "http://" + own, host));
    QV_FUZZ_CHECK(same ==
                  http::SameOriginRequest(requestWith("GET", "HTTPS://" + own + "/", host)));
  }
}

// A host name of letters, digits, dots and dashes with at least one letter and no colon: never an
// IP address literal.
std::optional<std::string> hostNameFrom(std::string_view bytes) {
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyzLOCALHST.-0123456789";
  std::string name;
  bool letter = false;
  for (char c : bytes) {
    const char mapped = kAlphabet[static_cast<unsigned char>(c) % kAlphabet.size()];
    letter = letter || (mapped >= 'a' && mapped <= 'z') || (mapped >= 'A' && mapped <= 'Z');
    name += mapped;
  }
  if (!letter) return std::nullopt;
  return name;
}

void checkHostNames(qv::fuzz::ByteReader& bytes) {
  static constexpr std::string_view kBinds[] = {
      "127.0.0.1", "0.0.0.0", "::", "192.168.1.5", "myhost.lan", ""};
  const std::optional<std::string> name = hostNameFrom(bytes.Text(24));
  const std::string_view bind = kBinds[bytes.Byte() % std::size(kBinds)];
  const std::uint16_t port = static_cast<std::uint16_t>(bytes.Word());
  if (name) {
    std::string_view bare = *name;
    if (bare.ends_with('.')) bare.remove_suffix(1);
    const bool expected =
        http::EqualsIgnoreCase(bare, "localhost") || http::EqualsIgnoreCase(bare, bind);
    QV_FUZZ_CHECK(http::detail::hostAllowed(*name, bind) == expected);
    QV_FUZZ_CHECK(http::detail::hostAllowed(*name + ":" + std::to_string(port), bind) == expected);

    // A page on another name is refused unless it is a loopback one (DNS rebinding is the
    // Host check's concern; the Origin check only keeps other pages out).
    const std::string page = "http://" + *name + ":" + std::to_string(port);
    const Outcome outcome =
        runCors(requestWith("POST", page, "service.quorvane.test:3055"), http::OriginPolicy{});
    const bool own_page = http::EqualsIgnoreCase(*name, "service.quorvane.test") && port == 3055;
    QV_FUZZ_CHECK(passed(outcome) == (http::EqualsIgnoreCase(bare, "localhost") || own_page));
  }

  // Loopback addresses pass whatever the bind address.
  const std::uint64_t octets = bytes.Word();
  const std::string loopback = "127." + std::to_string(octets & 0xFF) + "." +
                               std::to_string((octets >> 8) & 0xFF) + "." +
                               std::to_string((octets >> 16) & 0xFF);
  QV_FUZZ_CHECK(http::detail::hostAllowed(loopback + ":" + std::to_string(port), bind));
  QV_FUZZ_CHECK(http::detail::hostAllowed("[::1]:" + std::to_string(port), bind));
  // Another address passes only when it is the bind address or the service listens everywhere.
  const std::string other = std::to_string(1 + (octets >> 24) % 126) + "." +
                            std::to_string((octets >> 32) & 0xFF) + "." +
                            std::to_string((octets >> 40) & 0xFF) + ".5";
  const bool everywhere = bind == "0.0.0.0" || bind == "::";
  QV_FUZZ_CHECK(http::detail::hostAllowed(other, bind) == (everywhere || other == bind));
}

}  // namespace qv::fuzz::origin_policy_checks

QV_FUZZ_TARGET(origin_policy) {
  using namespace qv::fuzz::origin_policy_checks;
  const std::string_view text = qv::fuzz::AsText(input);
  std::string_view lines[4];
  std::string_view rest = text;
  for (std::string_view& line : lines) {
    const std::size_t end = rest.find('\n');
    line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  const auto [origin, host, bind, listed] = lines;
  checkOriginPolicy(origin, host, listed);
  (void)http::detail::hostAllowed(host, bind);
  QV_FUZZ_CHECK(http::detail::hostAllowed("LOCALHOST", bind));

  qv::fuzz::ByteReader bytes(input);
  checkHostNames(bytes);
}
