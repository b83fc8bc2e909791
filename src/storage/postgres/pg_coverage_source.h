#pragma once

#include "storage/coverage_scan.h"
#include "storage/postgres/pg_connection_pool.h"

namespace qv::storage {

// The coverage report's reads on a leased PostgreSQL connection, which must outlive it. The pass
// over a bars table streams its key with COPY (text format), so memory stays the same however
// large the table; a context that ends cancels the statement on the server.
class PgCoverageSource final : public CoverageSource {
 public:
  explicit PgCoverageSource(PgLease& lease) : lease_(lease) {}
  base::Result<void> ScanSeries(const base::Context& ctx, const SeriesScan& scan,
                                SeriesScanVisitor& visitor) override;
  base::Result<ListSummary> ReadListSummary(const base::Context& ctx, const std::string& table,
                                            const std::string& source_id) override;

 private:
  PgLease& lease_;
};

}  // namespace qv::storage
