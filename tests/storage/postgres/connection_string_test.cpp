#include "storage/postgres/connection_string.h"

namespace qv::storage {
namespace {

TEST(RedactConnectionString, HidesEveryFormOfPassword) {
  struct Case {
    std::string_view input;
    std::string_view redacted;
  };
  const Case kCases[] = {
      {"postgresql://user:secret@host/db", "postgresql://user:REDACTED@host/db"},
      {"postgres://user:secret@host:5433/db?sslmode=require",
       "postgres://user:REDACTED@host:5433/db?sslmode=require"},
      {"postgresql://user:p@ss@host/db", "postgresql://user:REDACTED@host/db"},
      {"postgresql://user@host/db", "postgresql://user@host/db"},
      {"postgresql://host/db?user=u&password=secret&connect_timeout=5",
       "postgresql://host/db?user=u&password=REDACTED&connect_timeout=5"},
      {"postgresql://u:one@host/db?password=two",
       "postgresql://u:REDACTED@host/db?password=REDACTED"},
      {"postgresql:///db?host=/run/pg", "postgresql:///db?host=/run/pg"},
      {"host=h password=secret dbname=d", "host=h password=REDACTED dbname=d"},
      {"host=h password = secret", "host=h password = REDACTED"},
      {"password='a b \\' c' user=u", "password=REDACTED user=u"},
      {"password=sec\\ ret user=u", "password=REDACTED user=u"},
      {"user=u password='unterminated", "user=u password=REDACTED"},
      {"host=h user=u", "host=h user=u"},
      {"passwordx=keep password_file=keep", "passwordx=keep password_file=keep"},
      {"dbname='postgresql://u:secret@h/d' user=u", "dbname=REDACTED user=u"},
      {"dbname=postgresql://u@h/d", "dbname=postgresql://u@h/d"},
      {"", ""},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(RedactConnectionString(c.input), c.redacted) << c.input;
  }
}

}  // namespace
}  // namespace qv::storage
