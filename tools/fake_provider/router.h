#pragma once

#include <string_view>

#include "fake_provider/http_types.h"
#include "fake_provider/service_context.h"

namespace qv::fake {

// Sends each provider request to its handler by path, after the provider's own key check:
// Polygon takes "Authorization: Bearer <key>" or an apiKey query value and answers 401 without
// one; Alpha Vantage (/query) takes the apikey query value.
//
// Thread safety: immutable after construction; Handle may run on many threads at once.
class Router {
 public:
  explicit Router(ServiceContext context) : context_(std::move(context)) {}

  HttpResponse Handle(const HttpRequest& request) const;

  // True for the Alpha Vantage endpoint; everything else is answered the Polygon way.
  static bool IsAlphaVantagePath(std::string_view path) { return path == "/query"; }
  // True when the Alpha Vantage answer to `request` would be CSV.
  static bool WantsCsv(const HttpRequest& request);

 private:
  HttpResponse handlePolygon(const HttpRequest& request) const;

  const ServiceContext context_;
};

}  // namespace qv::fake
