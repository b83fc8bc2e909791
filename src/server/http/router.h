#pragma once

#include <map>
#include <string>
#include <string_view>

#include "server/http/handler.h"

namespace qv::http {

// Dispatches a request to the handler registered for its decoded path (Request::path).
//
// A pattern ending in "/" matches that path and everything below it; any other pattern matches
// only its exact path. Of the matching patterns the longest wins. A path "X" that is not
// registered itself while "X/" is gets a permanent redirect (301) to "X/", query string kept.
// Anything else is answered with the plain-text error 404 "404 page not found".
//
// Copied into a Handler, a router takes its routes as they are at that moment; to add routes
// later, hand the server a Handler that calls the router by reference.
//
// Thread safety: register every route before serving; from then on the router is only read, so
// any number of request threads may use it at once.
class Router {
 public:
  // Registers or replaces the handler for `pattern`, which starts with "/".
  void Handle(std::string pattern, Handler handler);

  // Answers one request; the router itself is a Handler.
  void operator()(const Request& req, ResponseWriter& w, const base::ContextPtr& ctx) const;

 private:
  const Handler* match(std::string_view path) const;

  std::map<std::string, Handler, std::less<>> routes_;
};

}  // namespace qv::http
