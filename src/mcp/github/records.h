// The value conventions of the item and discussion records: how one field
// of an object from the service becomes a value of the record. Every
// helper takes whatever JSON arrives and falls back to a default instead
// of failing.
#pragma once

#include <cstdint>
#include <string>

#include "mcp/github/transport.h"

namespace ombrix::mcp::github {

// The member `key` of an object, or nullptr (also for a non-object).
const Json* member(const Json& j, const char* key);

// A string member copied; "" for anything else.
std::string text_of(const Json& j, const char* key);

// `login` of the object under `key`; "(deleted)" when there is none.
std::string login_of(const Json& j, const char* key);

// A non-negative integer member; 0 for anything else.
uint64_t count_of(const Json& j, const char* key);

// Whether `v` is an integer of at least 0.
bool is_non_negative_integer(const Json* v);

// The string member `key` without Unicode white space at either end;
// null when absent, not a string, or empty after trimming.
Json trimmed_text(const Json& j, const char* key);

// The `name` of every element of `array` that is an object with a string
// name, in order.
Json label_names(const Json* array);

// Line feeds + 1.
uint64_t line_count(std::string_view text);

}  // namespace ombrix::mcp::github
