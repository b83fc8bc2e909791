/*
 * Tests how ReadServerEnvironment parses QUORVANE_ALLOWED_ORIGINS. The value is a comma list whose
 * entries are trimmed, with empty entries skipped and a trailing slash dropped. "*" sets any and
 * can sit beside listed origins. A value without an http or https scheme, or one carrying a path,
 * fails with a message naming the variable.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "server/server.h"

namespace qv::server {
namespace {

// Sets an environment variable for the life of the object.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const std::string& value) : name_(name) {
    // The final 1 overwrites the previous case's value. The destructor unsets it, so each case
    // starts fresh. name_ keeps only the pointer, so the name must outlive the object, which
    // string literals do.
    setenv(name, value.c_str(), 1);
  }
  ~ScopedVariable() { unsetenv(name_); }

 private:
  const char* name_;
};

TEST(ServerEnvironmentTest, AllowedOriginsAreReadOrRefusedByName) {
  struct Case {
    const char* value;
    bool any;
    std::vector<std::string> listed;
    const char* error;  // "" when the value is read
  };
  const Case cases[] = {
      {"", false, {}, ""},
      {"*", true, {}, ""},
      {" http://a.example , https://b.example:8443/ ,",
       false,
       {"http://a.example", "https://b.example:8443"},
       ""},
      {"http://a.example,*", true, {"http://a.example"}, ""},
      {"a.example", false, {}, "QUORVANE_ALLOWED_ORIGINS: \"a.example\" is not an origin"},
      {"ftp://a.example", false, {}, "QUORVANE_ALLOWED_ORIGINS: \"ftp://a.example\" is not"},
      {"http://a.example/app", false, {}, "QUORVANE_ALLOWED_ORIGINS: \"http://a.example/app\""},
  };
  for (const Case& c : cases) {
    const ScopedVariable variable("QUORVANE_ALLOWED_ORIGINS", c.value);
    const base::Result<ServerEnvironment> read = ReadServerEnvironment();
    if (*c.error != 0) {
      ASSERT_FALSE(read.ok()) << c.value;
      // rfind(prefix, 0) == 0 tests for a prefix, so the shorter expected texts check only the
      // start of the message.
      EXPECT_EQ(read.error().Message().rfind(c.error, 0), 0u) << read.error().Message();
      continue;
    }
    ASSERT_TRUE(read.ok()) << c.value << ": " << read.error().Message();
    EXPECT_EQ(read->origins.any, c.any) << c.value;
    EXPECT_EQ(read->origins.listed, c.listed) << c.value;
  }
}

}  // namespace
}  // namespace qv::server
