/*
 * Parses text in the Prometheus exposition format and rejects anything outside a strict reading of
 * it. ParsePromText walks the text line by line. HELP and TYPE comments open or describe a family.
 * Each sample line is read with takeName, parseLabels and parseValue, assigned to the current
 * family through familyOf, and checked against a set of series keys for duplicates. Families must
 * be contiguous and announced before their samples, and histograms are checked once all lines are
 * read; Family() and Value() then look up the result.
 */
#include "support/prometheus_text.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <set>
#include <utility>

namespace qv::testing {
namespace {

// A colon may start or continue metric names, never label names.
bool isNameStart(char c, bool colon) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (colon && c == ':');
}

bool isNameChar(char c, bool colon) {
  return isNameStart(c, colon) || (c >= '0' && c <= '9');
}

// Reads a metric name (colons allowed) or a label name (not) at the front of `text`.
std::optional<std::string> takeName(std::string_view& text, bool colon) {
  // On success `text` is advanced past the name; on failure it is left as it was.
  if (text.empty() || !isNameStart(text.front(), colon)) return std::nullopt;
  std::size_t end = 1;
  while (end < text.size() && isNameChar(text[end], colon)) ++end;
  std::string name(text.substr(0, end));
  text.remove_prefix(end);
  return name;
}

// Undoes the escapes of a HELP text (`quote` false) or a label value (true).
base::Result<std::string> unescape(std::string_view text, bool quote) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A raw line feed is refused in both kinds of text.
    if (text[i] == '\n') return base::Error("raw line feed");
    if (text[i] != '\\') {
      if (quote && text[i] == '"') return base::Error("unescaped double quote");
      out += text[i];
      continue;
    }
    // Steps past the backslash; a backslash at the very end is an error.
    if (++i == text.size()) return base::Error("escape at the end");
    if (text[i] == '\\') {
      out += '\\';
    } else if (text[i] == 'n') {
      out += '\n';
    } else if (quote && text[i] == '"') {
      out += '"';
    } else {
      return base::Errorf("unknown escape \\{}", text[i]);
    }
  }
  return out;
}

base::Result<double> parseValue(std::string_view text) {
  if (text == "+Inf" || text == "Inf") return HUGE_VAL;
  if (text == "-Inf") return -HUGE_VAL;
  if (text == "NaN") return std::nan("");
  double value = 0;
  const char* begin = text.data();
  // from_chars rejects a leading plus sign, so it is skipped; a lone "+" then leaves nothing to
  // parse and fails.
  if (!text.empty() && text.front() == '+') ++begin;
  const auto [end, ec] = std::from_chars(begin, text.data() + text.size(), value);
  // The whole text must be consumed: "1.5x" stops early and fails, as does an empty text.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size())
    return base::Errorf("not a number: \"{}\"", text);
  return value;
}

// Expects `rest` to start at '{', which the caller checks, and leaves it just past the closing
// '}'; the labels come back sorted by name.
base::Result<std::map<std::string, std::string>> parseLabels(std::string_view& rest) {
  std::map<std::string, std::string> labels;
  rest.remove_prefix(1);  // '{'
  while (true) {
    if (!rest.empty() && rest.front() == '}') {
      rest.remove_prefix(1);
      return labels;
    }
    std::optional<std::string> name = takeName(rest, false);
    if (!name) return base::Error("bad label name");
    if (rest.substr(0, 2) != "=\"") return base::Errorf("label {} without =\"", *name);
    rest.remove_prefix(2);
    std::size_t end = 0;
    while (end < rest.size() && rest[end] != '"') end += rest[end] == '\\' ? 2 : 1;
    // Reaching the end of the line, also when a trailing backslash steps past it, means the quote
    // never closed.
    if (end >= rest.size()) return base::Errorf("label {} value not closed", *name);
    base::Result<std::string> value = unescape(rest.substr(0, end), true);
    if (!value.ok()) return base::Errorf("label {}: {}", *name, value.error().Message());
    rest.remove_prefix(end + 1);
    if (!labels.emplace(*name, *std::move(value)).second)
      return base::Errorf("label {} given twice", *name);
    // A comma may also come right before '}', as in {a="1",}, since the loop checks for '}' first.
    if (!rest.empty() && rest.front() == ',') {
      rest.remove_prefix(1);
    } else if (rest.empty() || rest.front() != '}') {
      return base::Error("labels not separated by a comma");
    }
  }
}

