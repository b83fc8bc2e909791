// The real service binary steered over HTTP while it ingests from build/fake_provider: a bars
// fetcher paused in the middle of its run, kept paused across a restart and resumed from its last
// stored bars; a tickers list reloaded while its bars depend on it; the database compacted.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "http_e2e_client.h"
#include "service_harness.h"
#include "stored_bars.h"

namespace qv::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

const std::string kBars = "stockbarspolygon";
const std::string kList = "tickerslistpolygon";
// The ticker whose aggregates the first fake never finishes sending.
const std::string kStalled = "MSFT";
// Minute bars stay fresh for a minute; the restarted service judges them stale kTestBarsFreshFor
// after their run started. That is far longer than a resumed run and a list reload take together,
// which must both end before the bars' next run.
constexpr std::chrono::milliseconds kMinuteBarsFreshFor{60'000};
constexpr std::chrono::milliseconds kTestBarsFreshFor{15'000};

std::string serviceURL(ServiceProcess& service) {
  return "http://127.0.0.1:" + std::to_string(WaitUntilListening(service).port);
}

HttpAnswer post(const std::string& url, const std::string& path_and_query) {
  return Send("POST", url + path_and_query);
}

// The `{from}` of the first minute-aggregates request for each ticker among `requests`.
std::map<std::string, std::int64_t> askedFrom(const std::vector<FakeRequest>& requests) {
  static const std::regex aggs(R"(^/v2/aggs/ticker/([^/]+)/range/1/minute/([0-9]+)/)");
  std::map<std::string, std::int64_t> from;
  for (const FakeRequest& request : requests) {
    std::smatch match;
    if (std::regex_search(request.target, match, aggs))
      from.try_emplace(match[1].str(), std::stoll(match[2].str()));
  }
  return from;
}

std::set<std::string> keysOf(const std::map<std::string, std::int64_t>& map) {
  std::set<std::string> keys;
  for (const auto& [key, value] : map) keys.insert(key);
  return keys;
}

std::map<std::string, std::int64_t> lastStoredBars(const ReadOnlyDatabase& db) {
  std::map<std::string, std::int64_t> last;
  for (const auto& row :
       db.Rows("SELECT ticker, MAX(timestamp_ms) FROM polygon_stock_bars GROUP BY ticker")) {
    last[row[0]] = std::stoll(row[1]);
  }
  return last;
}

std::set<std::string> storedTickers(const ReadOnlyDatabase& db) {
  std::set<std::string> tickers;
  for (const auto& row : db.Rows("SELECT ticker FROM polygon_tickers")) tickers.insert(row[0]);
  return tickers;
}

std::int64_t stateColumn(const ReadOnlyDatabase& db, const std::string& source_id,
                         const std::string& column) {
  return db.Number("SELECT " + column + " FROM _fetcher_state WHERE source_id = '" + source_id +
                   "'");
}

// Waits until `source_id`'s state row records a successful run that started at or after `since`
// (Unix ms). The row is written just after the run's end is logged.
::testing::AssertionResult runRecordedSince(const std::filesystem::path& db_file,
                                            const std::string& source_id, std::int64_t since) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::int64_t recorded = 0;
  do {
    recorded = stateColumn(ReadOnlyDatabase(db_file), source_id, "last_updated_ms");
    if (recorded >= since) return ::testing::AssertionSuccess();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline);
  return ::testing::AssertionFailure()
         << source_id << " last run recorded at " << recorded << ", before " << since;
}

// Each ticker of `asked` was asked from the start of its bar in `last` (fetched again, as it may
// have been open when stored); a ticker with none from the history window's start, which slides
// with the clock between `earliest` and `latest` (Unix ms around the run).
void expectGapsAskedFromLastBar(const std::map<std::string, std::int64_t>& asked,
                                const std::map<std::string, std::int64_t>& last,
                                std::int64_t earliest, std::int64_t latest) {
  for (const auto& [ticker, from] : asked) {
    SCOPED_TRACE(ticker);
    if (auto stored = last.find(ticker); stored != last.end()) {
      EXPECT_EQ(from, stored->second);
    } else {
      EXPECT_GE(from, earliest - kMinuteBarsHistoryMs);
      EXPECT_LE(from, latest - kMinuteBarsHistoryMs);
    }
  }
}

TEST(ControlEndpointsTest, PauseOutlivesARestartResumeFillsTheGapsAReloadedListLeadsItsBars) {
  testing::TempDir dir;
  std::ofstream(dir / "quorvane-config.json")
      << ServiceConfig({kPolygonTickers, kPolygonMinuteBars});
  const std::filesystem::path db_file = dir / "quorvane-database.db";
  auto database = [&] { return ReadOnlyDatabase(db_file); };

  // Paused while one ticker's answer hangs: the other tickers' bars are stored, the run is not
  // done, and the stalled ticker has nothing.
  std::set<std::string> first_tickers;
  std::map<std::string, std::int64_t> last_bars;
  {
    FakeProviderProcess first(8);
    first.AddFault(R"({"path":"/v2/aggs/ticker/)" + kStalled +
                   R"(/","kind":"stall","delay_ms":600000,"times":0})");
    first_tickers = ServedPolygonTickers(first);
    ASSERT_TRUE(first_tickers.contains(kStalled));
    ServiceProcess service(dir.path(), first.BaseURL());
    const std::string url = serviceURL(service);
    ASSERT_TRUE(service.WaitForLine(JobStart(kBars, "ConfigChanged"))) << service.Output();
    for (const std::string& ticker : first_tickers) {
      if (ticker == kStalled) continue;
      ASSERT_TRUE(service.WaitForLine(" items for ticker [" + ticker + "]")) << service.Output();
    }

    const HttpAnswer paused = post(url, "/toggle_pause_fetcher?fetcher_source_id=" + kBars);
    EXPECT_EQ(paused.status, 200);
    EXPECT_EQ(paused.content_type, "application/json");
    EXPECT_EQ(paused.body,
              R"({"status":"ok","fetcher_source_id":"stockbarspolygon","paused":true})");
    ASSERT_TRUE(service.WaitForLine("[JOB] fail " + kBars + " in ")) << service.Output();
    EXPECT_THAT(service.Output(), HasSubstr("[PAUSE] cancel running " + kBars));
    EXPECT_EQ(stateColumn(database(), kBars, "paused"), 1);
    ASSERT_EQ(service.Interrupt(), 0) << service.Errors();
    EXPECT_THAT(service.Output(), Not(HasSubstr(JobDone(kBars))));

    ReadOnlyDatabase db = database();
    last_bars = lastStoredBars(db);
    std::set<std::string> with_bars = keysOf(last_bars);
    with_bars.insert(kStalled);
    EXPECT_EQ(with_bars, first_tickers);
    EXPECT_FALSE(last_bars.contains(kStalled));
    EXPECT_NE(
        db.Text("SELECT running_state_hash FROM _fetcher_state WHERE source_id = '" + kBars + "'"),
        "")
        << "the interrupted run is not recorded";
  }

  // The restart goes to a provider that lists more tickers, so the stored list is out of date
  // until it is reloaded. Until the first status line, which follows several scans, nothing has
  // started. The service reads its clock ahead when it judges staleness, so that minute bars go
  // stale kTestBarsFreshFor after their run started instead of a minute.
  FakeProviderProcess second(12);
  const std::set<std::string> second_tickers = ServedPolygonTickers(second);
  ASSERT_GT(second_tickers.size(), first_tickers.size());
  second.ClearRequests();
  ServiceProcess service(dir.path(), second.BaseURL(),
                         {"QUORVANE_TEST_HEARTBEAT_MS=1000",
                          "QUORVANE_TEST_CLOCK_AHEAD_MS=" +
                              std::to_string((kMinuteBarsFreshFor - kTestBarsFreshFor).count())});
  const std::string url = serviceURL(service);
  ASSERT_TRUE(service.WaitForLine("[Heartbeat]")) << service.Output();
  EXPECT_THAT(service.Output(), Not(HasSubstr("sourceID=" + kBars + " ")));
  EXPECT_THAT(service.Output(), Not(HasSubstr("sourceID=" + kList + " ")));
  EXPECT_EQ(stateColumn(database(), kBars, "paused"), 1);
  EXPECT_TRUE(second.Requests().empty());

  // Resumed, the interrupted run goes on from each ticker's last stored bar.
  const std::int64_t resumed_at = NowMillis();
  const HttpAnswer resumed = post(url, "/toggle_pause_fetcher?fetcher_source_id=" + kBars);
  EXPECT_EQ(resumed.status, 200);
  EXPECT_EQ(resumed.body,
            R"({"status":"ok","fetcher_source_id":"stockbarspolygon","paused":false})");
  ASSERT_TRUE(service.WaitForLine(JobDone(kBars), std::chrono::seconds(120))) << service.Output();
  EXPECT_THAT(service.Output(), HasSubstr(JobStart(kBars, "ResumeInterrupted")));
  ASSERT_TRUE(runRecordedSince(db_file, kBars, resumed_at));
  {
    const auto asked = askedFrom(second.Requests());
    EXPECT_EQ(keysOf(asked), first_tickers) << "the bars follow the stored list";
    expectGapsAskedFromLastBar(asked, last_bars, resumed_at, NowMillis());
  }
  EXPECT_EQ(stateColumn(database(), kBars, "paused"), 0);
  ExpectPolygonMinuteBarsComplete(db_file, second);

  // A reloaded list is replaced at once, by a swap that keeps the old list readable until the new
  // one is complete. Its configuration, and so the bars' dependency hash, is
  // unchanged: the bars take up the new tickers at their next scheduled run, when their minute
  // bars have gone stale.
  last_bars = lastStoredBars(database());
  second.ClearRequests();
  const std::int64_t reloaded_at = NowMillis();
  const std::size_t reload_log = service.Output().size();
  const HttpAnswer reload = post(url, "/reload_fetcher?fetcher_source_id=" + kList);
  EXPECT_EQ(reload.status, 200);
  EXPECT_EQ(reload.content_type, "application/json");
  EXPECT_EQ(reload.body, R"({"status":"success","message":"Fetcher reload queued",)"
                         R"("fetcher_source_id":"tickerslistpolygon"})");
  ASSERT_TRUE(service.WaitForLine(JobDone(kList), std::chrono::seconds(60), reload_log))
      << service.Output();
  {
    const std::string log = service.Output().substr(reload_log);
    EXPECT_THAT(log, HasSubstr(JobStart(kList, "ConfigChanged")));
    EXPECT_THAT(log, HasSubstr("[Snapshot] Shadow swap table=polygon_tickers"));
    ASSERT_THAT(log, Not(HasSubstr("sourceID=" + kBars + " ")))
        << "the bars' next run came before the list was rebuilt";
    EXPECT_EQ(storedTickers(database()), second_tickers);
    ASSERT_TRUE(runRecordedSince(db_file, kList, reloaded_at));
    EXPECT_EQ(stateColumn(database(), kList, "force_full_refresh"), 0);
  }
  const std::size_t rebuilt_log = service.Output().size();
  ASSERT_TRUE(
      service.WaitForLine(JobStart(kBars, "DataStale"), std::chrono::seconds(120), rebuilt_log))
      << service.Output();
  ASSERT_TRUE(service.WaitForLine(JobDone(kBars), std::chrono::seconds(120), rebuilt_log))
      << service.Output();
  ASSERT_TRUE(runRecordedSince(db_file, kBars, reloaded_at));
  {
    const auto asked = askedFrom(second.Requests());
    EXPECT_EQ(keysOf(asked), second_tickers);
    expectGapsAskedFromLastBar(asked, last_bars, reloaded_at, NowMillis());
  }
  ExpectPolygonMinuteBarsComplete(db_file, second);

  // Compaction. SQLite: the files left once the service has closed the database are no larger
  // than the pages the database held before (the main file alone may have been smaller, with part
  // of them still in the write-ahead log). PostgreSQL vacuums in place: every table records it.
  const bool sqlite = TestEngine() == Engine::kSqlite;
  std::int64_t size_before = 0;
  if (sqlite) {
    ReadOnlyDatabase db = database();
    size_before = db.Number("PRAGMA page_count") * db.Number("PRAGMA page_size");
  }
  const HttpAnswer vacuum = post(url, "/vacuum");
  EXPECT_EQ(vacuum.status, 200);
  EXPECT_EQ(vacuum.content_type, "application/json");
  EXPECT_THAT(vacuum.body, MatchesRegex(R"(\{"status":"success","duration_ms":[0-9]+,)"
                                        R"("message":"Database vacuum completed"\})"));
  ASSERT_EQ(service.Interrupt(), 0) << service.Errors();
  ReadOnlyDatabase db = database();
  EXPECT_EQ(DatabaseDamage(db), "");
  if (sqlite) {
    std::uintmax_t size_after = std::filesystem::file_size(db_file);
    const std::filesystem::path wal = db_file.string() + "-wal";
    if (std::filesystem::exists(wal)) size_after += std::filesystem::file_size(wal);
    EXPECT_LE(static_cast<std::int64_t>(size_after), size_before);
    EXPECT_EQ(db.Number("PRAGMA freelist_count"), 0);
  } else {
    const auto never_vacuumed = db.Rows(
        "SELECT relname FROM pg_stat_user_tables WHERE schemaname = current_schema() "
        "AND last_vacuum IS NULL");
    EXPECT_TRUE(never_vacuumed.empty()) << never_vacuumed.front().front();
    EXPECT_GE(db.Number("SELECT COUNT(*) FROM pg_stat_user_tables WHERE schemaname = "
                        "current_schema()"),
              3);
  }
}

}  // namespace
}  // namespace qv::e2e
