// The main of every test program. A program holds the tests of every source file of one test
// folder, compiled together; each CTest entry runs the tests of its own files:
//
//   storage_tests --qv_source=tests/storage/indexes_test.cpp[,<more files>] [--gtest_... flags]
//
// The files select tests by where they are defined, and GoogleTest's own filter still narrows
// that selection, so `--gtest_list_tests` and `--gtest_filter` work per entry as they would on a
// program of its own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::string_view kSourceFlag = "--qv_source=";

std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> parts;
  while (!text.empty()) {
    const auto end = text.find(separator);
    if (end != 0) parts.emplace_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return parts;
}

// Removes the source flag from the arguments and returns its files.
std::vector<std::string> takeSources(int& argc, char** argv) {
  std::vector<std::string> sources;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with(kSourceFlag)) {
      for (auto& source : split(arg.substr(kSourceFlag.size()), ',')) sources.push_back(source);
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  return sources;
}

// GoogleTest's wildcards: `*` any text, `?` one character.
bool globMatches(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p, ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool anyMatches(const std::vector<std::string>& patterns, std::string_view name) {
  for (const auto& pattern : patterns)
    if (globMatches(pattern, name)) return true;
  return false;
}

// GoogleTest's filter syntax: `positive:patterns-negative:patterns`.
bool filterMatches(std::string_view filter, std::string_view name) {
  const auto dash = filter.find('-');
  const auto positive = split(filter.substr(0, dash), ':');
  const auto negative = dash == std::string_view::npos ? std::vector<std::string>{}
                                                       : split(filter.substr(dash + 1), ':');
  return (positive.empty() || anyMatches(positive, name)) && !anyMatches(negative, name);
}

bool definedIn(std::string_view file, const std::vector<std::string>& sources) {
  for (const auto& source : sources)
    if (file == source || file.ends_with("/" + source)) return true;
  return false;
}

struct Selection {
  std::string filter;  // exact names, `:`-separated
  bool sources_have_tests = false;
};

Selection selectFromSources(const std::vector<std::string>& sources, std::string_view user_filter) {
  Selection selection;
  const auto& unit = *::testing::UnitTest::GetInstance();
  for (int s = 0; s < unit.total_test_suite_count(); ++s) {
    const auto& suite = *unit.GetTestSuite(s);
    for (int i = 0; i < suite.total_test_count(); ++i) {
      const auto& test = *suite.GetTestInfo(i);
      if (!definedIn(test.file(), sources)) continue;
      selection.sources_have_tests = true;
      const std::string name = std::string(test.test_suite_name()) + "." + test.name();
      if (!filterMatches(user_filter, name)) continue;
      if (!selection.filter.empty()) selection.filter += ':';
      selection.filter += name;
    }
  }
  // Matches no test, so the run reports none instead of all.
  if (selection.filter.empty()) selection.filter = "-*";
  return selection;
}

}  // namespace

int main(int argc, char** argv) {
  const auto sources = takeSources(argc, argv);
  ::testing::InitGoogleMock(&argc, argv);
  if (!sources.empty()) {
    const auto selection = selectFromSources(sources, GTEST_FLAG_GET(filter));
    if (!selection.sources_have_tests) {
      std::fprintf(stderr, "%s holds no test defined in:\n", argv[0]);
      for (const auto& source : sources) std::fprintf(stderr, "  %s\n", source.c_str());
      return 2;
    }
    GTEST_FLAG_SET(filter, selection.filter);
  }
  return RUN_ALL_TESTS();
}
