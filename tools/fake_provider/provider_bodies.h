#pragma once

#include <string>
#include <string_view>

#include "fake_provider/http_types.h"

namespace qv::fake {

// A fresh 32-hex-digit request id, as Polygon puts in every body.
std::string NextRequestId();

// Polygon's error answers. 401/400/429/5xx carry {"status":"ERROR","request_id","error"};
// 403 carries {"status":"NOT_AUTHORIZED","request_id","message"}; 404 {"status":"NOT_FOUND",...};
// 204 has no body at all.
HttpResponse PolygonStatusAnswer(int status);
HttpResponse PolygonError(int status, std::string_view error);
HttpResponse PolygonMissingKey();
HttpResponse PolygonUnknownKey();
HttpResponse PolygonNotAuthorized(std::string_view message);
HttpResponse PolygonNotFound(std::string_view message);
inline constexpr std::string_view kPlanTimeframeMessage =
    "Your plan doesn't include this data timeframe. Please upgrade your plan at "
    "https://polygon.io/pricing";

// Alpha Vantage answers every API problem with HTTP 200 and a one-key JSON object.
HttpResponse AlphaVantageNote(std::string_view key, std::string_view text);
HttpResponse AlphaVantageInvalidKey();
HttpResponse AlphaVantageInvalidCall(std::string_view function);
HttpResponse AlphaVantageRateLimit();
HttpResponse AlphaVantagePremiumOutputsize(std::string_view function);
// The older per-minute limit, under "Note" rather than "Information".
HttpResponse AlphaVantageLegacyNote();
// The daily limit in the wording that names the caller's key.
HttpResponse AlphaVantageDailyLimitForKey(std::string_view key);
// The free key's burst limit: one request per second.
HttpResponse AlphaVantagePerSecondLimit();
// "Invalid API call ..." as the service prints it: indented over several lines.
HttpResponse AlphaVantageIndentedInvalidCall(std::string_view function);
// What a non-200 status looks like on Alpha Vantage's host (a CDN's page, not an API answer).
HttpResponse AlphaVantageStatusAnswer(int status);

// The HTML page a gateway or load balancer in front of an API answers with (text/html).
HttpResponse GatewayHtmlAnswer(int status);

// "read tcp 10.0.0.1:443: connection reset by peer" with HTTP 500.
HttpResponse ResetTextAnswer();
// A 200 whose body starts like the real thing and then breaks the format.
HttpResponse MalformedJsonAnswer();
HttpResponse MalformedCsvAnswer();

}  // namespace qv::fake
