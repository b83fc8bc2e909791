// Option contract pages over any body, as the walks decode them: the list page
// (/v3/reference/options/contracts) and the one-contract answer (.../contracts/<ticker>), with
// the checks every Polygon page decoder shares (polygon_page_checks.h). Both fill the expiration
// instant from the date when the provider leaves it out; the one-contract answer never has a
// next page.
#include "fetchers/kinds/polygon_option_contract.h"
#include "fetchers/kinds/polygon_pages.h"
#include "fuzz/polygon_page_checks.h"

namespace qv::fuzz::polygon_options_checks {

void CheckExpirations(const std::vector<qv::fetchers::PolygonOptionContract>& contracts) {
  for (const auto& contract : contracts) {
    if (contract.ExpirationDateMS != 0) continue;
    // Left at 0 only when the date is no date, or is 1970-01-01 itself.
    const std::optional<std::int64_t> midnight =
        qv::fetchers::UTCDateMillis(contract.ExpirationDate);
    QV_FUZZ_CHECK(!midnight || *midnight == 0);
  }
}

}  // namespace qv::fuzz::polygon_options_checks

QV_FUZZ_TARGET(polygon_options) {
  using namespace qv::fuzz::polygon_options_checks;
  const std::string_view body = qv::fuzz::AsText(input);
  const auto list = qv::fuzz::CheckPolygonPage(body, "unmarshal Polygon option contracts JSON",
                                               qv::fetchers::ProcessOptionContractsPage);
  CheckExpirations(list.Rows);

  const auto single =
      qv::fuzz::CheckPolygonPage(body, "unmarshal Polygon single option contract JSON",
                                 qv::fetchers::ProcessOptionContractSinglePage);
  CheckExpirations(single.Rows);
  QV_FUZZ_CHECK(single.Page.GetNextURL().empty());
}
