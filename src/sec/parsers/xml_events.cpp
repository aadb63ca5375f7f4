#include "sec/parsers/xml_events.h"

#include <fcntl.h>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace ombrix::sec::parsers {

std::optional<std::string_view> XmlTag::attribute(std::string_view qname) const {
  if (!attributes) return std::nullopt;
  for (const auto& [name, value] : *attributes) {
    if (name == qname) return value;
  }
  return std::nullopt;
}

namespace {

std::string_view trim_ascii_ws(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

std::string_view as_view(const xmlChar* s) { return s ? reinterpret_cast<const char*>(s) : std::string_view(); }

struct Reader {
  XmlNames names = XmlNames::Local;
  XmlHandler* handler = nullptr;
  std::vector<std::string> stack;
  std::string text;
  std::string name;  // scratch for qualified names
  std::vector<std::pair<std::string, std::string>> attr_store;
  std::vector<std::pair<std::string_view, std::string_view>> attrs;
  // The start tag just reported was written as an empty element; its end
  // event from the parser is swallowed.
  bool swallow_end = false;
  bool failed = false;
};

Reader& reader_of(void* ctx) { return *static_cast<Reader*>(static_cast<xmlParserCtxtPtr>(ctx)->_private); }

void fail(void* ctx) {
  auto* pctx = static_cast<xmlParserCtxtPtr>(ctx);
  static_cast<Reader*>(pctx->_private)->failed = true;
  xmlStopParser(pctx);
}

const std::string& element_name(Reader& r, const xmlChar* localname, const xmlChar* prefix) {
  r.name.clear();
  if (r.names == XmlNames::Qualified && prefix) {
    r.name.append(as_view(prefix));
    r.name.push_back(':');
  }
  r.name.append(as_view(localname));
  return r.name;
}

void on_start(void* ctx, const xmlChar* localname, const xmlChar* prefix, const xmlChar*, int, const xmlChar**,
              int nb_attributes, int, const xmlChar** attributes) {
  Reader& r = reader_of(ctx);
  if (r.failed) return;
  const std::string& name = element_name(r, localname, prefix);
  // The parser calls this with its input positioned just after the
  // attributes, on the "/>" of an empty element or the ">" of a start tag.
  const xmlChar* cur = static_cast<xmlParserCtxtPtr>(ctx)->input->cur;
  const bool empty = cur && cur[0] == '/' && cur[1] == '>';
  r.attr_store.resize(size_t(nb_attributes));
  r.attrs.resize(size_t(nb_attributes));
  for (int i = 0; i < nb_attributes; ++i) {
    const xmlChar* const* a = attributes + 5 * i;  // local, prefix, URI, value, end
    std::string& qn = r.attr_store[size_t(i)].first;
    qn.clear();
    if (a[1]) {
      qn.append(as_view(a[1]));
      qn.push_back(':');
    }
    qn.append(as_view(a[0]));
    r.attr_store[size_t(i)].second.assign(reinterpret_cast<const char*>(a[3]), size_t(a[4] - a[3]));
    r.attrs[size_t(i)] = {r.attr_store[size_t(i)].first, r.attr_store[size_t(i)].second};
  }
  XmlTag tag{name, &r.attrs};
  if (empty) {
    r.swallow_end = true;
    if (!r.handler->on_empty(tag, r.stack)) fail(ctx);
    return;
  }
  r.stack.push_back(name);
  r.text.clear();
  if (!r.handler->on_start(XmlTag{r.stack.back(), &r.attrs}, r.stack)) fail(ctx);
}

void on_end(void* ctx, const xmlChar* localname, const xmlChar* prefix, const xmlChar*) {
  Reader& r = reader_of(ctx);
  if (r.failed) return;
  if (r.swallow_end) {
    r.swallow_end = false;
    return;
  }
  const std::string& name = element_name(r, localname, prefix);
  if (!r.handler->on_end(name, trim_ascii_ws(r.text), r.stack)) {
    fail(ctx);
    return;
  }
  if (!r.stack.empty()) r.stack.pop_back();
  r.text.clear();
}

void on_text(void* ctx, const xmlChar* ch, int len) {
  Reader& r = reader_of(ctx);
  r.text.append(reinterpret_cast<const char*>(ch), size_t(len));
}

void on_cdata(void*, const xmlChar*, int) {}

// Only the five predefined entities exist: every other reference (declared
// in a DTD or not) fails the document, so nothing is ever expanded or
// fetched.
xmlEntityPtr on_entity(void* ctx, const xmlChar* name) {
  xmlEntityPtr e = xmlGetPredefinedEntity(name);
  if (!e) fail(ctx);
  return e;
}

xmlEntityPtr on_parameter_entity(void* ctx, const xmlChar*) {
  fail(ctx);
  return nullptr;
}

void on_entity_decl(void* ctx, const xmlChar*, int, const xmlChar*, const xmlChar*, xmlChar*) { fail(ctx); }

void quiet(void*, const char*, ...) {}
void quiet_structured(void*, xmlError*) {}

xmlSAXHandler make_handler() {
  xmlSAXHandler sax;
  std::memset(&sax, 0, sizeof sax);
  sax.initialized = XML_SAX2_MAGIC;
  sax.startElementNs = on_start;
  sax.endElementNs = on_end;
  sax.characters = on_text;
  sax.ignorableWhitespace = on_text;
  sax.cdataBlock = on_cdata;
  sax.getEntity = on_entity;
  sax.getParameterEntity = on_parameter_entity;
  sax.entityDecl = on_entity_decl;
  sax.warning = quiet;
  sax.error = quiet;
  sax.fatalError = quiet;
  sax.serror = quiet_structured;
  return sax;
}

// One parse: `first` starts the parser (its first bytes tell the encoding),
// then `next` yields the following chunks until it returns an empty one;
// false from `next` is a read error.
template <class Next>
bool parse_chunks(std::string_view first, XmlNames names, XmlHandler& handler, Next&& next) {
  static const bool initialised = (xmlInitParser(), true);
  (void)initialised;
  static const xmlSAXHandler sax = make_handler();
  Reader reader;
  reader.names = names;
  reader.handler = &handler;
  xmlSAXHandler local = sax;
  xmlParserCtxtPtr ctx = xmlCreatePushParserCtxt(&local, nullptr, first.data(), int(first.size()), nullptr);
  if (!ctx) return false;
  ctx->_private = &reader;
  xmlCtxtUseOptions(ctx, XML_PARSE_NONET);
  bool ok = true;
  for (;;) {
    std::string_view chunk;
    if (!next(chunk)) {
      ok = false;
      break;
    }
    // The last chunk (empty) tells the parser the input ended: elements
    // still open then make the document malformed.
    const bool last = chunk.empty();
    int rc = xmlParseChunk(ctx, chunk.data(), int(chunk.size()), last);
    if (rc != 0 || !ctx->wellFormed || reader.failed) {
      ok = false;
      break;
    }
    if (last) break;
  }
  ok = ok && ctx->wellFormed && !reader.failed;
  xmlFreeParserCtxt(ctx);
  return ok;
}

}  // namespace

bool read_xml_events(std::string_view bytes, XmlNames names, XmlHandler& handler) {
  // Chunks stay below the parser's int sizes.
  constexpr size_t kChunk = size_t(1) << 30;
  std::string_view first = bytes.substr(0, std::min<size_t>(bytes.size(), 4));
  std::string_view rest = bytes.substr(first.size());
  return parse_chunks(first, names, handler, [&](std::string_view& chunk) {
    chunk = rest.substr(0, std::min(rest.size(), kChunk));
    rest.remove_prefix(chunk.size());
    return true;
  });
}

bool read_xml_file_events(const std::string& path, XmlNames names, XmlHandler& handler) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[8192];
  auto read_some = [&](std::string_view& chunk) {
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      chunk = std::string_view(buf, size_t(n));
      return true;
    }
  };
  std::string_view first;
  bool ok = read_some(first);
  // The first chunk is copied by the parser when it is created, so the
  // buffer is free for the next read.
  ok = ok && parse_chunks(first, names, handler, read_some);
  ::close(fd);
  return ok;
}

XmlFanOut::XmlFanOut(std::initializer_list<XmlHandler*> handlers)
    : handlers_(handlers), live_(handlers.size(), true) {}

template <class Call>
bool XmlFanOut::each(Call&& call) {
  bool any = false;
  for (size_t i = 0; i < handlers_.size(); ++i) {
    if (live_[i] && !call(*handlers_[i])) live_[i] = false;
    any = any || live_[i];
  }
  return any;
}

bool XmlFanOut::on_start(const XmlTag& tag, const std::vector<std::string>& stack) {
  return each([&](XmlHandler& h) { return h.on_start(tag, stack); });
}

bool XmlFanOut::on_end(std::string_view name, std::string_view text, const std::vector<std::string>& stack) {
  return each([&](XmlHandler& h) { return h.on_end(name, text, stack); });
}

bool XmlFanOut::on_empty(const XmlTag& tag, const std::vector<std::string>& stack) {
  return each([&](XmlHandler& h) { return h.on_empty(tag, stack); });
}

}  // namespace ombrix::sec::parsers
