// The forex pairs list page (/v3/reference/tickers, market=fx) over any body, as the walk decodes
// it: the checks every Polygon page decoder shares (polygon_page_checks.h).
#include "fetchers/kinds/polygon_pages.h"
#include "fuzz/polygon_page_checks.h"

QV_FUZZ_TARGET(polygon_forex) {
  qv::fuzz::CheckPolygonPage(qv::fuzz::AsText(input), "unmarshal forex pairs",
                             qv::fetchers::ProcessPolygonForexPairsPage);
}
