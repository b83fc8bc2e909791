/*
 * Decides from an Accept-Encoding value whether gzip is wanted, reading it entry by entry:
 * comma-separated codings, each with optional semicolon parameters. Compresses a body into gzip
 * format with one zlib deflate call over a buffer sized for the worst case.
 */
#include "fake_provider/content_coding.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <optional>

namespace qv::fake {
namespace {

// Strips only spaces and tabs, the whitespace that may surround list items and parameters.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  // Compares through unsigned char, so bytes above 127 are valid input to tolower.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The q-value of one list entry ("gzip;q=0.5"): 1 without one, 0 when it does not parse.
double qualityOf(std::string_view parameters) {
  while (!parameters.empty()) {
    std::size_t semicolon = parameters.find(';');
    std::string_view parameter = trim(parameters.substr(0, semicolon));
    parameters = semicolon == std::string_view::npos ? "" : parameters.substr(semicolon + 1);
    // Only the first q parameter counts; other parameters are skipped.
    if (parameter.size() >= 2 && (parameter[0] == 'q' || parameter[0] == 'Q') &&
        parameter[1] == '=') {
      std::string value(trim(parameter.substr(2)));
      char* end = nullptr;
      double q = std::strtod(value.c_str(), &end);
      // The whole value must parse: "0.5x" or an empty "q=" gives 0, which refuses the coding.
      return end == value.c_str() + value.size() && !value.empty() ? q : 0.0;
    }
  }
  return 1.0;
}

}  // namespace

bool AcceptsGzip(std::string_view accept_encoding) {
  std::optional<double> gzip, any;
  while (!accept_encoding.empty()) {
    std::size_t comma = accept_encoding.find(',');
    std::string_view entry = accept_encoding.substr(0, comma);
    accept_encoding = comma == std::string_view::npos ? "" : accept_encoding.substr(comma + 1);
    std::size_t semicolon = entry.find(';');
    std::string_view coding = trim(entry.substr(0, semicolon));
    double q = semicolon == std::string_view::npos ? 1.0 : qualityOf(entry.substr(semicolon + 1));
    if (equalsIgnoringCase(coding, "gzip") || equalsIgnoringCase(coding, "x-gzip")) gzip = q;
    // A later entry for the same coding overwrites an earlier one, so the last one listed wins.
    if (coding == "*") any = q;
  }
  // An explicit gzip entry beats the wildcard, so "*;q=1, gzip;q=0" refuses gzip; with neither
  // entry, gzip is refused.
  if (gzip) return *gzip > 0;
  return any && *any > 0;
}

base::Result<std::string> GzipCompress(std::string_view bytes) {
  z_stream stream{};
  // 15 window bits plus 16 asks zlib for a gzip header and trailer instead of a zlib one.
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    return base::Error("gzip: deflateInit2 failed");
  }
  // deflateBound sizes the buffer for the worst case, so one Z_FINISH call can complete the
  // stream.
  std::string out(deflateBound(&stream, static_cast<uLong>(bytes.size())), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  int result = deflate(&stream, Z_FINISH);
  // total_out is the compressed length; the buffer is trimmed to it before the stream is freed.
  out.resize(stream.total_out);
  deflateEnd(&stream);
  if (result != Z_STREAM_END) return base::Errorf("gzip: deflate returned {}", result);
  return out;
}

}  // namespace qv::fake
