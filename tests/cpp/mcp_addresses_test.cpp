// The GitHub addresses of the MCP tools: read from the environment at every
// use, with the safe-transport rules.
#include <gtest/gtest.h>

#include <cstdlib>

#include "mcp/server/github_addresses.h"

namespace {

// Checks how three environment variables determine the GitHub addresses: built-in defaults, a
// trailing slash cut off, and schemes refused where they are not allowed. The fixture clears the
// variables before and after each test, because the environment is shared by the whole process and
// a leftover value would reach the next test.
class GithubAddresses : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"OMBRIX_GITHUB_API_URL", "OMBRIX_GITHUB_GRAPHQL_URL", "OMBRIX_GITHUB_WEB_URL"}) unsetenv(v);
  }
  void TearDown() override { SetUp(); }
};

TEST_F(GithubAddresses, DefaultsPointAtThePublicService) {
  EXPECT_EQ(*ombrix::mcp::github_api_base(), "https://api.github.com");
  EXPECT_EQ(*ombrix::mcp::github_graphql_url(), "https://api.github.com/graphql");
  EXPECT_EQ(*ombrix::mcp::github_web_base(), "https://github.com");
}

TEST_F(GithubAddresses, ReadAtEveryUseAndTheGraphqlDefaultFollowsTheApiBase) {
  setenv("OMBRIX_GITHUB_API_URL", "http://127.0.0.1:8080/api/", 1);
  EXPECT_EQ(*ombrix::mcp::github_api_base(), "http://127.0.0.1:8080/api");
  // Built from the API base until the GraphQL variable is set, which then takes precedence.
  EXPECT_EQ(*ombrix::mcp::github_graphql_url(), "http://127.0.0.1:8080/api/graphql");
  setenv("OMBRIX_GITHUB_GRAPHQL_URL", "https://gql.example/graphql", 1);
  EXPECT_EQ(*ombrix::mcp::github_graphql_url(), "https://gql.example/graphql");
}

TEST_F(GithubAddresses, PlainHttpOnlyToLoopbackAndFileOnlyForTheWebBase) {
  setenv("OMBRIX_GITHUB_API_URL", "http://example.com", 1);
  EXPECT_FALSE(ombrix::mcp::github_api_base().has_value());
  // With the API base refused, the address derived from it fails as well.
  EXPECT_FALSE(ombrix::mcp::github_graphql_url().has_value());
  setenv("OMBRIX_GITHUB_API_URL", "file:///srv/mirror", 1);
  EXPECT_FALSE(ombrix::mcp::github_api_base().has_value());
  setenv("OMBRIX_GITHUB_WEB_URL", "file:///srv/mirror/", 1);
  EXPECT_EQ(*ombrix::mcp::github_web_base(), "file:///srv/mirror");
}

}  // namespace
