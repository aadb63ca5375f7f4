// The XML event reader of the filing parsers: libxml2's SAX parser set up so
// that nothing outside the document is ever read and nothing is expanded.
//
// What the reader promises to a handler:
// - no DTD loading, no network, no entity expansion: any entity reference
//   except the five predefined ones, and any entity declaration, fails the
//   document; character references are decoded;
// - an end tag must close the innermost open element, and a document that
//   ends with elements still open is malformed;
// - a tag written as an empty element is one event, not a start and an end;
// - the text an end tag sees is everything read since the most recent start
//   or end tag, trimmed of ASCII white space at both ends as one run; CDATA,
//   comments and processing instructions contribute nothing;
// - a leading byte-order mark is skipped, other declared encodings are
//   decoded, and bytes that are not valid in the encoding fail the document.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ombrix::sec::parsers {

// One start or empty-element tag as the handler sees it.
struct XmlTag {
  std::string_view name;  // as the reader was asked to name elements
  // (qualified name, value) pairs in document order.
  const std::vector<std::pair<std::string_view, std::string_view>>* attributes = nullptr;

  // The first attribute whose qualified name is exactly `qname`.
  std::optional<std::string_view> attribute(std::string_view qname) const;
};

class XmlHandler {
 public:
  virtual ~XmlHandler() = default;
  // Each returns false to fail the document at once. `stack` holds the
  // names of the open elements, outermost first; during on_start and on_end
  // the element itself is on top.
  virtual bool on_start(const XmlTag& tag, const std::vector<std::string>& stack) = 0;
  virtual bool on_end(std::string_view name, std::string_view text, const std::vector<std::string>& stack) = 0;
  // An empty-element tag: the stack and the gathered text are untouched.
  virtual bool on_empty(const XmlTag&, const std::vector<std::string>&) { return true; }
};

// Several handlers over one read of a document, each hearing every event
// as if it read alone: a handler that fails hears nothing more, and the
// read stops once every handler has failed. After a successful read,
// `succeeded(i)` tells whether handler i would have read the document to
// its end on its own.
class XmlFanOut final : public XmlHandler {
 public:
  explicit XmlFanOut(std::initializer_list<XmlHandler*> handlers);

  bool on_start(const XmlTag& tag, const std::vector<std::string>& stack) override;
  bool on_end(std::string_view name, std::string_view text, const std::vector<std::string>& stack) override;
  bool on_empty(const XmlTag& tag, const std::vector<std::string>& stack) override;

  bool succeeded(size_t i) const { return live_[i]; }

 private:
  template <class Call>
  bool each(Call&& call);

  std::vector<XmlHandler*> handlers_;
  std::vector<bool> live_;
};

enum class XmlNames : uint8_t {
  Local,      // the part after any prefix and colon
  Qualified,  // prefix, colon and local part, as written
};

// The whole document in memory; true when it was read to its end without
// error and no handler call failed.
bool read_xml_events(std::string_view bytes, XmlNames names, XmlHandler& handler);

// The file streamed through one 8 KiB buffer; false also when it cannot be
// opened or read.
bool read_xml_file_events(const std::string& path, XmlNames names, XmlHandler& handler);

}  // namespace ombrix::sec::parsers
