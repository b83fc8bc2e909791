/*
 * Checks LoadJSONConfig and SaveJSONConfig against the config file format. A hand-written file is
 * loaded and saved, then compared byte for byte with the expected indented output. The tests check
 * that loading and saving leave the file readable only by its owner. A save goes through a
 * temporary file in the target's directory and then replaces the target, so a failed save must
 * leave the old file and no temporary file. The tests also check that what was read saves again in
 * the same form, and that load errors name the file.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "config/config.h"
#include "support/temp_dir.h"

namespace qv::config {
namespace {

namespace fs = std::filesystem;

// Reads the whole file as bytes. A missing file gives an empty string, which never equals the
// expected text.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeFile(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Sorted directory listing, so leftover temporary files show up and the comparison does not depend
// on directory order.
std::vector<std::string> fileNames(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Unknown fetcher and metadata keys, an absent list, and characters that the writer escapes.
constexpr std::string_view kHandWritten = R"({
 "version":"1<2>", "http_port":3055, "log_level":"info", "static_deliver_path":"static",
 "documentation_website":"https://example.com/docs?a=1&b=2",
 "providers":[{"id":"polygon","apiKey":"line)"
                                          "\xE2\x80\xA8"
                                          R"(sep","plan":"premium"}],
 "fetchers":[
  {"type":"tickerslist","provider_id":"polygon","enabled":true,"indexes":[],"should_keep_updated":true,
   "metadata":{"maxItems":1000,"colour":"red"}},
  {"type":"stockbars","provider_id":"polygon","indexes":[["ticker","timestamp_ms"]],"should_keep_updated":false,
   "metadata":{"interval":"1Day","duration":2592000000}}]})";

constexpr std::string_view kSaved = R"({
  "version": "1\u003c2\u003e",
  "http_port": 3055,
  "log_level": "info",
  "static_deliver_path": "static",
  "documentation_website": "https://example.com/docs?a=1\u0026b=2",
  "providers": [
    {
      "id": "polygon",
      "apiKey": "line\u2028sep",
      "plan": "premium"
    }
  ],
  "fetchers": [
    {
      "type": "tickerslist",
      "provider_id": "polygon",
      "indexes": [],
      "should_keep_updated": true,
      "metadata": {
        "specific_tickers": null,
        "maxItems": 1000
      }
    },
    {
      "type": "stockbars",
      "provider_id": "polygon",
      "indexes": [
        [
          "ticker",
          "timestamp_ms"
        ]
      ],
      "should_keep_updated": false,
      "metadata": {
        "interval": "1Day",
        "duration": 2592000000
      }
    }
  ]
})";

// The file starts with mode 0644.
TEST(SaveJSONConfigTest, ReadsAndWritesTheFileFormatAtomicallyWithOwnerOnlyPermissions) {
  testing::TempDir dir;
  const fs::path path = dir / "quorvane-config.json";
  writeFile(path, std::string(kHandWritten));
  ::chmod(path.c_str(), 0644);

  auto loaded = LoadJSONConfig(path);
  ASSERT_TRUE(loaded.ok()) << loaded.error().Message();
  // Reading a file that others may read already makes it the owner's alone.
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // Loading alone has already narrowed the mode to 0600, before any save.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  auto saved = SaveJSONConfig(path, *loaded);
  ASSERT_TRUE(saved.ok()) << saved.error().Message();

  EXPECT_EQ(readFile(path), kSaved);
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // Only the target is left, so the temporary file from the save was renamed, not left beside it.
  EXPECT_EQ(fileNames(dir.path()), std::vector<std::string>{"quorvane-config.json"});

  auto reloaded = LoadJSONConfig(path);
  ASSERT_TRUE(reloaded.ok()) << reloaded.error().Message();
  // The saved form loads back equal to the first load, and the escaped separator decodes back to
  // its UTF-8 bytes.
  EXPECT_EQ(*reloaded, *loaded);
  EXPECT_EQ(reloaded->Providers[0].APIKey, "line\xE2\x80\xA8sep");
}

// Saves to a bare file name, whose temporary file must be made in the working directory.
TEST(SaveJSONConfigTest, WritesIntoTheWorkingDirectoryForABareFileName) {
  testing::TempDir dir;
  const fs::path previous = fs::current_path();
  fs::current_path(dir.path());
  auto saved = SaveJSONConfig("cfg.json", JSONConfig{});
  // The previous working directory is restored before any assertion, because a failed ASSERT
  // returns early and would leave other tests in the temp directory.
  fs::current_path(previous);
  ASSERT_TRUE(saved.ok()) << saved.error().Message();
  EXPECT_EQ(fileNames(dir.path()), std::vector<std::string>{"cfg.json"});
}

// Four ways for a save to fail, one per stage: validation, serialization, creating the temporary
// file, and the final rename. After each, the previous file must hold "previous" and the directory
// must hold no temporary file. The "occupied" directory has a file inside it, so renaming a file
// over it fails only after the temporary file has been written.
TEST(SaveJSONConfigTest, AFailedSaveLeavesThePreviousFileAndNoTempFile) {
  testing::TempDir dir;
  const fs::path path = dir / "quorvane-config.json";
  writeFile(path, "previous");
  fs::create_directory(dir / "occupied");
  writeFile(dir / "occupied" / "keep", "x");

  JSONConfig unknown_type;
  unknown_type.Fetchers = {JSONFetcher{"bogus", "polygon", {}, true, {}}};
  JSONConfig wrong_kind;
  wrong_kind.Fetchers = {JSONFetcher{"stockbars", "polygon", {}, true, JSONTickersListFetcherPG{}}};

  struct Case {
    fs::path target;
    JSONConfig config;
    std::string message;
  };
  const Case cases[] = {
      {path, unknown_type, R"(config validation failed before save: unknown fetcher.type "bogus")"},
      {path, wrong_kind,
       "failed to serialize config: fetcher stockbarspolygon: metadata JSONTickersListFetcherPG "
       "does not belong to type stockbars with provider polygon"},
      {dir / "missing" / "c.json", JSONConfig{},
       "failed to create temp file: createtemp " +
           (dir / "missing" / "config-*.json.tmp").string() + ": No such file or directory"},
      // Renaming a file over a non-empty directory fails after the temporary file is written.
      {dir / "occupied", JSONConfig{},
       "failed to replace \"" + (dir / "occupied").string() + "\" with \""},
  };
  for (const Case& c : cases) {
    auto saved = SaveJSONConfig(c.target, c.config);
    ASSERT_FALSE(saved.ok()) << c.target;
    // Only a prefix is compared, because the rename message ends with the temporary file's
    // generated name.
    EXPECT_EQ(saved.error().Message().substr(0, c.message.size()), c.message);
    EXPECT_EQ(readFile(path), "previous");
    EXPECT_EQ(fileNames(dir.path()),
              (std::vector<std::string>{"occupied", "quorvane-config.json"}));
  }
}

// Strips spaces and newlines so that indented output can be searched for compact JSON. It would
// also strip spaces inside strings, and none of the cases has any.
std::string withoutWhitespace(std::string text) {
  std::erase_if(text, [](char c) { return c == ' ' || c == '\n'; });
  return text;
}

// Whatever the reader accepted, a save writes back in a form it accepts again, and a second
// save changes nothing: metadata that was null stays null, an interval that was not given stays
// absent (the fetch reports it), absent lists stay null.
TEST(SaveJSONConfigTest, WritesBackWhatWasReadSoThatTheNextSaveSucceeds) {
  // Each metadata value is written into a minimal file, then loaded, saved, reloaded and saved
  // again. Missing numbers are written as 0 and missing lists as null. A null interval is left
  // out, and null metadata stays null. The second save must give exactly the first save's bytes.
  struct Case {
    std::string type;
    std::string provider;
    std::string metadata;  // as read
    std::string written;   // as saved, compact
  };
  const Case cases[] = {
      {"stockbars", "polygon", "null", "null"},
      {"stockbars", "alphavantage", "null", "null"},
      {"optionbars", "polygon", R"({"duration":86400000})", R"({"duration":86400000})"},
      {"indicesbars", "polygon", "{}", R"({"duration":0})"},
      {"cryptobars", "polygon", R"({"interval":null,"duration":5})", R"({"duration":5})"},
      {"forexbars", "polygon", R"({"interval":"1Min"})", R"({"interval":"1Min","duration":0})"},
      {"stockbars", "alphavantage", R"({"exchanges":["Q"]})",
       R"({"exchanges":["Q"],"duration":0})"},
      {"tickerslist", "polygon", "null", "null"},
      {"futureslist", "polygon", "{}", R"({"specific_tickers":null,"maxItems":0})"},
      {"optionslist", "polygon", "null", "null"},
      {"optionslist", "polygon", "{}",
       R"({"only_underlyings":null,"only_contracts":null,"contract_types":null,)"
       R"("include_expired":false,"as_of":"","maxItems":0})"},
  };
  for (const Case& c : cases) {
    const std::string name = c.type + "/" + c.provider + " " + c.metadata;
    testing::TempDir dir;
    const fs::path path = dir / "quorvane-config.json";
    writeFile(path, R"({"fetchers":[{"type":")" + c.type + R"(","provider_id":")" + c.provider +
                        R"(","should_keep_updated":true,"metadata":)" + c.metadata + "}]}");

    auto loaded = LoadJSONConfig(path);
    ASSERT_TRUE(loaded.ok()) << name << ": " << loaded.error().Message();
    auto saved = SaveJSONConfig(path, *loaded);
    ASSERT_TRUE(saved.ok()) << name << ": " << saved.error().Message();
    const std::string first = readFile(path);
    // The closing brace after the metadata makes sure the whole metadata value matched, not just
    // the start of it.
    EXPECT_NE(withoutWhitespace(first).find(R"("metadata":)" + c.written + "}"), std::string::npos)
        << name << "\n"
        << first;

    auto reloaded = LoadJSONConfig(path);
    ASSERT_TRUE(reloaded.ok()) << name << ": " << reloaded.error().Message();
    EXPECT_EQ(*reloaded, *loaded) << name;
    auto resaved = SaveJSONConfig(path, *reloaded);
    ASSERT_TRUE(resaved.ok()) << name << ": " << resaved.error().Message();
    EXPECT_EQ(readFile(path), first) << name;
  }
}

// Null metadata stays null in the saved file. The compact form used for messages always writes the
// stockbars object with its defaults, and once a field is set, the indented form writes an object
// as well.
TEST(SaveJSONConfigTest, NullMetadataIsWrittenAsAnObjectOnceItHoldsValuesAndInMessages) {
  auto read = ParseConfig(
      R"({"fetchers":[{"type":"stockbars","provider_id":"polygon","should_keep_updated":true,"metadata":null}]})");
  ASSERT_TRUE(read.ok()) << read.error().Message();
  // Messages always give the receiver the whole object to work with.
  EXPECT_NE(MarshalConfigCompact(*read).find(R"("metadata":{"duration":0})"), std::string::npos);

  JSONConfig edited = *read;
  // For stockbars with provider polygon, the parse holds JSONStockBarsFetcherPG in the variant, so
  // this std::get finds that type.
  std::get<JSONStockBarsFetcherPG>(edited.Fetchers[0].Metadata).Interval = "1Day";
  EXPECT_NE(withoutWhitespace(MarshalConfigIndent(edited))
                .find(R"("metadata":{"interval":"1Day","duration":0})"),
            std::string::npos);
}

// Load errors carry the file path, then the cause. An unknown top-level key is rejected, although
// unknown fetcher and metadata keys were dropped earlier. A missing file fails at open. A
// directory opens but fails at read.
TEST(LoadJSONConfigTest, NamesTheFileInItsErrors) {
  testing::TempDir dir;
  const fs::path path = dir / "c.json";
  writeFile(path, R"({"version":"1","colour":"red"})");

  struct Case {
    fs::path path;
    std::string message;
  };
  const Case cases[] = {
      {path, "failed to parse config file \"" + path.string() + "\": unknown field \"colour\""},
      {dir / "none.json", "failed to open config file \"" + (dir / "none.json").string() +
                              "\": open " + (dir / "none.json").string() +
                              ": No such file or directory"},
      {dir.path(), "failed to parse config file \"" + dir.path().string() + "\": read " +
                       dir.path().string() + ": Is a directory"},
  };
  for (const Case& c : cases) {
    auto config = LoadJSONConfig(c.path);
    ASSERT_FALSE(config.ok());
    EXPECT_EQ(config.error().Message(), c.message);
  }
}

}  // namespace
}  // namespace qv::config
