// The provider addresses over any input: its first two lines as addresses (a base URL, a
// next-page link), the rest as the bytes of addresses built here. A parsed address keeps its
// text; origins are normalised (lower-case scheme and host, explicit port) and compare
// symmetrically; user information never counts as the host; redaction masks the value of every
// "apikey" query parameter, changes nothing else and is idempotent.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "byte_reader.h"
#include "fuzz/fuzz_target.h"
#include "providers/url.h"

namespace qv::fuzz::url_checks {

namespace providers = qv::providers;

bool hasUpperCase(std::string_view text) {
  return text.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ") != std::string_view::npos;
}

void checkAddress(std::string_view address) {
  const auto url = providers::URL::Parse(address);
  if (url.ok()) {
    QV_FUZZ_CHECK(url->String() == address);
    QV_FUZZ_CHECK(url->Redacted() == providers::RedactURL(address));
  }

  const std::optional<providers::Origin> origin = providers::OriginOf(address);
  QV_FUZZ_CHECK(providers::SameOrigin(address, address) == origin.has_value());
  if (origin) {
    QV_FUZZ_CHECK(origin->scheme == "http" || origin->scheme == "https");
    QV_FUZZ_CHECK(!origin->host.empty() && !hasUpperCase(origin->host));
    QV_FUZZ_CHECK(origin->port >= 0 && origin->port <= 65535);
  }

  const std::string redacted = providers::RedactURL(address);
  QV_FUZZ_CHECK(providers::RedactURL(redacted) == redacted);
  // Everything before the query and from the fragment on stays as it is.
  const std::size_t query = address.find('?');
  if (query == std::string_view::npos) {
    QV_FUZZ_CHECK(redacted == address);
    return;
  }
  QV_FUZZ_CHECK(redacted.compare(0, query + 1, address, 0, query + 1) == 0);
  const std::size_t fragment = address.find('#', query);
  if (fragment != std::string_view::npos) {
    const std::string_view tail = address.substr(fragment);
    QV_FUZZ_CHECK(std::string_view(redacted).ends_with(tail));
  }
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Text without the bytes that end a query parameter, its name or the query: "&", "=", "#".
std::string plainQueryText(std::string text) {
  for (char& c : text)
    if (c == '&' || c == '=' || c == '#') c = '_';
  return text;
}

// An address with a query of parameters whose names are sometimes a spelling of "apikey": the
// redacted form is the same address with those values replaced, and nothing else changed.
void checkBuiltQuery(qv::fuzz::ByteReader& bytes) {
  static constexpr std::string_view kNames[] = {"apikey", "apiKey", "APIKEY", "api_key", "apikeys"};
  std::string address = "https://api.polygon.io/v3/reference/tickers?";
  std::string expected = address;
  const int count = 1 + bytes.Byte() % 5;
  for (int n = 0; n < count; ++n) {
    if (n > 0) {
      address += '&';
      expected += '&';
    }
    const std::uint8_t how = bytes.Byte();
    const std::string name = how % 2 == 0 ? std::string(kNames[how / 2 % std::size(kNames)])
                                          : plainQueryText(bytes.Text(8));
    const std::string value = plainQueryText(bytes.Text(24));
    if (how & 0x40) {  // a parameter without "="
      address += name;
      expected += name;
      continue;
    }
    address += name + "=" + value;
    expected +=
        name + "=" +
        (equalsIgnoringCase(name, "apikey") ? std::string(providers::kRedactedValue) : value);
  }
  if (bytes.Byte() % 2 == 1) {
    const std::string fragment = "#apikey=" + bytes.Text(8);
    address += fragment;
    expected += fragment;
  }
  QV_FUZZ_CHECK(providers::RedactURL(address) == expected);
}

// User information in front of a host never becomes the host.
void checkUserInfo(qv::fuzz::ByteReader& bytes) {
  std::string user = bytes.Text(16);
  for (char& c : user)
    if (c == '/' || c == '?' || c == '#' || c == '@' || c == '\\' ||
        static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7F) {
      c = 'u';
    }
  const std::string address = "https://" + user + "@api.massive.com/v3/reference/tickers";
  const std::optional<providers::Origin> origin = providers::OriginOf(address);
  if (origin) QV_FUZZ_CHECK(origin->host == "api.massive.com" && origin->port == 443);
  QV_FUZZ_CHECK(!providers::SameOrigin("https://api.massive.com@" + user + ".evil.test/v3",
                                       "https://api.massive.com/v3"));
}

}  // namespace qv::fuzz::url_checks

QV_FUZZ_TARGET(url) {
  using namespace qv::fuzz::url_checks;
  const auto [first, second] = qv::fuzz::SplitAtFirstLineBreak(qv::fuzz::AsText(input));
  checkAddress(first);
  checkAddress(second);
  QV_FUZZ_CHECK(providers::SameOrigin(first, second) == providers::SameOrigin(second, first));

  qv::fuzz::ByteReader bytes(input);
  checkBuiltQuery(bytes);
  checkUserInfo(bytes);
}
