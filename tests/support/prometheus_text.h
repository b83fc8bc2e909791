#pragma once

// A strict reader of the Prometheus text exposition format (version 0.0.4), for tests that check
// what the service exposes: every line must be a HELP, TYPE or sample line of the format, each
// family announced once before its samples and its samples kept together, names and labels well
// formed and escaped, no series twice, counters never negative, and histogram buckets increasing
// in their bounds, cumulative, ending in "+Inf" and equal to their _count.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace qv::testing {

struct PromSample {
  std::string name;  // as written: a histogram's samples end in _bucket, _sum or _count
  std::map<std::string, std::string> labels;
  double value = 0;
};

struct PromFamily {
  std::string name;
  std::string type;  // counter, gauge, histogram, summary or untyped
  std::string help;
  std::vector<PromSample> samples;
};

struct PromExposition {
  std::vector<PromFamily> families;

  const PromFamily* Family(std::string_view name) const;
  // The value of the sample `name` whose labels include `labels`; nothing when there is none.
  std::optional<double> Value(std::string_view name,
                              const std::map<std::string, std::string>& labels = {}) const;
};

// The families of `text`, or the first rule it breaks with its line number.
base::Result<PromExposition> ParsePromText(std::string_view text);

}  // namespace qv::testing
