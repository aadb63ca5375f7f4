/*
 * Reads the root addresses of the two EDGAR hosts from the environment, with the public hosts as
 * defaults, and stops at the first refused value.
 */
#include "sec/edgar_hosts.h"

#include <cstdlib>
#include <string_view>

#include "common/service_address.h"
#include "common/text.h"

namespace ombrix::sec {

namespace {

Expected<std::string, std::string> read_root(const char* variable, std::string_view default_root) {
  const char* v = std::getenv(variable);
  // An unset or empty variable passes this test, since the default applies then.
  if (v != nullptr && *v != '\0' && !std::string_view(v).ends_with('/')) {
    return unexpected(std::string(variable) + ": the address must end in \"/\", got: " + debug_quote(v));
  }
  Expected<std::string, std::string> r = read_service_address(variable, default_root);
  if (!r) return r;
  // Relies on read_service_address returning the address without its final slash.
  return r.value() + "/";
}

}  // namespace

Expected<EdgarHosts, std::string> read_edgar_hosts() {
  EdgarHosts hosts;
  OB_ASSIGN_OR_RETURN(hosts.archive, read_root(kArchiveUrlVariable, "https://www.sec.gov/"));
  OB_ASSIGN_OR_RETURN(hosts.api, read_root(kApiUrlVariable, "https://data.sec.gov/"));
  return hosts;
}

}  // namespace ombrix::sec
