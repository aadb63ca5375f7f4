#include "sec/parsers/form13f.h"

#include <fcntl.h>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "sec/extract/provenance.h"
#include "sec/parsers/chars.h"

namespace ombrix::sec::parsers {

namespace {

std::string_view trim_ascii_ws(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

struct Reader {
  std::vector<std::string> stack;
  std::string text;
  bool in_holding = false;
  InfoTableHolding holding;
  std::vector<InfoTableHolding> done;
  bool failed = false;
};

void on_start(void* ctx, const xmlChar* localname, const xmlChar*, const xmlChar*, int, const xmlChar**, int, int,
              const xmlChar**) {
  Reader& r = *static_cast<Reader*>(static_cast<xmlParserCtxtPtr>(ctx)->_private);
  r.stack.emplace_back(reinterpret_cast<const char*>(localname));
  r.text.clear();
  if (r.stack.back() == "infoTable") {
    r.holding = InfoTableHolding{};
    r.in_holding = true;
  }
}

void on_end(void* ctx, const xmlChar* localname, const xmlChar*, const xmlChar*) {
  Reader& r = *static_cast<Reader*>(static_cast<xmlParserCtxtPtr>(ctx)->_private);
  const std::string_view name = reinterpret_cast<const char*>(localname);
  if (r.in_holding) apply_13f_element(r.holding, name, r.stack, trim_ascii_ws(r.text));
  if (name == "infoTable" && r.in_holding) {
    r.done.push_back(std::move(r.holding));
    r.in_holding = false;
  }
  if (!r.stack.empty()) r.stack.pop_back();
  r.text.clear();
}

void on_text(void* ctx, const xmlChar* ch, int len) {
  Reader& r = *static_cast<Reader*>(static_cast<xmlParserCtxtPtr>(ctx)->_private);
  r.text.append(reinterpret_cast<const char*>(ch), size_t(len));
}

void on_cdata(void*, const xmlChar*, int) {}

// Only the five predefined entities exist: every other reference (declared
// in a DTD or not) fails the document, so nothing is ever expanded or
// fetched.
xmlEntityPtr on_entity(void* ctx, const xmlChar* name) {
  xmlEntityPtr e = xmlGetPredefinedEntity(name);
  if (!e) {
    auto* pctx = static_cast<xmlParserCtxtPtr>(ctx);
    static_cast<Reader*>(pctx->_private)->failed = true;
    xmlStopParser(pctx);
  }
  return e;
}

void on_entity_decl(void* ctx, const xmlChar*, int, const xmlChar*, const xmlChar*, xmlChar*) {
  auto* pctx = static_cast<xmlParserCtxtPtr>(ctx);
  static_cast<Reader*>(pctx->_private)->failed = true;
  xmlStopParser(pctx);
}

void quiet(void*, const char*, ...) {}
void quiet_structured(void*, xmlError*) {}

}  // namespace

double parse_13f_number(std::string_view text) {
  std::string s;
  for (char c : trim(text)) {
    if (c != ',') s.push_back(c);
  }
  if (s.empty()) return 0;
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(s.c_str(), &end);
  // strtod also takes hexadecimal floats, which the standard syntax lacks.
  if (end != s.c_str() + s.size() || s.find_first_of("xX") != std::string::npos) return 0;
  return v;
}

bool is_inside_voting_authority(const std::vector<std::string>& stack) {
  for (const std::string& s : stack) {
    if (s == "votingAuthority") return true;
  }
  return false;
}

void apply_13f_element(InfoTableHolding& h, std::string_view name, const std::vector<std::string>& stack,
                       std::string_view text) {
  if (text.empty()) return;
  if (name == "nameOfIssuer") {
    h.name_of_issuer = text;
  } else if (name == "titleOfClass") {
    h.title_of_class = text;
  } else if (name == "cusip") {
    h.cusip = trim(text);
  } else if (name == "figi") {
    h.figi = trim(text);
  } else if (name == "value") {
    h.value = parse_13f_number(text);
  } else if (name == "sshPrnamt") {
    h.shares = parse_13f_number(text);
  } else if (name == "sshPrnamtType") {
    h.shares_type = text;
  } else if (name == "putCall") {
    h.put_call = trim(text);
  } else if (name == "investmentDiscretion") {
    h.investment_discretion = text;
  } else if (name == "otherManager") {
    bool inside = false;
    for (const std::string& s : stack) inside = inside || s == "otherManagers";
    if (!inside) return;
    if (!h.other_managers.empty()) h.other_managers.push_back(',');
    h.other_managers.append(trim(text));
  } else if (is_inside_voting_authority(stack)) {
    if (name == "Sole") h.voting_sole = parse_13f_number(text);
    if (name == "Shared") h.voting_shared = parse_13f_number(text);
    if (name == "None") h.voting_none = parse_13f_number(text);
  }
}

bool read_13f_holdings(const std::string& path, std::vector<InfoTableHolding>& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  xmlSAXHandler sax;
  std::memset(&sax, 0, sizeof sax);
  sax.initialized = XML_SAX2_MAGIC;
  sax.startElementNs = on_start;
  sax.endElementNs = on_end;
  sax.characters = on_text;
  sax.cdataBlock = on_cdata;
  sax.getEntity = on_entity;
  sax.entityDecl = on_entity_decl;
  sax.warning = quiet;
  sax.error = quiet;
  sax.fatalError = quiet;
  sax.serror = quiet_structured;
  Reader reader;
  char buf[8192];
  ssize_t n = ::read(fd, buf, sizeof buf);
  if (n < 0) {
    ::close(fd);
    return false;
  }
  xmlParserCtxtPtr ctx = xmlCreatePushParserCtxt(&sax, nullptr, buf, int(n), path.c_str());
  if (!ctx) {
    ::close(fd);
    return false;
  }
  ctx->_private = &reader;
  xmlCtxtUseOptions(ctx, XML_PARSE_NONET);
  bool ok = true;
  while (ok) {
    n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    // The last chunk (empty) tells the parser the input ended: elements
    // still open then make the document malformed.
    int rc = xmlParseChunk(ctx, buf, int(n), n == 0);
    if (rc != 0 || !ctx->wellFormed || reader.failed) ok = false;
    if (n == 0) break;
  }
  ::close(fd);
  ok = ok && ctx->wellFormed && !reader.failed;
  xmlFreeParserCtxt(ctx);
  if (ok) out = std::move(reader.done);
  return ok;
}

InfoTableOutcome parse_13f_info_table(const ExtractFilter& filter, const std::string& path) {
  InfoTableOutcome o;
  if (!read_13f_holdings(path, o.holdings)) {
    o.kind = InfoTableOutcome::Kind::Failed;
    o.holdings.clear();
    return o;
  }
  std::optional<std::string> cik = o.holdings.empty() ? std::nullopt : filing_path_ids(path);
  if (!cik || !filter.accepts_cik(cik_number(*cik))) {
    o.holdings.clear();
    return o;
  }
  o.kind = InfoTableOutcome::Kind::Parsed;
  o.cik = std::move(*cik);
  return o;
}

}  // namespace ombrix::sec::parsers
