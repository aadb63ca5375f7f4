// .env loading for the server's start-up: the first usable .env file on the
// way up from a start path supplies defaults for the process environment
// (variables already set are never overwritten).
//
// Its variables reach every later child process (git among them), so a
// .env that other users can write, or that belongs to a user other than
// this one or root, is passed over and the walk goes on upward. Lines
// holding a NUL are skipped; nothing is expanded.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ombrix::mcp {

// The path of the .env file applied (as built from the start path), or none.
std::optional<std::string> load_env_walk(std::string_view start_path);

// Applies the assignments of one file's text.
void apply_env_text(std::string_view text);

}  // namespace ombrix::mcp
