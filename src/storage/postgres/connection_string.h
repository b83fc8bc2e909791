#pragma once

#include <string>
#include <string_view>

namespace qv::storage {

// `conninfo` (a libpq key/value string or a postgresql:// URL) with every password replaced by
// "REDACTED", for logs and status: the URL's "user:secret@", a "password=secret" or
// "password='a b'" pair, a "?password=secret" query parameter, and the whole of a dbname that is
// itself a connection string holding a password. Everything else is kept as written.
std::string RedactConnectionString(std::string_view conninfo);

}  // namespace qv::storage
