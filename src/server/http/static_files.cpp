/*
 * Serves a fixed, in-memory file tree over HTTP. EmbeddedSpaHandler builds a path-to-file map
 * once, computing each file's content type and ETag up front. Each request cleans its path, looks
 * the name up, and falls back to "index.html" when the name is not found. serveFile then answers
 * with validators, a 304 on a matching If-None-Match, or a single byte range. StripPrefix wraps
 * another handler and shortens the request paths it passes on.
 */
#include "server/http/static_files.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server/http/plain_text.h"

namespace qv::http {
namespace {

// bytes and content_type are views, so their storage must outlive the handler; only the etag is
// owned.
struct ServedFile {
  std::string_view bytes;
  std::string_view content_type;
  std::string etag;
};

// A strong validator from the content: the tree cannot change while the program runs.
std::string etagFor(std::string_view bytes) {
  // The tag puts the hash in 16 hex digits and the size in hex, so a 300-byte file yields a tag
  // ending in "-12c".
  uint64_t hash = 14695981039346656037ull;  // 64-bit FNV-1a
  for (unsigned char c : bytes) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return fmt::format("\"{:016x}-{:x}\"", hash, bytes.size());
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// If-None-Match: "*" or a list of tags, compared weakly (a "W/" prefix is ignored).
bool noneMatchHits(std::string_view header, std::string_view etag) {
  // A piece with no comma after it is the rest of the header. Example: `W/"a", "b"` against etag
  // `"b"` strips the first tag to `"a"`, which misses, and the second tag matches.
  while (!header.empty()) {
    size_t comma = header.find(',');
    std::string_view tag = trim(header.substr(0, comma));
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    if (tag == "*") return true;
    if (tag.starts_with("W/")) tag.remove_prefix(2);
    if (tag == etag) return true;
  }
  return false;
}

// Rejects empty text, any non-digit character, and values that overflow uint64_t, since from_chars
// reports out-of-range.
std::optional<uint64_t> parseNumber(std::string_view text) {
  uint64_t value = 0;
  if (text.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

struct ByteRange {
  enum class Kind { kWhole, kPart, kUnsatisfiable } kind = Kind::kWhole;
  uint64_t start = 0;
  uint64_t length = 0;
};

// One "bytes=" range gives a part; several, or a header that does not parse, the whole file.
ByteRange parseRange(std::string_view header, uint64_t size) {
  constexpr std::string_view kUnit = "bytes=";
  ByteRange whole;
  if (!header.starts_with(kUnit)) return whole;
  std::string_view spec = trim(header.substr(kUnit.size()));
  if (spec.find(',') != std::string_view::npos) return whole;
  size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return whole;
  std::string_view first = trim(spec.substr(0, dash));
  std::string_view last = trim(spec.substr(dash + 1));
  ByteRange out;
  out.kind = ByteRange::Kind::kPart;
  // Suffix form: with size 1000, "-200" gives start 800 and length 200, and "-5000" is clipped to
  // the whole 1000 bytes.
  if (first.empty()) {  // the last N bytes
    auto n = parseNumber(last);
    if (!n) return whole;
    if (*n == 0 || size == 0) return {ByteRange::Kind::kUnsatisfiable};
    out.length = std::min(*n, size);
    out.start = size - out.length;
    return out;
  }
  auto start = parseNumber(first);
  if (!start) return whole;
  // An open end means the last byte. With size 0 this is 0, but the start check below then reports
  // unsatisfiable, so size - 1 never underflows.
  std::optional<uint64_t> end = size == 0 ? 0 : size - 1;
  if (!last.empty()) {
    end = parseNumber(last);
    if (!end || *end < *start) return whole;
  }
  // With size 1000, "900-2000" clips its end to 999 (length 100), while "1000-" starts past the
  // end and gets 416.
  if (*start >= size) return {ByteRange::Kind::kUnsatisfiable};
  out.start = *start;
  out.length = std::min(*end, size - 1) - *start + 1;
  return out;
}

void serveFile(const ServedFile& file, const Request& req, ResponseWriter& w) {
  w.SetHeader("Content-Type", file.content_type);
  w.SetHeader("ETag", file.etag);
  w.SetHeader("Accept-Ranges", "bytes");
  // The conditional and range headers apply to GET and HEAD only; any other method receives the
  // full body.
  bool read = req.method == "GET" || req.method == "HEAD";
  if (auto none_match = req.Header("If-None-Match"); read && none_match) {
    if (noneMatchHits(*none_match, file.etag)) {
      w.SetStatus(304);
      return;
    }
  }
  std::string_view body = file.bytes;
  auto range_header = req.Header("Range");
  auto if_range = req.Header("If-Range");
  // If-Range is honoured only when it equals the ETag exactly after trimming. Any other value,
  // such as a date or a weak tag, drops the range and serves the whole file.
  if (read && range_header && (!if_range || trim(*if_range) == file.etag)) {
    ByteRange range = parseRange(*range_header, body.size());
    if (range.kind == ByteRange::Kind::kUnsatisfiable) {
      WritePlainTextError(w, 416, "invalid range: failed to overlap");
      w.SetHeader("Content-Range", fmt::format("bytes */{}", body.size()));
      return;
    }
    if (range.kind == ByteRange::Kind::kPart) {
      w.SetStatus(206);
      w.SetHeader("Content-Range", fmt::format("bytes {}-{}/{}", range.start,
                                               range.start + range.length - 1, body.size()));
      body = body.substr(range.start, range.length);
    }
  }
  // A failed write means the client is gone; nothing is left to tell it.
  (void)w.Write(body);
}

}  // namespace

namespace detail {

// Example: "/a/./b/../c//d" becomes "/a/c/d". In a rooted path a leading ".." is dropped ("/../x"
// becomes "/x"), while an unrooted one keeps it ("../x" stays "../x").
std::string cleanPath(std::string_view path) {
  const bool rooted = path.starts_with('/');
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    size_t slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.push_back('/');
    out.append(parts[i]);
  }
  if (out.empty()) out = ".";
  return out;
}

std::string_view contentTypeFor(std::string_view path) {
  static const std::map<std::string_view, std::string_view, std::less<>> kTypes = {
      {"css", "text/css; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"html", "text/html; charset=utf-8"},
      {"ico", "image/vnd.microsoft.icon"},
      {"jpeg", "image/jpeg"},
      {"jpg", "image/jpeg"},
      {"js", "text/javascript; charset=utf-8"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"png", "image/png"},
      {"svg", "image/svg+xml"},
      {"txt", "text/plain; charset=utf-8"},
      {"wasm", "application/wasm"},
      {"webp", "image/webp"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
  };
  // The extension counts only when the last dot follows the last slash, so "a.b/c" is
  // octet-stream. The extension is lowercased, so "x.PNG" is image/png.
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    std::string ext(path.substr(dot + 1));
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (auto it = kTypes.find(ext); it != kTypes.end()) return it->second;
  }
  return "application/octet-stream";
}

}  // namespace detail

// The map is built once and shared by every copy of the handler. Its keys view file.path, and for
// duplicate paths emplace keeps the first.
Handler EmbeddedSpaHandler(std::span<const EmbeddedFile> files) {
  auto tree = std::make_shared<std::map<std::string_view, ServedFile, std::less<>>>();
  for (const EmbeddedFile& file : files) {
    tree->emplace(file.path,
                  ServedFile{file.bytes, detail::contentTypeFor(file.path), etagFor(file.bytes)});
  }
  return [tree](const Request& req, ResponseWriter& w, const base::ContextPtr&) {
    // Example: "/a/../b" cleans to "/b" and is looked up as "b", while "/" cleans to "/" and, once
    // its slash is removed, means "index.html".
    std::string name = detail::cleanPath(req.path);
    if (name.starts_with('/')) name.erase(0, 1);
    if (name.empty() || name == "/") name = "index.html";
    auto it = tree->find(name);
    // Any unknown name serves index.html so the application's router can handle it; 404 happens
    // only when the tree has no index.html.
    if (it == tree->end()) it = tree->find("index.html");
    if (it == tree->end()) {
      WritePlainTextError(w, 404, "404 page not found");
      return;
    }
    serveFile(it->second, req, w);
  };
}

Handler StripPrefix(std::string prefix, Handler next) {
  return [prefix = std::move(prefix), next = std::move(next)](const Request& req, ResponseWriter& w,
                                                              const base::ContextPtr& ctx) {
    // Both paths must start with the prefix because the same byte count is erased from each. For
    // example, with prefix "/app", "/app/x" becomes "/x".
    if (!req.path.starts_with(prefix) || !req.raw_path.starts_with(prefix)) {
      WritePlainTextError(w, 404, "404 page not found");
      return;
    }
    Request inner = req;
    inner.path.erase(0, prefix.size());
    inner.raw_path.erase(0, prefix.size());
    next(inner, w, ctx);
  };
}

}  // namespace qv::http
