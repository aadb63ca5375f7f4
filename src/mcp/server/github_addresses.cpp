/*
 * Resolves each address by giving read_service_address a variable name and a default.
 */
#include "mcp/server/github_addresses.h"

#include "common/service_address.h"

namespace ombrix::mcp {

Expected<std::string, std::string> github_api_base() {
  return read_service_address("OMBRIX_GITHUB_API_URL", "https://api.github.com");
}

Expected<std::string, std::string> github_graphql_url() {
  auto base = github_api_base();
  // A bad API address fails this call even when OMBRIX_GITHUB_GRAPHQL_URL is set, since the
  // default is built first.
  if (!base) return base;
  return read_service_address("OMBRIX_GITHUB_GRAPHQL_URL", *base + "/graphql");
}

Expected<std::string, std::string> github_web_base() {
  return read_service_address("OMBRIX_GITHUB_WEB_URL", "https://github.com", AddressRules{true});
}

}  // namespace ombrix::mcp
