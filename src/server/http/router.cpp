/*
 * Dispatches on the decoded path: an exact entry wins, else the longest registered pattern ending
 * in "/" that prefixes the path, after redirecting a path registered only with a trailing slash.
 */
#include "server/http/router.h"

#include <utility>

#include "server/http/plain_text.h"

namespace qv::http {

void Router::Handle(std::string pattern, Handler handler) {
  routes_[std::move(pattern)] = std::move(handler);
}

const Handler* Router::match(std::string_view path) const {
  if (auto exact = routes_.find(path); exact != routes_.end()) return &exact->second;
  // The longest subtree pattern that prefixes the path; a service has a handful of routes, so a
  // scan is enough.
  const Handler* best = nullptr;
  size_t best_len = 0;
  for (const auto& [pattern, handler] : routes_) {
    // Skipping patterns no longer than the best found lets only a longer prefix replace it: for
    // "/a/b", "/a/" beats "/".
    if (pattern.size() <= best_len || pattern.back() != '/') continue;
    if (path.starts_with(pattern)) {
      best = &handler;
      best_len = pattern.size();
    }
  }
  return best;
}

void Router::operator()(const Request& req, ResponseWriter& w, const base::ContextPtr& ctx) const {
  const std::string& path = req.path;
  if (!path.empty() && path.back() != '/' && !routes_.contains(path) &&
      routes_.contains(path + "/")) {
    // Built from raw_path, so encoded bytes such as %2F return as sent: "/x?y=1" with "/x/"
    // registered becomes "/x/?y=1".
    std::string location = req.raw_path + "/";
    if (!req.raw_query.empty()) location.append("?").append(req.raw_query);
    w.SetHeader("Location", location);
    w.SetStatus(301);
    return;
  }
  if (const Handler* handler = match(path)) {
    (*handler)(req, w, ctx);
    return;
  }
  WritePlainTextError(w, 404, "404 page not found");
}

}  // namespace qv::http
