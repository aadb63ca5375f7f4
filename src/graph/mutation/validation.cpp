// Name suggestions, value type names and the declared type spellings.
#include "graph/mutation/validation.h"

#include <algorithm>
#include <cstdint>

#include "common/text.h"
#include "graph/dir_graph.h"

namespace ombrix {

namespace {

// The one-to-one lower-case mappings of Unicode 14.0 outside ASCII as runs:
// every code point lo, lo + stride, ... up to hi maps to itself plus delta.
// The one unconditional one-to-many mapping, U+0130, is handled in code;
// context-dependent mappings (final sigma) do not apply to single
// characters.
struct LowerRun {
  // Both ends are inclusive. With stride 2 the run covers alternating code points, and hi is
  // itself one that maps, as in 0x100..0x12E.
  char32_t lo;
  char32_t hi;
  // This is the divisor of the remainder test in append_lower(), so it must not be 0. The rows use
  // 1 for solid blocks and 2 where capital and small letters alternate.
  uint8_t stride;
  // Signed, because a lower-case form can lie below its capital: 0x178 (376) plus -121 gives 255,
  // which is 0xFF.
  int32_t delta;
};

// Rows must stay in ascending order without overlap, because append_lower() looks at a single row,
// the last one starting at or below the character. A new mapping inside an existing span means
// splitting that row.
constexpr LowerRun kLowerRuns[] = {
    {0x00041, 0x0005A, 1, 32},
    {0x000C0, 0x000D6, 1, 32},
    {0x000D8, 0x000DE, 1, 32},
    {0x00100, 0x0012E, 2, 1},
    {0x00132, 0x00136, 2, 1},
    {0x00139, 0x00147, 2, 1},
    {0x0014A, 0x00176, 2, 1},
    {0x00178, 0x00178, 1, -121},
    {0x00179, 0x0017D, 2, 1},
    {0x00181, 0x00181, 1, 210},
    {0x00182, 0x00184, 2, 1},
    {0x00186, 0x00186, 1, 206},
    {0x00187, 0x00187, 1, 1},
    {0x00189, 0x0018A, 1, 205},
    {0x0018B, 0x0018B, 1, 1},
    {0x0018E, 0x0018E, 1, 79},
    {0x0018F, 0x0018F, 1, 202},
    {0x00190, 0x00190, 1, 203},
    {0x00191, 0x00191, 1, 1},
    {0x00193, 0x00193, 1, 205},
    {0x00194, 0x00194, 1, 207},
    {0x00196, 0x00196, 1, 211},
    {0x00197, 0x00197, 1, 209},
    {0x00198, 0x00198, 1, 1},
    {0x0019C, 0x0019C, 1, 211},
    {0x0019D, 0x0019D, 1, 213},
    {0x0019F, 0x0019F, 1, 214},
    {0x001A0, 0x001A4, 2, 1},
    {0x001A6, 0x001A6, 1, 218},
    {0x001A7, 0x001A7, 1, 1},
    {0x001A9, 0x001A9, 1, 218},
    {0x001AC, 0x001AC, 1, 1},
    {0x001AE, 0x001AE, 1, 218},
    {0x001AF, 0x001AF, 1, 1},
    {0x001B1, 0x001B2, 1, 217},
    {0x001B3, 0x001B5, 2, 1},
    {0x001B7, 0x001B7, 1, 219},
    {0x001B8, 0x001B8, 1, 1},
    {0x001BC, 0x001BC, 1, 1},
    {0x001C4, 0x001C4, 1, 2},
    {0x001C5, 0x001C5, 1, 1},
    {0x001C7, 0x001C7, 1, 2},
    {0x001C8, 0x001C8, 1, 1},
    {0x001CA, 0x001CA, 1, 2},
    {0x001CB, 0x001DB, 2, 1},
    {0x001DE, 0x001EE, 2, 1},
    {0x001F1, 0x001F1, 1, 2},
    {0x001F2, 0x001F4, 2, 1},
    {0x001F6, 0x001F6, 1, -97},
    {0x001F7, 0x001F7, 1, -56},
    {0x001F8, 0x0021E, 2, 1},
    {0x00220, 0x00220, 1, -130},
    {0x00222, 0x00232, 2, 1},
    {0x0023A, 0x0023A, 1, 10795},
    {0x0023B, 0x0023B, 1, 1},
    {0x0023D, 0x0023D, 1, -163},
    {0x0023E, 0x0023E, 1, 10792},
    {0x00241, 0x00241, 1, 1},
    {0x00243, 0x00243, 1, -195},
    {0x00244, 0x00244, 1, 69},
    {0x00245, 0x00245, 1, 71},
    {0x00246, 0x0024E, 2, 1},
    {0x00370, 0x00372, 2, 1},
    {0x00376, 0x00376, 1, 1},
    {0x0037F, 0x0037F, 1, 116},
    {0x00386, 0x00386, 1, 38},
    {0x00388, 0x0038A, 1, 37},
    {0x0038C, 0x0038C, 1, 64},
    {0x0038E, 0x0038F, 1, 63},
    {0x00391, 0x003A1, 1, 32},
    {0x003A3, 0x003AB, 1, 32},
    {0x003CF, 0x003CF, 1, 8},
    {0x003D8, 0x003EE, 2, 1},
    {0x003F4, 0x003F4, 1, -60},
    {0x003F7, 0x003F7, 1, 1},
    {0x003F9, 0x003F9, 1, -7},
    {0x003FA, 0x003FA, 1, 1},
    {0x003FD, 0x003FF, 1, -130},
    {0x00400, 0x0040F, 1, 80},
    {0x00410, 0x0042F, 1, 32},
    {0x00460, 0x00480, 2, 1},
    {0x0048A, 0x004BE, 2, 1},
    {0x004C0, 0x004C0, 1, 15},
    {0x004C1, 0x004CD, 2, 1},
    {0x004D0, 0x0052E, 2, 1},
    {0x00531, 0x00556, 1, 48},
    {0x010A0, 0x010C5, 1, 7264},
    {0x010C7, 0x010C7, 1, 7264},
    {0x010CD, 0x010CD, 1, 7264},
    {0x013A0, 0x013EF, 1, 38864},
    {0x013F0, 0x013F5, 1, 8},
    {0x01C90, 0x01CBA, 1, -3008},
    {0x01CBD, 0x01CBF, 1, -3008},
    {0x01E00, 0x01E94, 2, 1},
    {0x01E9E, 0x01E9E, 1, -7615},
    {0x01EA0, 0x01EFE, 2, 1},
    {0x01F08, 0x01F0F, 1, -8},
    {0x01F18, 0x01F1D, 1, -8},
    {0x01F28, 0x01F2F, 1, -8},
    {0x01F38, 0x01F3F, 1, -8},
    {0x01F48, 0x01F4D, 1, -8},
    {0x01F59, 0x01F5F, 2, -8},
    {0x01F68, 0x01F6F, 1, -8},
    {0x01F88, 0x01F8F, 1, -8},
    {0x01F98, 0x01F9F, 1, -8},
    {0x01FA8, 0x01FAF, 1, -8},
    {0x01FB8, 0x01FB9, 1, -8},
    {0x01FBA, 0x01FBB, 1, -74},
    {0x01FBC, 0x01FBC, 1, -9},
    {0x01FC8, 0x01FCB, 1, -86},
    {0x01FCC, 0x01FCC, 1, -9},
    {0x01FD8, 0x01FD9, 1, -8},
    {0x01FDA, 0x01FDB, 1, -100},
    {0x01FE8, 0x01FE9, 1, -8},
    {0x01FEA, 0x01FEB, 1, -112},
    {0x01FEC, 0x01FEC, 1, -7},
    {0x01FF8, 0x01FF9, 1, -128},
    {0x01FFA, 0x01FFB, 1, -126},
    {0x01FFC, 0x01FFC, 1, -9},
    {0x02126, 0x02126, 1, -7517},
    {0x0212A, 0x0212A, 1, -8383},
    {0x0212B, 0x0212B, 1, -8262},
    {0x02132, 0x02132, 1, 28},
    {0x02160, 0x0216F, 1, 16},
    {0x02183, 0x02183, 1, 1},
    {0x024B6, 0x024CF, 1, 26},
    {0x02C00, 0x02C2F, 1, 48},
    {0x02C60, 0x02C60, 1, 1},
    {0x02C62, 0x02C62, 1, -10743},
    {0x02C63, 0x02C63, 1, -3814},
    {0x02C64, 0x02C64, 1, -10727},
    {0x02C67, 0x02C6B, 2, 1},
    {0x02C6D, 0x02C6D, 1, -10780},
    {0x02C6E, 0x02C6E, 1, -10749},
    {0x02C6F, 0x02C6F, 1, -10783},
    {0x02C70, 0x02C70, 1, -10782},
    {0x02C72, 0x02C72, 1, 1},
    {0x02C75, 0x02C75, 1, 1},
    {0x02C7E, 0x02C7F, 1, -10815},
    {0x02C80, 0x02CE2, 2, 1},
    {0x02CEB, 0x02CED, 2, 1},
    {0x02CF2, 0x02CF2, 1, 1},
    {0x0A640, 0x0A66C, 2, 1},
    {0x0A680, 0x0A69A, 2, 1},
    {0x0A722, 0x0A72E, 2, 1},
    {0x0A732, 0x0A76E, 2, 1},
    {0x0A779, 0x0A77B, 2, 1},
    {0x0A77D, 0x0A77D, 1, -35332},
    {0x0A77E, 0x0A786, 2, 1},
    {0x0A78B, 0x0A78B, 1, 1},
    {0x0A78D, 0x0A78D, 1, -42280},
    {0x0A790, 0x0A792, 2, 1},
    {0x0A796, 0x0A7A8, 2, 1},
    {0x0A7AA, 0x0A7AA, 1, -42308},
    {0x0A7AB, 0x0A7AB, 1, -42319},
    {0x0A7AC, 0x0A7AC, 1, -42315},
    {0x0A7AD, 0x0A7AD, 1, -42305},
    {0x0A7AE, 0x0A7AE, 1, -42308},
    {0x0A7B0, 0x0A7B0, 1, -42258},
    {0x0A7B1, 0x0A7B1, 1, -42282},
    {0x0A7B2, 0x0A7B2, 1, -42261},
    {0x0A7B3, 0x0A7B3, 1, 928},
    {0x0A7B4, 0x0A7C2, 2, 1},
    {0x0A7C4, 0x0A7C4, 1, -48},
    {0x0A7C5, 0x0A7C5, 1, -42307},
    {0x0A7C6, 0x0A7C6, 1, -35384},
    {0x0A7C7, 0x0A7C9, 2, 1},
    {0x0A7D0, 0x0A7D0, 1, 1},
    {0x0A7D6, 0x0A7D8, 2, 1},
    {0x0A7F5, 0x0A7F5, 1, 1},
    {0x0FF21, 0x0FF3A, 1, 32},
    {0x10400, 0x10427, 1, 40},
    {0x104B0, 0x104D3, 1, 40},
    {0x10570, 0x1057A, 1, 39},
    {0x1057C, 0x1058A, 1, 39},
    {0x1058C, 0x10592, 1, 39},
    {0x10594, 0x10595, 1, 39},
    {0x10C80, 0x10CB2, 1, 64},
    {0x118A0, 0x118BF, 1, 32},
    {0x16E40, 0x16E5F, 1, 32},
    {0x1E900, 0x1E921, 1, 34},
};

// Compares each row's start with the end of the row before it. An equal value also fails, so two
// rows cannot share even one code point.
constexpr bool runs_sorted() {
  for (size_t i = 1; i < std::size(kLowerRuns); ++i)
    if (kLowerRuns[i].lo <= kLowerRuns[i - 1].hi) return false;
  return true;
}
// Makes a misplaced row a build error. At run time the binary search would simply miss mappings,
// with no other sign.
static_assert(runs_sorted());

// Appends the lower-case form of one character, which is one code point or, for U+0130, two. A
// character without a mapping is appended as it is, so each call adds something.
void append_lower(std::u32string& out, char32_t c) {
  // ASCII is settled without the table search. 'A' (65) becomes 97, while digits, punctuation and
  // small letters pass through.
  if (c < 0x80) {
    out.push_back(c >= U'A' && c <= U'Z' ? c + 32 : c);
    return;
  }
  // A row can add a delta to one code point but cannot produce two, so this mapping to "i" plus
  // the combining dot U+0307 has to be caught before the search.
  if (c == 0x130) {  // LATIN CAPITAL LETTER I WITH DOT ABOVE
    out.push_back(U'i');
    out.push_back(0x307);
    return;
  }
  const LowerRun* end = std::end(kLowerRuns);
  // Finds the first row that starts after c, so the row that may hold c is the one before it.
  const LowerRun* it =
      std::upper_bound(std::begin(kLowerRuns), end, c, [](char32_t x, const LowerRun& r) { return x < r.lo; });
  // If no row started at or below c, there would be no previous row to step back to.
  if (it != std::begin(kLowerRuns)) {
    const LowerRun& r = *(it - 1);
    // The end test rejects gaps: 0xD7 lands on the row ending at 0xD6 and stays as it is. The
    // stride test rejects letters that are already small: in the row from 0x100, 0x102 has offset
    // 2 and becomes 0x103, while 0x101 has offset 1 and is kept.
    if (c <= r.hi && (c - r.lo) % r.stride == 0) {
      // The sum is done in signed arithmetic so that negative deltas work. Code points reach at
      // most 0x10FFFF, which fits int32_t.
      out.push_back(static_cast<char32_t>(static_cast<int32_t>(c) + r.delta));
      return;
    }
  }
  out.push_back(c);
}

// The declared type spellings, lower-cased, and what each stands for.
enum class DeclaredKind : uint8_t { String, Integer, Float, Boolean, DateTime, Point, Null, Other };

// Matches the whole spelling and trims nothing: "Int64" becomes "int64" and is Integer, while "
// int" with a leading blank is Other.
DeclaredKind declared_kind(std::string_view declared) {
  // The same lower-casing as the name suggestions, so that the rule for
  // letter case is one rule everywhere.
  std::string low = lower_case(declared);
  struct Spelling {
    std::string_view text;
    DeclaredKind kind;
  };
  // Entries must be written in lower case. They are compared with already lowered input, so one
  // containing a capital could not match.
  static constexpr Spelling kSpellings[] = {
      {"str", DeclaredKind::String},       {"string", DeclaredKind::String},
      {"int", DeclaredKind::Integer},      {"i64", DeclaredKind::Integer},
      {"int64", DeclaredKind::Integer},    {"integer", DeclaredKind::Integer},
      {"uniqueid", DeclaredKind::Integer}, {"f64", DeclaredKind::Float},
      {"float", DeclaredKind::Float},      {"float64", DeclaredKind::Float},
      {"double", DeclaredKind::Float},     {"number", DeclaredKind::Float},
      {"bool", DeclaredKind::Boolean},     {"boolean", DeclaredKind::Boolean},
      {"date", DeclaredKind::DateTime},    {"datetime", DeclaredKind::DateTime},
      {"point", DeclaredKind::Point},      {"null", DeclaredKind::Null},
  };
  for (const Spelling& s : kSpellings)
    if (s.text == low) return s.kind;
  // An unknown spelling is not an error. It gets its own kind, and the callers decide what that
  // means.
  return DeclaredKind::Other;
}

// Shared body of the two closest_name() overloads. Candidates are lowered only for the comparison,
// and the winner is quoted from the original.
template <class S>
std::string closest_name_of(std::string_view text, std::span<const S> candidates) {
  // The bound counts bytes, not characters: "x" allows 2 edits, "age" 3 and "description" 4. With
  // a two-letter text, any different two-letter name is within reach.
  const size_t bound = std::min<size_t>(std::max<size_t>(text.size(), 2), 4);
  // Lowered once here, since the text is the same for each candidate in the loop.
  const std::u32string lowered = lower_case_chars(text);
  // Points into the caller's span, so no candidate is copied during the search. Null means that
  // none has qualified so far.
  const S* best = nullptr;
  size_t best_distance = 0;
  for (const S& candidate : candidates) {
    size_t d = edit_distance(lowered, lower_case_chars(candidate));
    // Distance 0 is skipped, so "person" against "Person" gives no hint, while "persn" against
    // "Person" is one insertion away and qualifies.
    if (d < 1 || d > bound) continue;
    // The strict comparison keeps the earlier candidate when two are equally close, which makes
    // the hint depend on the order of the span.
    if (!best || d < best_distance) {
      best = &candidate;
      best_distance = d;
    }
  }
  if (!best) return {};
  std::string out = " Did you mean '";
  out.append(std::string_view(*best));
  out += "'?";
  return out;
}

}  // namespace

std::u32string lower_case_chars(std::string_view text) {
  // Declared outside the branch because text is made to view it. Inside, it would be destroyed
  // before the loop reads from that view.
  std::string repaired;
  if (!is_valid_utf8(text)) {
    repaired = lossy_utf8(text);
    text = repaired;
  }
  std::u32string out;
  // The byte count is enough room for the whole result: a code point takes at least one byte, and
  // U+0130, which yields two code points, takes two.
  out.reserve(text.size());
  // The loop header has no increment. next_code_point() moves pos past the character it returns.
  for (size_t pos = 0; pos < text.size();) append_lower(out, next_code_point(text, pos));
  return out;
}

std::string lower_case(std::string_view text) {
  std::string out;
  // Only an estimate, as the length in bytes can change: U+023A takes two bytes and its lower-case
  // form U+2C65 takes three.
  out.reserve(text.size());
  for (char32_t c : lower_case_chars(text)) append_utf8(out, c);
  return out;
}

// Takes time proportional to the product of the two lengths but memory only for two rows of b. For
// "ab" against "b" the rows are 0 1, then 1 1, then 2 1, so the result is 1.
size_t edit_distance(std::u32string_view a, std::u32string_view b) {
  // Two rows of the table: `prev` is row i - 1, `cur` row i.
  std::vector<size_t> prev(b.size() + 1), cur(b.size() + 1);
  // Row 0 turns an empty prefix of a into the first j characters of b, which takes j insertions.
  for (size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    // Column 0 is the reverse case: i characters of a against nothing take i deletions.
    cur[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t substitute = prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      // The three choices are deleting from a, inserting from b, and substituting, which is free
      // when the characters match.
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, substitute});
    }
    // The finished row becomes prev. The old one is reused as cur, and its stale values are
    // overwritten before they are read.
    std::swap(prev, cur);
  }
  // The last row is in prev after the swap. With an empty a the loop does not run and row 0 gives
  // the length of b.
  return prev[b.size()];
}

