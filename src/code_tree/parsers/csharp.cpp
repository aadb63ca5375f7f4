#include "code_tree/parsers/csharp.h"

namespace ombrix::code_tree {

namespace {

constexpr std::string_view kExtensions[] = {
    "cs",
};

constexpr Grammar kGrammarsUsed[] = {Grammar::CSharp};
constexpr std::string_view kBuiltinNames[] = {
    "ToString", "Equals", "GetHashCode", "CompareTo", "GetType", "ReferenceEquals",
    "MemberwiseClone", "Count", "Add", "Remove", "Contains", "Clear", "Insert", "ContainsKey",
    "TryGetValue", "Keys", "Values", "IndexOf", "CopyTo", "Any", "All", "Select", "Where",
    "FirstOrDefault", "First", "LastOrDefault", "Last", "Single", "SingleOrDefault", "ToList",
    "ToArray", "ToDictionary", "OrderBy", "OrderByDescending", "GroupBy", "Sum", "Max", "Min",
    "Average", "Aggregate", "Write", "WriteLine", "ReadLine", "Read", "Format", "Close", "Dispose",
    "Flush",
};

}  // namespace

std::span<const std::string_view> CSharpParser::extensions() const { return kExtensions; }
std::span<const std::string_view> CSharpParser::builtin_names() const { return kBuiltinNames; }
std::span<const Grammar> CSharpParser::grammars() const { return kGrammarsUsed; }

}  // namespace ombrix::code_tree
