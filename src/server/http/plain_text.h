#pragma once

#include <string_view>

#include "server/http/response_writer.h"

namespace qv::http {

// Answers with a plain-text error: `status`, Content-Type "text/plain; charset=utf-8",
// X-Content-Type-Options "nosniff", and the body `message` followed by a line feed. Body bytes
// written before are dropped; headers already set stay (the cross-origin ones among them). Once
// the response is committed the status can no longer change, so the response is cut off instead
// (Abort), which the client sees as an incomplete answer.
void WritePlainTextError(ResponseWriter& w, int status, std::string_view message);

}  // namespace qv::http