// With a histogram family "rpc", the names rpc_bucket, rpc_sum and rpc_count all give "rpc"; a
// summary takes only _sum and _count. Any other name, and any name under another type, stands for
// itself. The length check keeps a bare "_sum" from mapping to an empty name.
std::string_view familyOf(std::string_view sample, const PromFamily& family) {
  if (family.type == "histogram" || family.type == "summary") {
    for (std::string_view suffix : {"_bucket", "_sum", "_count"}) {
      if (family.type == "summary" && suffix == "_bucket") continue;
      if (sample.size() > suffix.size() && sample.ends_with(suffix) &&
          sample.substr(0, sample.size() - suffix.size()) == family.name)
        return family.name;
    }
  }
  return sample;
}

// The sample's name followed by each label pair after a separator byte; the label map is sorted,
// so the same labels in another order give the same key.
std::string seriesKey(const PromSample& sample) {
  std::string key = sample.name;
  for (const auto& [name, value] : sample.labels) key += fmt::format("\x1f{}={}", name, value);
  return key;
}

// Groups samples into series by their labels without le. Each series needs buckets, _sum and
// _count; bucket bounds must rise strictly, counts must never fall, and the last bucket must be
// +Inf with the same count as _count. E.g. le 1 → 2, le 5 → 4, +Inf → 4 with _count 4 passes,
// while _count 5 fails.
base::Result<void> checkHistogram(const PromFamily& family) {
  struct Series {
    std::vector<std::pair<double, double>> buckets;  // (le, count) in written order
    std::optional<double> sum, count;
  };
  std::map<std::map<std::string, std::string>, Series> series;
  for (const PromSample& sample : family.samples) {
    std::map<std::string, std::string> labels = sample.labels;
    if (sample.name == family.name + "_bucket") {
      auto le = labels.find("le");
      if (le == labels.end()) return base::Errorf("{}: a bucket without le", family.name);
      base::Result<double> bound = parseValue(le->second);
      if (!bound.ok()) return base::Errorf("{}: le {}", family.name, bound.error().Message());
      labels.erase(le);
      series[labels].buckets.emplace_back(*bound, sample.value);
    } else {
      // Outside buckets le is refused; a name ending in _sum sets the sum, and every other name
      // sets the count.
      if (labels.contains("le")) return base::Errorf("{}: le outside a bucket", sample.name);
      (sample.name.ends_with("_sum") ? series[labels].sum : series[labels].count) = sample.value;
    }
  }
  for (const auto& [labels, s] : series) {
    if (s.buckets.empty() || !s.sum || !s.count)
      return base::Errorf("{}: buckets, _sum and _count must all be present", family.name);
    for (std::size_t i = 1; i < s.buckets.size(); ++i) {
      // A negated comparison, so that a NaN bound fails as well.
      if (!(s.buckets[i].first > s.buckets[i - 1].first))
        return base::Errorf("{}: bucket bounds not increasing", family.name);
      if (s.buckets[i].second < s.buckets[i - 1].second)
        return base::Errorf("{}: buckets not cumulative", family.name);
    }
    // Rejects a last bound that is finite or -Inf.
    if (!std::isinf(s.buckets.back().first) || s.buckets.back().first < 0)
      return base::Errorf("{}: the last bucket is not +Inf", family.name);
    if (s.buckets.back().second != *s.count)
      return base::Errorf("{}: +Inf bucket {} differs from _count {}", family.name,
                          s.buckets.back().second, *s.count);
  }
  return {};
}

}  // namespace

// A linear search that returns the first family of that name, or null.
const PromFamily* PromExposition::Family(std::string_view name) const {
  for (const PromFamily& family : families) {
    if (family.name == name) return &family;
  }
  return nullptr;
}

// Returns the first sample of that name whose labels include every given pair; other labels on the
// sample are ignored, so empty `labels` matches the first sample of that name.
std::optional<double> PromExposition::Value(
    std::string_view name, const std::map<std::string, std::string>& labels) const {
  for (const PromFamily& family : families) {
    for (const PromSample& sample : family.samples) {
      if (sample.name != name) continue;
      bool matches = true;
      for (const auto& [key, value] : labels) {
        auto found = sample.labels.find(key);
        matches = matches && found != sample.labels.end() && found->second == value;
      }
      if (matches) return sample.value;
    }
  }
  return std::nullopt;
}

