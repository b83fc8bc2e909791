/*
 * Tests CsvReader by calling Next() until it returns false or an error, copying each Record() into
 * plain strings after every successful call. Table-driven cases cover line ends, skipped empty
 * lines, quoting and doubled quotes, and read errors whose messages give a line and field number.
 * Errors must stick: after a failure Record() is empty and a further Next() repeats the same
 * error. One test checks which fields are views into the page and which are copies, and the last
 * one reads provider pages from testdata files.
 */
#include "fetchers/kinds/csv_reader.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace qv::fetchers {
namespace {

using Records = std::vector<std::vector<std::string>>;

// Reads the whole page; a read error fails the test and ends the list where it happened.
Records readAll(std::string_view page, CsvFieldCount count = CsvFieldCount::kVariable) {
  // Each record is copied into std::string before the next Next() call, because the views in
  // Record() can point into the page or into storage outside it.
  CsvReader reader(page, count);
  Records records;
  for (;;) {
    // Next() gives true when a record is ready, false at the end of the page, and an error for
    // malformed input.
    base::Result<bool> next = reader.Next();
    if (!next.ok()) {
      ADD_FAILURE() << next.error().Message();
      break;
    }
    // False means the page is done, so an empty page or one holding only empty lines yields an
    // empty list.
    if (!*next) break;
    records.emplace_back(reader.Record().begin(), reader.Record().end());
  }
  return records;
}

std::string readFile(const std::string& name) {
  // Binary mode keeps CRLF line ends intact on platforms that would translate them, so the CRLF
  // listing file reaches the reader as written.
  std::ifstream in(testing::SourceDir() / "tests/fetchers/kinds/testdata" / name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A CR counts as a line end only before LF or at the page end, so "a\rb" stays one field. Empty
// lines are skipped only outside quotes, while a line of blanks is a record with one blank field.
TEST(CsvReaderTest, ReadsTheDialect) {
  struct Case {
    const char* name;
    std::string page;
    Records want;
  };
  const Case cases[] = {
      {"empty page", "", {}},
      {"only empty lines", "\n\r\n\n", {}},
      {"LF", "a,b\nc,d\n", {{"a", "b"}, {"c", "d"}}},
      {"CRLF", "a,b\r\nc,d\r\n", {{"a", "b"}, {"c", "d"}}},
      {"mixed line ends", "a,b\r\nc,d\ne,f\r\n", {{"a", "b"}, {"c", "d"}, {"e", "f"}}},
      {"no final line end", "a,b\nc,d", {{"a", "b"}, {"c", "d"}}},
      {"CR closing the page", "a,b\r", {{"a", "b"}}},
      {"lone CR is data", "a\rb,c\n", {{"a\rb", "c"}}},
      {"empty lines skipped", "\n\na\n\r\n\nb\n\n", {{"a"}, {"b"}}},
      {"line of blanks is a record", "  \n", {{"  "}}},
      {"leading and trailing blanks kept", " a , b\n", {{" a ", " b"}}},
      {"empty fields", ",a,,\n,\n", {{"", "a", "", ""}, {"", ""}}},
      {"variable field counts", "a\nb,c,d\ne,f\n", {{"a"}, {"b", "c", "d"}, {"e", "f"}}},
      {"quoted comma", "\"a,b\",c\n", {{"a,b", "c"}}},
      {"quoted line breaks", "\"a\nb\",\"c\r\nd\"\ne\n", {{"a\nb", "c\r\nd"}, {"e"}}},
      {"quoted empty lines kept", "\"\n\n\"\n", {{"\n\n"}}},
      {"doubled quotes", "\"say \"\"hi\"\"\",\"\"\"\"\n", {{"say \"hi\"", "\""}}},
      {"empty quoted fields", "\"\",\"\"\n\"\"", {{"", ""}, {""}}},
      {"quoted field at page end", "a,\"b\"", {{"a", "b"}}},
      {"quoted field before CRLF", "\"a\"\r\n\"b\"\r\n", {{"a"}, {"b"}}},
      {"blanks inside quotes", "\" a \"\n", {{" a "}}},
  };
  // Streaming the case name makes a failing row identify itself.
  for (const Case& c : cases) EXPECT_EQ(readAll(c.page), c.want) << c.name;
}

TEST(CsvReaderTest, ReportsReadErrorsWithTheirLine) {
  struct Case {
    const char* name;
    std::string page;
    CsvFieldCount count;
    std::string want;
  };
  const CsvFieldCount kVar = CsvFieldCount::kVariable;
  const CsvFieldCount kSame = CsvFieldCount::kSameAsFirst;
  const Case cases[] = {
      {"quote inside unquoted field", "h\nab\"c\n", kVar,
       "CSV line 2, field 1: double quote in an unquoted field"},
      {"quote after leading blank", "h,i\n\nx, \"a\"\n", kVar,
       "CSV line 3, field 2: double quote in an unquoted field"},
      {"never closed", "h\n\"abc\nd,e\n", kVar,
       "CSV line 2, field 1: quoted field is never closed"},
      {"closed by a doubled quote only", "\"ab\"\"", kVar,
       "CSV line 1, field 1: quoted field is never closed"},
      {"text after closing quote", "\"a\nb\"c,d\n", kVar,
       "CSV line 2, field 1: unexpected text after a closing quote"},
      {"fewer fields than the header", "\na,b,c\n1,2,3\n4,5\n", kSame,
       "CSV line 4: wrong number of fields: 2 where the first record has 3"},
      {"more fields than the header", "a,b\n1,2,3\n", kSame,
       "CSV line 2: wrong number of fields: 3 where the first record has 2"},
  };
  for (const Case& c : cases) {
    CsvReader reader(c.page, c.count);
    // Starting at true makes the loop call Next() at least once, and it stops at the first error
    // or at the end.
    base::Result<bool> next = true;
    while (next.ok() && *next) next = reader.Next();
    // Every case must fail, so reaching the end of the page without an error fails the test.
    ASSERT_FALSE(next.ok()) << c.name;
    EXPECT_EQ(next.error().Message(), c.want) << c.name;
    // A failed read leaves no partial record behind.
    EXPECT_TRUE(reader.Record().empty()) << c.name;
    // The error is sticky, so the reader does not resume after the bad field.
    base::Result<bool> again = reader.Next();
    ASSERT_FALSE(again.ok()) << c.name;
    EXPECT_EQ(again.error().Message(), c.want) << c.name;
  }
}

// Fields without a doubled quote, quoted or not, are expected to be views into the page.
// Unescaping "" into one quote needs a new buffer, so the third field lies outside the page.
TEST(CsvReaderTest, CopiesOnlyFieldsWithDoubledQuotes) {
  const std::string page = "plain,\"quoted, no pairs\",\"with \"\"pair\"\"\"\nnext,\"\"\"x\"\n";
  // True when the field's whole byte range lies inside the page's buffer.
  const auto inPage = [&page](std::string_view field) {
    return field.data() >= page.data() && field.data() + field.size() <= page.data() + page.size();
  };
  CsvReader reader(page);
  ASSERT_TRUE(reader.Next().value());
  ASSERT_EQ(reader.Record().size(), 3u);
  EXPECT_TRUE(inPage(reader.Record()[0]));
  EXPECT_TRUE(inPage(reader.Record()[1]));
  EXPECT_FALSE(inPage(reader.Record()[2]));
  EXPECT_EQ(reader.Record()[2], "with \"pair\"");
  // RecordLine() gives the line on which the current record begins.
  EXPECT_EQ(reader.RecordLine(), 1u);

  ASSERT_TRUE(reader.Next().value());
  EXPECT_EQ(reader.Record()[0], "next");
  // The field """x" opens a quote, then a doubled pair, then x, so it reads as a quote followed by
  // x.
  EXPECT_EQ(reader.Record()[1], "\"x");
  EXPECT_EQ(reader.RecordLine(), 2u);
  // Calling Next() again after the end keeps returning false.
  EXPECT_FALSE(reader.Next().value());
  EXPECT_FALSE(reader.Next().value());
}

TEST(CsvReaderTest, ReadsProviderPages) {
  // A listing page with CRLF line ends.
  const std::string listing = readFile("listing_status_active_first_rows_crlf.csv");
  // The listing has five records, the header counted. Row 3 shows that the text null stays an
  // ordinary field.
  const Records tickers = readAll(listing);
  ASSERT_EQ(tickers.size(), 5u);
  EXPECT_EQ(tickers[0][0], "symbol");
  EXPECT_EQ(tickers[3],
            (std::vector<std::string>{"AAA", "AXS First Priority CLO Bond ETF", "NYSE ARCA", "ETF",
                                      "2020-09-09", "null", "Active"}));

  // A daily series page without a final line end.
  const std::string daily = readFile("time_series_daily_GME_10rows_trimmed.csv");
  // kSameAsFirst requires every row to match the header's six fields, including the last row,
  // which has no line end. The header plus ten rows gives 11 records.
  const Records bars = readAll(daily, CsvFieldCount::kSameAsFirst);
  ASSERT_EQ(bars.size(), 11u);
  EXPECT_EQ(bars[0],
            (std::vector<std::string>{"timestamp", "open", "high", "low", "close", "volume"}));
  EXPECT_EQ(bars[10], (std::vector<std::string>{"2021-02-04", "91.1900", "91.5000", "53.3300",
                                                "53.5000", "62427275"}));
}

}  // namespace
}  // namespace qv::fetchers
