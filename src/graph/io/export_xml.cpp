/*
 * Escapes text for XML in one pass over its bytes, copying unchanged runs whole and putting a
 * replacement between them. The public functions share one worker, whose flag only decides whether
 * tab and line feed are replaced.
 */
#include <string>
#include <string_view>

#include "graph/io/export_documents.h"

namespace ombrix {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

void append_escaped(std::string& out, std::string_view text, bool attribute) {
  size_t plain = 0;  // start of the run copied unchanged
  auto flush = [&](size_t i) { out.append(text.data() + plain, i - plain); };
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    std::string_view rep;
    size_t len = 1;
    switch (c) {
      case '&': rep = "&amp;"; break;
      case '<': rep = "&lt;"; break;
      case '>': rep = "&gt;"; break;
      case '"': rep = "&quot;"; break;
      case '\'': rep = "&apos;"; break;
      case '\r': rep = "&#13;"; break;
      case '\t': if (attribute) rep = "&#9;"; break;
      case '\n': if (attribute) rep = "&#10;"; break;
      // The mask drops the lowest bit, so BE and BF both match; other characters starting with EF
      // are kept.
      case 0xEF:
        // U+FFFE and U+FFFF are EF BF BE and EF BF BF.
        if (i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0xBF &&
            (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xBE) {
          rep = kReplacement;
          len = 3;
        }
        break;
      default:
        if (c < 0x20) rep = kReplacement;
        break;
    }
    // No replacement means the byte joins the current run. For a<b, the run "a" is flushed at
    // index 1, the entity follows, and the last flush copies "b".
    if (rep.empty()) continue;
    flush(i);
    out.append(rep);
    // Skips the rest of a three-byte sequence; the loop adds the final step.
    i += len - 1;
    plain = i + 1;
  }
  flush(text.size());
}

}  // namespace

void append_export_xml_escape(std::string& out, std::string_view text) { append_escaped(out, text, false); }

void append_export_xml_attr_escape(std::string& out, std::string_view text) { append_escaped(out, text, true); }

std::string export_xml_escape(std::string_view text) {
  std::string out;
  append_export_xml_escape(out, text);
  return out;
}

}  // namespace ombrix
