/*
 * Builds Prometheus text output into one growing string. Family writes the HELP and TYPE header
 * lines, and Sample or Histogram then append sample lines under it. Every sample line goes through
 * beginSample for its name and label set. Callers must emit a family's samples right after its
 * Family call.
 */
#include "metrics/exposition.h"

#include <fmt/format.h>

#include <cmath>

namespace qv::metrics {
namespace {

std::string_view typeName(ExpositionWriter::Type type) {
  switch (type) {
    case ExpositionWriter::Type::kCounter:
      return "counter";
    case ExpositionWriter::Type::kGauge:
      return "gauge";
    case ExpositionWriter::Type::kHistogram:
      return "histogram";
  }
  // Reached only when the value is none of the three enumerators.
  return "untyped";
}

// HELP texts escape backslash and newline; label values also the double quote.
void appendEscaped(std::string& out, std::string_view text, bool quote) {
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (quote && c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

void appendNumber(std::string& out, double value) {
  // NaN and both infinities get the format's own spellings. Finite values use fmt's shortest
  // round-trip form, so 0.0025 prints as "0.0025" and 1.0 as "1".
  if (std::isnan(value)) {
    out += "NaN";
  } else if (std::isinf(value)) {
    out += value > 0 ? "+Inf" : "-Inf";
  } else {
    fmt::format_to(std::back_inserter(out), "{}", value);
  }
}

}  // namespace

void ExpositionWriter::Family(std::string_view name, Type type, std::string_view help) {
  fmt::format_to(std::back_inserter(out_), "# HELP {} ", name);
  appendEscaped(out_, help, false);
  fmt::format_to(std::back_inserter(out_), "\n# TYPE {} {}\n", name, typeName(type));
}

void ExpositionWriter::beginSample(std::string_view name, Labels labels, const Label* extra) {
  out_ += name;
  // With no labels the line is just "name value". With labels job="a" and extra le="0.5" it
  // becomes `name{job="a",le="0.5"} value`.
  if (labels.size() == 0 && extra == nullptr) {
    out_ += ' ';
    return;
  }
  out_ += '{';
  bool first = true;
  const auto append = [&](const Label& label) {
    if (!first) out_ += ',';
    first = false;
    out_ += label.first;
    out_ += "=\"";
    appendEscaped(out_, label.second, true);
    out_ += '"';
  };
  for (const Label& label : labels) append(label);
  // The extra label always comes last, after the caller's labels.
  if (extra != nullptr) append(*extra);
  out_ += "} ";
}

void ExpositionWriter::Sample(std::string_view name, Labels labels, std::int64_t value) {
  beginSample(name, labels);
  fmt::format_to(std::back_inserter(out_), "{}\n", value);
}

void ExpositionWriter::Sample(std::string_view name, Labels labels, double value) {
  beginSample(name, labels);
  appendNumber(out_, value);
  out_ += '\n';
}

void ExpositionWriter::Histogram(std::string_view name, Labels labels,
                                 const LatencyHistogram::Reading& reading) {
  const std::string bucket = fmt::format("{}_bucket", name);
  // Bounds are indexed by the position in cumulative, so cumulative must not be longer than
  // kBoundsSeconds; a Reading from Read() has exactly one entry per bound.
  for (std::size_t i = 0; i < reading.cumulative.size(); ++i) {
    std::string bound;
    appendNumber(bound, LatencyHistogram::kBoundsSeconds[i]);
    const Label le{"le", bound};
    beginSample(bucket, labels, &le);
    fmt::format_to(std::back_inserter(out_), "{}\n", reading.cumulative[i]);
  }
  // The +Inf bucket is the total observation count, which the format requires to equal _count.
  const Label inf{"le", "+Inf"};
  beginSample(bucket, labels, &inf);
  fmt::format_to(std::back_inserter(out_), "{}\n", reading.count);
  beginSample(fmt::format("{}_sum", name), labels);
  appendNumber(out_, reading.sum_seconds);
  out_ += '\n';
  beginSample(fmt::format("{}_count", name), labels);
  fmt::format_to(std::back_inserter(out_), "{}\n", reading.count);
}

}  // namespace qv::metrics
