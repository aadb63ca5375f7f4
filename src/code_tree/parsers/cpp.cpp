#include "code_tree/parsers/cpp.h"

namespace ombrix::code_tree {

namespace {

constexpr std::string_view kCppExtensions[] = {"cpp", "cc", "cxx", "hpp", "hh", "hxx"};
constexpr std::string_view kCExtensions[] = {"c", "h"};
constexpr Grammar kCppGrammars[] = {Grammar::Cpp};
constexpr Grammar kCGrammars[] = {Grammar::C};

// The C library's names first: C mode uses the first kCBuiltinCount.
constexpr std::string_view kBuiltinNames[] = {
    "printf", "fprintf", "sprintf", "snprintf", "scanf", "sscanf", "puts", "fputs", "fgets",
    "getchar", "putchar", "malloc", "calloc", "realloc", "free", "exit", "abort", "atexit", "atoi",
    "atof", "memcpy", "memset", "memmove", "memcmp", "strlen", "strcmp", "strncmp", "strcpy",
    "strncpy", "strcat", "strstr", "strchr", "assert", "fopen", "fclose", "fread", "fwrite",
    "fseek", "ftell", "size", "empty", "begin", "end", "cbegin", "cend", "rbegin", "rend",
    "push_back", "pop_back", "emplace_back", "push_front", "pop_front", "emplace_front", "insert",
    "erase", "find", "count", "at", "front", "back", "data", "resize", "reserve", "clear", "swap",
    "shrink_to_fit", "move", "forward", "make_shared", "make_unique", "get", "reset", "cout",
    "cerr", "endl", "static_cast", "dynamic_cast", "reinterpret_cast", "const_cast",
};
constexpr size_t kCBuiltinCount = 39;

}  // namespace

std::span<const std::string_view> CppParser::extensions() const {
  if (is_cpp_) return kCppExtensions;
  return kCExtensions;
}

std::span<const std::string_view> CppParser::builtin_names() const {
  std::span<const std::string_view> all = kBuiltinNames;
  return is_cpp_ ? all : all.first(kCBuiltinCount);
}

std::span<const Grammar> CppParser::grammars() const {
  if (is_cpp_) return kCppGrammars;
  return kCGrammars;
}

}  // namespace ombrix::code_tree
