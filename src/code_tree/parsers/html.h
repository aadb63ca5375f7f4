// The HTML parser: headings, forms and elements with an id as element
// records with their enclosing element and a slug; stylesheet links and
// script sources as imports; inline scripts parsed as JavaScript, their
// functions, classes, constants and relations renamed into the page
// ("page.html:script_N.name") and moved to page lines.
//
// Each inline script is written to a file of its own in a fresh private
// directory (random name, mode 0700; the file created exclusively, 0600),
// removed again on every path: nothing another user plants in the temporary
// directory is followed, and two pages parsed at once never share a file.
#pragma once

#include "code_tree/parsers/language_parser.h"

namespace ombrix::code_tree {

class HtmlParser final : public LanguageParser {
 public:
  std::string_view language_name() const override { return "html"; }
  std::span<const std::string_view> extensions() const override;
  std::span<const std::string_view> builtin_names() const override;
  std::span<const Grammar> grammars() const override;

 protected:
  ParseResult parse_source(const SourceFile& file) const override;
};

}  // namespace ombrix::code_tree
