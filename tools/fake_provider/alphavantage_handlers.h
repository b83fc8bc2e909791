#pragma once

#include "fake_provider/http_types.h"
#include "fake_provider/service_context.h"

namespace qv::fake {

// GET /query?function=...&apikey=... . Every API problem is an HTTP 200 JSON body, even when CSV
// was asked for: a wrong or missing apikey gives "Error Message", an unknown symbol or
// interval "Error Message ... Invalid API call", outputsize=full on TIME_SERIES_DAILY the premium
// "Information" note.
//   LISTING_STATUS (state=active|delisted): CSV with CRLF line endings,
//     symbol,name,exchange,assetType,ipoDate,delistingDate,status; "null" for no delisting date.
//   TIME_SERIES_INTRADAY (interval 1min|5min|15min|30min|60min, outputsize compact|full,
//     month=YYYY-MM, extended_hours): rows labelled with the interval's END in New York time,
//     "YYYY-MM-DD HH:MM:SS"; compact is the latest 100 rows, full the last 30 days or the month.
//   TIME_SERIES_DAILY (compact: latest 100 trading days), TIME_SERIES_WEEKLY, TIME_SERIES_MONTHLY
//     (since 2000; each row dated with the period's last trading day so far, so the running
//     period's row carries the latest trading day).
// Time series come newest first, as CSV with datatype=csv, else as the provider's JSON.
HttpResponse AlphaVantageQuery(const ServiceContext& context, const HttpRequest& request);

}  // namespace qv::fake
