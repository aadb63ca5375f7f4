// The service address rules for callers that do not take file:// (Python
// reaches only repo_tree, which does).
#include "common/service_address.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace ombrix {
namespace {

struct Case {
  const char* address;
  bool allow_file;
  const char* want;  // nullptr: refused
};

TEST(ServiceAddress, Rules) {
  const Case cases[] = {
      {"https://api.example.org/", false, "https://api.example.org"},
      {"file:///srv/git", false, nullptr},
      {"file:///srv/git/", true, "file:///srv/git"},
      {"http://127.8.9.10:80/x", false, "http://127.8.9.10:80/x"},
      {"http://128.0.0.1", false, nullptr},
      {"http://user@localhost", false, "http://user@localhost"},
      {"http://localhost.example.org", false, nullptr},
      {"https://a\tb", false, nullptr},
      {"", false, nullptr},
  };
  for (const Case& c : cases) {
    auto got = check_service_address(c.address, AddressRules{c.allow_file});
    if (c.want == nullptr) {
      EXPECT_FALSE(got.has_value()) << c.address;
    } else {
      // Fatal, because the next line dereferences got; a failure here also skips the remaining
      // rows.
      ASSERT_TRUE(got.has_value()) << c.address << ": " << got.error();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(ServiceAddress, ReadAtEachCall) {
  ::unsetenv("OMBRIX_TEST_SERVICE_URL");
  EXPECT_EQ(*read_service_address("OMBRIX_TEST_SERVICE_URL", "https://default.example"), "https://default.example");
  ::setenv("OMBRIX_TEST_SERVICE_URL", "http://example.org", 1);
  auto refused = read_service_address("OMBRIX_TEST_SERVICE_URL", "https://default.example");
  ASSERT_FALSE(refused.has_value());
  // rfind from position 0 can match only at the start, so 0 means the message begins with the
  // variable's name.
  EXPECT_EQ(refused.error().rfind("OMBRIX_TEST_SERVICE_URL: ", 0), 0u) << refused.error();
  ::setenv("OMBRIX_TEST_SERVICE_URL", "https://other.example", 1);
  EXPECT_EQ(*read_service_address("OMBRIX_TEST_SERVICE_URL", "https://default.example"), "https://other.example");
  ::unsetenv("OMBRIX_TEST_SERVICE_URL");
}

}  // namespace
}  // namespace ombrix
