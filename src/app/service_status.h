#pragma once

#include <string>

#include "app/service_notifier.h"
#include "controller/runtime_status.h"

namespace qv::app {

// The runtime status in one line, as `systemctl status` shows it:
// "12 fetchers, 2 running, 1 failing, 1 paused, 3.1M rows, database 1.2 GB". Paused fetchers
// are named only when there are some; the rows are the sum of the tables' estimates, those not
// counted left out; the database is its file and its write-ahead log.
std::string StatusLine(const controller::RuntimeStatus& status);

// Whether the controller is building indexes: its loop shows a fetcher in the indexing phase
// before the build, which holds the loop up until it ends, and clears the phase after.
bool BuildingIndexes(const controller::RuntimeStatus& status);

// A sink that reports every runtime status to `notifier` (its line, and index builds as long
// work), then hands it to `next`. `notifier` must outlive the sink.
controller::RuntimeStatusSink ReportingTo(ServiceNotifier& notifier,
                                          controller::RuntimeStatusSink next);

}  // namespace qv::app
