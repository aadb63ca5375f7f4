#include "code_tree/parsers/go.h"

namespace ombrix::code_tree {

namespace {

constexpr std::string_view kExtensions[] = {
    "go",
};

constexpr Grammar kGrammarsUsed[] = {Grammar::Go};
constexpr std::string_view kBuiltinNames[] = {
    "len", "cap", "append", "copy", "delete", "make", "new", "close", "panic", "recover", "print",
    "println", "Error", "String", "Format", "Sprintf", "Fprintf", "Errorf", "Printf", "Println",
    "Print", "Fprintln", "Fprint", "Fatal", "Fatalf", "Fatalln",
};

}  // namespace

std::span<const std::string_view> GoParser::extensions() const { return kExtensions; }
std::span<const std::string_view> GoParser::builtin_names() const { return kBuiltinNames; }
std::span<const Grammar> GoParser::grammars() const { return kGrammarsUsed; }

}  // namespace ombrix::code_tree
