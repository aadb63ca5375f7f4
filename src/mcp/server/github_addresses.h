// The outside addresses of the GitHub tools, read from the environment at
// every use: https to any host, plain http only to a loopback host; the web
// base also takes file://, a local mirror (tests, air-gapped machines).
#pragma once

#include <string>

#include "common/result.h"

namespace ombrix::mcp {

// OMBRIX_GITHUB_API_URL, default "https://api.github.com".
Expected<std::string, std::string> github_api_base();
// OMBRIX_GITHUB_GRAPHQL_URL, default the API base + "/graphql".
Expected<std::string, std::string> github_graphql_url();
// OMBRIX_GITHUB_WEB_URL, default "https://github.com".
Expected<std::string, std::string> github_web_base();

}  // namespace ombrix::mcp
