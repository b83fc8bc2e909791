#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "metrics/histogram.h"

namespace qv::metrics {

// The content type of the Prometheus text exposition format, version 0.0.4.
inline constexpr std::string_view kExpositionContentType =
    "text/plain; version=0.0.4; charset=utf-8";

// A label's name and value.
using Label = std::pair<std::string_view, std::string_view>;
using Labels = std::initializer_list<Label>;

// Writes metrics in the Prometheus text exposition format (0.0.4): each family is announced once
// by its HELP and TYPE lines and followed by all of its samples. Label values and help texts are
// escaped as the format asks; numbers are written exactly (integers as integers, other values in
// their shortest round-trip form).
class ExpositionWriter {
 public:
  enum class Type { kCounter, kGauge, kHistogram };

  // Announces a family; its samples follow until the next family.
  void Family(std::string_view name, Type type, std::string_view help);

  void Sample(std::string_view name, Labels labels, std::int64_t value);
  void Sample(std::string_view name, Labels labels, double value);
  // The _bucket, _sum and _count samples of a histogram family called `name`.
  void Histogram(std::string_view name, Labels labels, const LatencyHistogram::Reading& reading);

  const std::string& Text() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void beginSample(std::string_view name, Labels labels, const Label* extra = nullptr);

  std::string out_;
};

}  // namespace qv::metrics
