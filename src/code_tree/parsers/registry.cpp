/*
 * Builds a parser object for a language name and lists the names that can be asked for. The name
 * table and the chain of comparisons are separate, so a language added to one must be added to the
 * other as well. TypeScript and JavaScript share one parser class set up by different factory
 * calls, and C and C++ share another, told apart by a flag.
 */
#include "code_tree/parsers/registry.h"

#include "code_tree/parsers/cpp.h"
#include "code_tree/parsers/csharp.h"
#include "code_tree/parsers/css.h"
#include "code_tree/parsers/dart.h"
#include "code_tree/parsers/go.h"
#include "code_tree/parsers/html.h"
#include "code_tree/parsers/java.h"
#include "code_tree/parsers/php.h"
#include "code_tree/parsers/python.h"
#include "code_tree/parsers/rust_lang.h"
#include "code_tree/parsers/swift.h"
#include "code_tree/parsers/typescript.h"

namespace ombrix::code_tree {

namespace {

constexpr std::string_view kLanguageNames[] = {
    "dart", "css", "html", "php", "swift", "cpp", "c",
    "csharp", "java", "go", "typescript", "javascript", "rust", "python",
};

}  // namespace

// The span views a static array, so it stays valid for the whole run.
std::span<const std::string_view> language_names() { return kLanguageNames; }

std::unique_ptr<LanguageParser> make_language_parser(std::string_view language) {
  if (language == "python") return std::make_unique<PythonParser>();
  if (language == "rust") return std::make_unique<RustParser>();
  if (language == "typescript") return std::make_unique<TypeScriptParser>(TypeScriptParser::typescript());
  if (language == "javascript") return std::make_unique<TypeScriptParser>(TypeScriptParser::javascript());
  if (language == "go") return std::make_unique<GoParser>();
  if (language == "java") return std::make_unique<JavaParser>();
  if (language == "csharp") return std::make_unique<CSharpParser>();
  if (language == "cpp") return std::make_unique<CppParser>(true);
  if (language == "c") return std::make_unique<CppParser>(false);
  if (language == "swift") return std::make_unique<SwiftParser>();
  if (language == "php") return std::make_unique<PhpParser>();
  if (language == "dart") return std::make_unique<DartParser>();
  if (language == "css") return std::make_unique<CssParser>();
  if (language == "html") return std::make_unique<HtmlParser>();
  // Matching is exact, so "Python" ends here too, and callers must test for null.
  return nullptr;
}

}  // namespace ombrix::code_tree
