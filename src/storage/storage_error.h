#pragma once

#include <string>

#include "base/error.h"

namespace qv::storage {

// The report of one failed write request, sent to the controller.
struct StorageError {
  std::string FetcherSourceID;
  base::Error Err;

  // "storage error for fetcher '<id>': <error>".
  std::string Text() const;
};

}  // namespace qv::storage
