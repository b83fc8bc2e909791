#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace qv::fake {

// True when an Accept-Encoding header value admits gzip: "gzip" (or "x-gzip", or "*" without a
// gzip entry of its own) listed with a q-value above 0.
bool AcceptsGzip(std::string_view accept_encoding);

// `bytes` as one gzip member (RFC 1952), as a server sends with Content-Encoding: gzip.
base::Result<std::string> GzipCompress(std::string_view bytes);

}  // namespace qv::fake