base::Result<PromExposition> ParsePromText(std::string_view text) {
  PromExposition out;
  // With a final line feed guaranteed, every find below succeeds, so `end` is never npos.
  if (!text.empty() && !text.ends_with('\n')) return base::Error("the last line has no line feed");
  std::set<std::string> announced;  // families with a TYPE or HELP line
  std::set<std::string> series;
  // Points into out.families and is reset to back() right after every push_back, so a reallocation
  // never leaves it stale.
  PromFamily* current = nullptr;
  int number = 0;
  const auto fail = [&number](const std::string& what) {
    return base::Errorf("line {}: {}", number, what);
  };
  while (!text.empty()) {
    ++number;
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    if (line.empty()) return fail("empty line");
    if (line.front() == '#') {
      const bool help = line.starts_with("# HELP ");
      if (!help && !line.starts_with("# TYPE "))
        return fail("a comment that is neither HELP nor TYPE");
      // Both prefixes are seven characters long.
      std::string_view rest = line.substr(7);
      std::optional<std::string> name = takeName(rest, true);
      if (!name) return fail("bad metric name");
      // A new name opens a family that stays untyped until a TYPE line says otherwise. HELP and
      // TYPE for the current family may follow each other in either order, but a name announced
      // before cannot open a family again.
      if (current == nullptr || current->name != *name) {
        if (announced.contains(*name)) return fail(fmt::format("family {} announced again", *name));
        announced.insert(*name);
        out.families.push_back(PromFamily{*name, "untyped", "", {}});
        current = &out.families.back();
      } else if (!current->samples.empty()) {
        return fail(fmt::format("{} announced after its samples", *name));
      }
      // HELP may end right after the name, giving empty help text; TYPE needs a blank and a type.
      if (rest.empty() ? !help : rest.front() != ' ') return fail("no blank after the name");
      if (!rest.empty()) rest.remove_prefix(1);
      if (help) {
        base::Result<std::string> unescaped = unescape(rest, false);
        if (!unescaped.ok()) return fail(unescaped.error().Message());
        current->help = *std::move(unescaped);
      } else {
        static const std::set<std::string_view> kTypes = {"counter", "gauge", "histogram",
                                                          "summary", "untyped"};
        if (!kTypes.contains(rest)) return fail(fmt::format("unknown type \"{}\"", rest));
        current->type = std::string(rest);
      }
      continue;
    }
    std::string_view rest = line;
    std::optional<std::string> name = takeName(rest, true);
    if (!name) return fail("bad metric name");
    PromSample sample{*name, {}, 0};
    if (!rest.empty() && rest.front() == '{') {
      base::Result<std::map<std::string, std::string>> labels = parseLabels(rest);
      if (!labels.ok()) return fail(labels.error().Message());
      sample.labels = *std::move(labels);
    }
    if (rest.empty() || (rest.front() != ' ' && rest.front() != '\t'))
      return fail("no blank before the value");
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    // The value runs to the next blank or to the line's end; what follows a single blank is the
    // timestamp, so a second blank makes the timestamp fail to parse.
    const std::size_t blank = rest.find_first_of(" \t");
    base::Result<double> value = parseValue(rest.substr(0, blank));
    if (!value.ok()) return fail(value.error().Message());
    sample.value = *value;
    if (blank != std::string_view::npos) {
      std::string_view stamp = rest.substr(blank + 1);
      std::int64_t millis = 0;
      const auto [stamp_end, ec] =
          std::from_chars(stamp.data(), stamp.data() + stamp.size(), millis);
      // The timestamp must be an integer that runs to the end of the line; it is only checked, not
      // stored.
      if (ec != std::errc() || stamp_end != stamp.data() + stamp.size())
        return fail("bad timestamp");
    }
    // Before any comment line, the sample's own name is its family.
    const std::string family =
        current == nullptr ? sample.name : std::string(familyOf(sample.name, *current));
    if (current == nullptr || family != current->name) {
      // A family that was already announced or already has samples cannot start again after
      // another family.
      if (announced.contains(family)) return fail(fmt::format("samples of {} apart", family));
      announced.insert(family);
      out.families.push_back(PromFamily{family, "untyped", "", {}});
      current = &out.families.back();
    }
    if (current->type != "histogram" && sample.labels.contains("le"))
      return fail("le label outside a histogram");
    // A negated comparison, so that a NaN counter fails as well.
    if (current->type == "counter" && !(sample.value >= 0))
      return fail(fmt::format("counter {} is {}", sample.name, sample.value));
    // The same name and label set seen before, in any family, is refused.
    if (!series.insert(seriesKey(sample)).second)
      return fail(fmt::format("{} given twice", seriesKey(sample)));
    current->samples.push_back(std::move(sample));
  }
  // Histograms are checked only after all lines are read, when each series is complete.
  for (const PromFamily& family : out.families) {
    if (family.type == "histogram") QV_RETURN_IF_ERROR(checkHistogram(family));
  }
  return out;
}

}  // namespace qv::testing
