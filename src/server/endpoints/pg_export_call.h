#pragma once

#include "base/context.h"
#include "base/result.h"
#include "export/byte_writer.h"
#include "server/endpoints/endpoint_deps.h"
#include "server/endpoints/export_answer.h"
#include "server/endpoints/export_failure.h"

namespace qv::endpoints {

// Runs the export of `call` on the PostgreSQL database of `deps` (deps.pg must be set): its "?"
// placeholders numbered as PostgreSQL's and its arguments bound, a pooled connection borrowed
// within `ctx`, the statement limited to deps.query_timeout on the server as well. On failure
// `failure` says how the answer should read; the error is the context's when it ended, the
// writer's when it failed.
base::Result<void> RunPgExport(const ExportCall& call, const EndpointDeps& deps,
                               const base::Context& ctx, exporter::ByteWriter& out,
                               ExportFailure* failure);

}  // namespace qv::endpoints
