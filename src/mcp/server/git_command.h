// Runs the system `git` for the workspace: an argument vector (never a
// shell), standard input closed, standard output and error captured, and
// the process environment with GIT_TERMINAL_PROMPT=0 so that git fails
// instead of waiting for a password nobody will type.
#pragma once

#include <string>
#include <vector>

#include "common/result.h"

namespace ombrix::mcp {

struct GitOutput {
  int status = 0;  // exit status; 128 + signal for a killed git
  std::string out;
  std::string err;
};

// `args` follow "git"; `cwd` empty keeps the process's working directory.
// The error is the operating system's text when git could not be started.
Expected<GitOutput, std::string> run_git(const std::vector<std::string>& args, const std::string& cwd);

// Surrounding white space removed.
std::string trim_text(std::string_view s);

}  // namespace ombrix::mcp
