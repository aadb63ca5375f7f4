// The base address of an outside service, read from an environment variable
// at every call (so a test or an operator can point it elsewhere without a
// restart). Only addresses that keep the traffic safe are taken: https to
// any host, plain http only to a loopback host (localhost, 127.0.0.0/8,
// ::1), and file:// only where the caller allows it. The address comes back
// without trailing slashes; an unset or empty variable gives the default.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace ombrix {

struct AddressRules {
  bool allow_file = false;  // file:// (local repositories in tests)
};

// The address, or a message naming the variable and the refused value.
Expected<std::string, std::string> read_service_address(const char* variable, std::string_view default_address,
                                                        AddressRules rules = {});

// The same checks on an address already in hand.
Expected<std::string, std::string> check_service_address(std::string_view address, AddressRules rules = {});

// True for "localhost", a 127.x.y.z address and "::1" (with or without
// brackets).
bool is_loopback_host(std::string_view host);

// The largest response body a client of an outside service accepts, read
// from `variable` at every call: a decimal byte count > 0; unset or empty
// gives `default_bytes`. Anything else is refused with a message naming the
// variable, rather than silently lifting the limit.
Expected<uint64_t, std::string> read_download_limit(const char* variable, uint64_t default_bytes);

}  // namespace ombrix
