// Regular expressions written by an agent: RE2 (linear time, no
// look-around or back-references), Unicode-aware like the rest of the
// tools. RE2's own \w, \d and \s are ASCII; they are rewritten to their
// Unicode classes here (\W, \D and \S too, outside brackets). \b stays
// ASCII: RE2 has no Unicode word boundary. RE2 never logs to stderr here.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <re2/re2.h>

#include "common/result.h"

namespace ombrix::mcp {

struct RegexOptions {
  bool case_insensitive = false;
  // For searching a whole buffer line by line: no match spans a line feed,
  // and ^ and $ hold at the start and end of every line.
  bool per_line = false;
};

// The compiled pattern, or the compiler's message.
Expected<std::unique_ptr<RE2>, std::string> compile_agent_regex(std::string_view pattern, RegexOptions options = {});

// The pattern with \w, \d, \s (and their negations outside brackets)
// replaced by Unicode classes.
std::string unicode_perl_classes(std::string_view pattern);

}  // namespace ombrix::mcp
