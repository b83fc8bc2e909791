/*
 * Tests the embedded single-page-app handler over the built tree that GuiFiles() compiles into the
 * program, mounted under "/app/" behind StripPrefix. A path that names a file serves that file.
 * Anything else serves index.html, including directories and paths that climb above the root.
 * Further tests check the extension-to-Content-Type table through detail::contentTypeFor, and ETag
 * and single byte-range handling over a small hand-made tree.
 */
#include "server/http/static_files.h"

#include <gtest/gtest.h>

#include <string>

#include "http_test_client.h"
#include "server/http/router.h"

namespace qv::http {
namespace {

using testing::Fetch;
using testing::ServedServer;

// Finds an embedded file's bytes by exact relative path. Returns an empty string when the path is
// absent, which the guards in the first test check for.
std::string treeFile(std::string_view path) {
  for (const EmbeddedFile& file : GuiFiles()) {
    if (file.path == path) return std::string(file.bytes);
  }
  return "";
}

// The first built script under "assets/" (its name carries a content hash).
std::string firstScriptPath() {
  // Built script names carry a content hash and cannot be written into the test, so any script
  // under "assets/" is used.
  for (const EmbeddedFile& file : GuiFiles()) {
    if (file.path.starts_with("assets/") && file.path.ends_with(".js")) {
      return std::string(file.path);
    }
  }
  return "";
}

// The service's route: the GUI under "/app/", over the tree compiled into the program.
Router guiRouter() {
  Router router;
  // StripPrefix removes "/app/" before the handler sees the path, so lookups use tree-relative
  // names such as "index.html".
  router.Handle("/app/", StripPrefix("/app/", EmbeddedSpaHandler(GuiFiles())));
  return router;
}

TEST(StaticFilesTest, ServesFilesAndFallsBackToTheIndex) {
  const std::string index = treeFile("index.html");
  const std::string favicon = treeFile("favicon.svg");
  const std::string script = firstScriptPath();
  // These guards make sure the tree is really present, so the fallback cases below compare against
  // real content.
  ASSERT_NE(index.find("Quorvane"), std::string::npos);
  ASSERT_FALSE(favicon.empty());
  ASSERT_FALSE(script.empty());
  ServedServer served(guiRouter());

  struct Case {
    std::string target;
    std::string body;
    std::string content_type;
  };
  // "/app//assets/./../favicon.svg" cleans to the favicon and serves it. Segments that climb above
  // the root, whether written as ".." or percent-encoded as "%2e%2e", get the index instead of any
  // file.
  const Case cases[] = {
      {"/app/", index, "text/html; charset=utf-8"},
      {"/app/index.html", index, "text/html; charset=utf-8"},
      {"/app/favicon.svg", favicon, "image/svg+xml"},
      {"/app/settings/fetchers", index, "text/html; charset=utf-8"},
      {"/app/assets/", index, "text/html; charset=utf-8"},  // a directory
      {"/app/assets", index, "text/html; charset=utf-8"},
      {"/app/" + script, treeFile(script), "text/javascript; charset=utf-8"},
      {"/app/version.json", treeFile("version.json"), "application/json"},
      {"/app//assets/./../favicon.svg", favicon, "image/svg+xml"},
      {"/app/../../favicon.svg", index, "text/html; charset=utf-8"},  // never above the root
      {"/app/%2e%2e/%2e%2e/etc/passwd", index, "text/html; charset=utf-8"},
  };
  for (const Case& c : cases) {
    auto response = Fetch(served.Port(), "GET", c.target);
    ASSERT_TRUE(response.ok()) << c.target;
    EXPECT_EQ(response->status, 200) << c.target;
    EXPECT_EQ(response->Header("Content-Type"), c.content_type) << c.target;
    // Comparing with == inside EXPECT_TRUE keeps a mismatch from printing whole file bodies.
    EXPECT_TRUE(response->body == c.body) << c.target;
  }
}

TEST(StaticFilesTest, ContentTypeByExtension) {
  struct Case {
    std::string path;
    std::string type;
  };
  // The extension is matched without regard to case ("A.JPG"). Only the last extension counts, so
  // "a.js.map" is JSON. A dot in a directory name does not give the file a type.
  const Case cases[] = {
      {"a.html", "text/html; charset=utf-8"},
      {"a.js", "text/javascript; charset=utf-8"},
      {"a.mjs", "text/javascript; charset=utf-8"},
      {"a.css", "text/css; charset=utf-8"},
      {"a.svg", "image/svg+xml"},
      {"a.json", "application/json"},
      {"a.png", "image/png"},
      {"A.JPG", "image/jpeg"},
      {"a.ico", "image/vnd.microsoft.icon"},
      {"a.woff", "font/woff"},
      {"a.woff2", "font/woff2"},
      {"a.txt", "text/plain; charset=utf-8"},
      {"a.js.map", "application/json"},
      {"a.wasm", "application/wasm"},
      {"LICENSE", "application/octet-stream"},
      {"dir.d/file", "application/octet-stream"},
  };
  for (const Case& c : cases) EXPECT_EQ(detail::contentTypeFor(c.path), c.type) << c.path;
}

TEST(StaticFilesTest, ConditionalAndRangeRequests) {
  // index.html is present so the fallback has something to serve. data.txt's ten bytes make the
  // offsets below easy to trace.
  static const EmbeddedFile kFiles[] = {
      {"index.html", "<p>index</p>"},
      {"data.txt", "0123456789"},
  };
  ServedServer served(EmbeddedSpaHandler(kFiles));
  auto plain = Fetch(served.Port(), "GET", "/data.txt");
  ASSERT_TRUE(plain.ok());
  const std::string etag = plain->Header("ETag").value_or("");
  ASSERT_FALSE(etag.empty());
  EXPECT_EQ(plain->Header("Accept-Ranges"), "bytes");

  struct Case {
    std::string name;
    testing::HeaderList headers;
    int status;
    std::string body;
    std::string content_range;
  };
  const Case cases[] = {
      {"matching tag", {{"If-None-Match", etag}}, 304, "", ""},
      {"tag in a list, weak", {{"If-None-Match", "\"other\", W/" + etag}}, 304, "", ""},
      {"any tag", {{"If-None-Match", "*"}}, 304, "", ""},
      {"other tag", {{"If-None-Match", "\"other\""}}, 200, "0123456789", ""},
      {"range", {{"Range", "bytes=2-4"}}, 206, "234", "bytes 2-4/10"},
      {"open range", {{"Range", "bytes=7-"}}, 206, "789", "bytes 7-9/10"},
      {"suffix", {{"Range", "bytes=-3"}}, 206, "789", "bytes 7-9/10"},
      {"end past the file", {{"Range", "bytes=8-100"}}, 206, "89", "bytes 8-9/10"},
      {"suffix longer than the file", {{"Range", "bytes=-50"}}, 206, "0123456789", "bytes 0-9/10"},
      {"start past the end",
       {{"Range", "bytes=10-"}},
       416,
       "invalid range: failed to overlap\n",
       "bytes */10"},
      {"empty suffix",
       {{"Range", "bytes=-0"}},
       416,
       "invalid range: failed to overlap\n",
       "bytes */10"},
      {"several ranges", {{"Range", "bytes=0-1,4-5"}}, 200, "0123456789", ""},
      {"not bytes", {{"Range", "lines=1-2"}}, 200, "0123456789", ""},
      {"malformed", {{"Range", "bytes=5-2"}}, 200, "0123456789", ""},
      {"if-range matches", {{"Range", "bytes=0-0"}, {"If-Range", etag}}, 206, "0", "bytes 0-0/10"},
      {"if-range stale", {{"Range", "bytes=0-0"}, {"If-Range", "\"old\""}}, 200, "0123456789", ""},
  };
  for (const Case& c : cases) {
    auto response = Fetch(served.Port(), "GET", "/data.txt", c.headers);
    ASSERT_TRUE(response.ok()) << c.name;
    EXPECT_EQ(response->status, c.status) << c.name;
    EXPECT_EQ(response->body, c.body) << c.name;
    EXPECT_EQ(response->Header("Content-Range").value_or(""), c.content_range) << c.name;
  }
}

}  // namespace
}  // namespace qv::http