std::string closest_name(std::string_view text, std::span<const std::string> candidates) {
  return closest_name_of(text, candidates);
}

std::string closest_name(std::string_view text, std::span<const std::string_view> candidates) {
  return closest_name_of(text, candidates);
}

// The views returned refer to string literals, so they stay valid for the whole program. The
// switch has no default label, which lets compilers warn when a new tag has no name.
std::string_view value_type_name(ValueTag tag) {
  switch (tag) {
    case ValueTag::UniqueId:
    case ValueTag::Int64: return "integer";
    case ValueTag::Float64: return "float";
    case ValueTag::String: return "string";
    case ValueTag::Boolean: return "boolean";
    case ValueTag::DateTime: return "datetime";
    case ValueTag::Point: return "point";
    case ValueTag::Null: return "null";
    case ValueTag::NodeRef: return "noderef";
    case ValueTag::Duration: return "duration";
    case ValueTag::Node: return "node";
    case ValueTag::Relationship: return "relationship";
    case ValueTag::Path: return "path";
    case ValueTag::List: return "list";
    case ValueTag::Map: return "map";
  }
  return "null";
}

// Compares kinds and not values. An integer tag fits a float type, but a Float64 tag does not fit
// an integer type, even for a whole number.
bool schema_type_accepts(ValueTag tag, std::string_view declared) {
  switch (declared_kind(declared)) {
    case DeclaredKind::String: return tag == ValueTag::String;
    case DeclaredKind::Integer: return tag == ValueTag::UniqueId || tag == ValueTag::Int64;
    case DeclaredKind::Float:
      return tag == ValueTag::UniqueId || tag == ValueTag::Int64 || tag == ValueTag::Float64;
    case DeclaredKind::Boolean: return tag == ValueTag::Boolean;
    case DeclaredKind::DateTime: return tag == ValueTag::DateTime;
    case DeclaredKind::Point: return tag == ValueTag::Point;
    case DeclaredKind::Null: return tag == ValueTag::Null;
    // A schema naming a type outside the table does not restrict its property at all.
    case DeclaredKind::Other: return true;
  }
  return true;
}

