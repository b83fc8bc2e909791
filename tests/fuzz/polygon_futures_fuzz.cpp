// The futures contracts list page (/futures/v1/contracts) over any body, as the walk decodes it:
// the checks every Polygon page decoder shares (polygon_page_checks.h).
#include "fetchers/kinds/polygon_pages.h"
#include "fuzz/polygon_page_checks.h"

QV_FUZZ_TARGET(polygon_futures) {
  qv::fuzz::CheckPolygonPage(qv::fuzz::AsText(input), "unmarshal futures contracts",
                             qv::fetchers::ProcessPolygonFuturesPage);
}
