#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::http {

// One HTTP request as a handler sees it: plain values, no network types. Built by the server from
// what the client sent; handlers only read it.
struct Request {
  std::string method;     // as sent: "GET", "POST", "OPTIONS", ...
  std::string target;     // the request target as sent: "/chronological/x/A%2FB?format=csv"
  std::string raw_path;   // the target's path, still percent-encoded: "/chronological/x/A%2FB"
  std::string path;       // raw_path percent-decoded once: "/chronological/x/A/B"
  std::string raw_query;  // what follows the first "?", undecoded; empty when there is none
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received
  std::string body;
  // The client sent a body larger than the server's body limit: `body` holds none of it, and the
  // server closes the connection after the answer.
  bool body_too_large = false;

  // The first header of that name, compared without regard to letter case.
  std::optional<std::string_view> Header(std::string_view name) const;
  // The first value of the query parameter `key` with form decoding ("+" is a blank, %XX a
  // byte); nullopt when the parameter is absent, "" when it is present and empty. Malformed
  // pairs are skipped.
  std::optional<std::string> QueryValue(std::string_view key) const;
};

}  // namespace qv::http