// Applying it twice changes nothing more, since each canonical name is itself a known spelling of
// the same kind. "date" and "datetime" both become "datetime".
std::string normalize_schema_type(std::string_view declared) {
  switch (declared_kind(declared)) {
    case DeclaredKind::String: return "string";
    case DeclaredKind::Integer: return "integer";
    case DeclaredKind::Float: return "float";
    case DeclaredKind::Boolean: return "boolean";
    case DeclaredKind::DateTime: return "datetime";
    case DeclaredKind::Point: return "point";
    case DeclaredKind::Null:
    case DeclaredKind::Other: break;
  }
  // Returns the caller's text and not the lowered copy that was used for matching.
  return std::string(declared);
}

std::string title_text(const Value& title) {
  if (const std::string* s = title.if_string()) return *s;
  return title.debug_text();
}

NodeLabel node_title_and_type(const DirGraph& graph, uint32_t node) {
  const NodeData* n = graph.node_weight(node);
  // A missing node gets a printable label, so a report can be built without checking the index
  // first.
  if (!n) return NodeLabel{"Unknown", "Unknown"};
  // title_view() falls back to the column store's row when the record's own
  // title is Null.
  return NodeLabel{graph.interner.resolve(n->node_type), title_text(n->title_view().get())};
}

}  // namespace ombrix
