// The text functions. Texts are cut by Unicode scalar values, never bytes;
// case mapping is the full Unicode mapping (ß upper-cases to SS) and white
// space is the Unicode White_Space property, both from ICU.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "graph/core/value_operations.h"
#include "graph/languages/cypher/executor/helpers.h"
#include "graph/languages/cypher/executor/scalar_functions.h"
#include "unicode/locid.h"
#include "unicode/uchar.h"
#include "unicode/unistr.h"
#include "unicode/utf8.h"

namespace ombrix::cypher {

namespace {

using Args = std::vector<Expression>;

// Byte offsets of every character start, plus the end offset.
std::vector<size_t> char_offsets(std::string_view s) {
  std::vector<size_t> out;
  out.reserve(s.size() + 1);
  int32_t i = 0;
  // U8_NEXT works on int32_t indexes, hence the narrowed size; the text has to be shorter than 2
  // GiB.
  const int32_t n = static_cast<int32_t>(s.size());
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  while (i < n) {
    out.push_back(static_cast<size_t>(i));
    UChar32 c;
    // The macro moves i past one whole character. An ill-formed sequence also moves it by at least
    // one byte, so the loop ends and such a sequence counts as one character. For "aß" (3 bytes)
    // the offsets are 0, 1, 3.
    U8_NEXT(p, i, n, c);
    (void)c;
  }
  out.push_back(s.size());
  return out;
}

// Code points with their byte ranges.
struct CharSpan {
  // Negative where the bytes are ill-formed UTF-8, so test the sign before handing it to a
  // character property function.
  UChar32 cp;
  size_t begin, end;
};
std::vector<CharSpan> decode(std::string_view s) {
  std::vector<CharSpan> out;
  out.reserve(s.size());
  int32_t i = 0;
  const int32_t n = static_cast<int32_t>(s.size());
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  while (i < n) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    // Each span begins where the last one ended, so together the spans cover every byte of the
    // text, ill-formed ones included.
    out.push_back(CharSpan{c, static_cast<size_t>(start), static_cast<size_t>(i)});
  }
  return out;
}

// The sign check keeps the negative code point that decode() gives for ill-formed bytes out of the
// ICU lookup.
bool is_white(UChar32 c) { return c >= 0 && u_isUWhiteSpace(c); }

std::string map_case(std::string_view utf8, bool upper) {
  // ASCII text maps byte by byte: the root locale maps every ASCII letter
  // to its ASCII partner and nothing else in that range.
  if (std::all_of(utf8.begin(), utf8.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string out(utf8);
    for (char& c : out) {
      if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  // Other text goes through UTF-16 and back. The byte length may change, and ill-formed sequences
  // come back as U+FFFD. The root locale keeps the result independent of the machine's language
  // settings.
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
  if (upper) u.toUpper(icu::Locale::getRoot());
  else u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

// Cuts at every occurrence of `sep`, left to right, without overlap; an empty
// separator matches at every character boundary (so the ends give empty
// pieces too).
std::vector<std::string_view> cut(std::string_view text, std::string_view sep) {
  // The pieces are views into `text`, so the caller must keep that string alive while it uses
  // them.
  std::vector<std::string_view> pieces;
  if (sep.empty()) {
    // "ab" gives "", "a", "b", "", so replace() with an empty search and "-" yields "-a-b-". Empty
    // text gives two empty pieces.
    auto offs = char_offsets(text);
    pieces.push_back(text.substr(0, 0));
    for (size_t i = 0; i + 1 < offs.size(); ++i) pieces.push_back(text.substr(offs[i], offs[i + 1] - offs[i]));
    pieces.push_back(text.substr(text.size(), 0));
    return pieces;
  }
  size_t pos = 0;
  while (true) {
    size_t hit = text.find(sep, pos);
    if (hit == std::string_view::npos) {
      // The rest is pushed even when it is empty, so there is always one piece more than there are
      // hits: "a,b," cut at "," gives "a", "b", "".
      pieces.push_back(text.substr(pos));
      return pieces;
    }
    pieces.push_back(text.substr(pos, hit - pos));
    pos = hit + sep.size();
  }
}

// One call of one text function on one row. It keeps only references and a view, so it must not
// outlive the arguments of call_text_function(). Arguments are evaluated on demand, which lets a
// method return before it touches the later ones. The methods answer a wrong argument count with
// an error and, for the most part, a value of the wrong type with Null.
class TextCall {
 public:
  TextCall(const CypherExecutor& ex, std::string_view name, const Args& args, const BindingRow& row)
      : ex_(ex), name_(name), args_(args), row_(row) {}

  ExecResult<Value> eval(size_t i) const {
    // This is the only count check for toString and the case mappings, which have none of their
    // own and ignore extra arguments.
    if (i >= args_.size()) return unexpected(std::string(name_) + "() requires an argument");
    return ex_.evaluate_expression(args_[i], row_);
  }
  // The argument through to_string_value.
  ExecResult<Value> text(size_t i) const {
    OB_ASSIGN_OR_RETURN(Value v, eval(i));
    return to_string_value(v);
  }
  ExecResult<Value> count_error(const char* msg) const { return unexpected(std::string(msg)); }

  ExecResult<Value> run() const;

 private:
  ExecResult<Value> left_right(bool left) const;
  ExecResult<Value> substring() const;
  ExecResult<Value> trim(bool start, bool end, const char* msg) const;
  ExecResult<Value> replace() const;
  ExecResult<Value> split() const;
  ExecResult<Value> reverse() const;
  ExecResult<Value> case_map(bool upper) const;
  ExecResult<Value> normalize() const;
  ExecResult<Value> jaccard() const;
  ExecResult<Value> edit_distance() const;
  ExecResult<Value> ngrams() const;
  ExecResult<Value> any_of(bool prefix) const;

  const CypherExecutor& ex_;
  std::string_view name_;
  const Args& args_;
  const BindingRow& row_;
};

ExecResult<Value> TextCall::left_right(bool left) const {
  if (args_.size() != 2)
    return count_error(left ? "left() requires 2 arguments: string, length" : "right() requires 2 arguments: string, length");
  OB_ASSIGN_OR_RETURN(Value t, text(0));
  OB_ASSIGN_OR_RETURN(Value n, eval(1));
  if (!n.is(ValueTag::Int64) || !t.is(ValueTag::String)) return Value();
  const std::string& s = t.as_string();
  int64_t k = n.as_int64();
  // A negative length returns the whole text, as does one past the end. The second test also keeps
  // k inside the offset table.
  if (k < 0) return t;
  auto offs = char_offsets(s);
  size_t chars = offs.size() - 1;
  if (static_cast<uint64_t>(k) >= chars) return t;
  // For "aßc" the offsets are 0, 1, 3, 4. With k = 2, left takes the bytes before offset 3, "aß",
  // and right starts at offsets[3 - 2] = 1, "ßc".
  if (left) return Value::string(s.substr(0, offs[static_cast<size_t>(k)]));
  return Value::string(s.substr(offs[chars - static_cast<size_t>(k)]));
}

ExecResult<Value> TextCall::substring() const {
  if (args_.size() != 2 && args_.size() != 3)
    return count_error("substring() requires 2-3 arguments: string, start [, length]");
  OB_ASSIGN_OR_RETURN(Value t, text(0));
  OB_ASSIGN_OR_RETURN(Value st, eval(1));
  if (!st.is(ValueTag::Int64) || !t.is(ValueTag::String)) return Value();
  const std::string& s = t.as_string();
  auto offs = char_offsets(s);
  size_t chars = offs.size() - 1;
  uint64_t start = st.as_int64() < 0 ? 0 : static_cast<uint64_t>(st.as_int64());
  // Returning here means the length argument is not evaluated, so a start past the end gives ""
  // even where the length would have led to Null.
  if (start >= chars) return Value::string("");
  size_t end = chars;
  if (args_.size() == 3) {
    OB_ASSIGN_OR_RETURN(Value len, eval(2));
    if (!len.is(ValueTag::Int64)) return Value();
    uint64_t l = len.as_int64() < 0 ? 0 : static_cast<uint64_t>(len.as_int64());
    // The length is capped at the character count before the addition, so a huge length cannot
    // overflow the sum. For "hello", start 1 and length 3, end is min(5, 1 + 3) = 4 and the result
    // is "ell".
    end = static_cast<size_t>(std::min<uint64_t>(chars, start + std::min<uint64_t>(l, chars)));
  }
  return Value::string(s.substr(offs[start], offs[end] - offs[start]));
}

ExecResult<Value> TextCall::trim(bool start, bool end, const char* msg) const {
  if (args_.size() != 1) return count_error(msg);
  OB_ASSIGN_OR_RETURN(Value t, text(0));
  if (!t.is(ValueTag::String)) return Value();
  // unicode_trim() returns a view into t, so the text is copied before t goes away.
  return Value::string(std::string(unicode_trim(t.as_string(), start, end)));
}

ExecResult<Value> TextCall::replace() const {
  if (args_.size() != 3) return count_error("replace() requires 3 arguments: string, search, replacement");
  OB_ASSIGN_OR_RETURN(Value t, text(0));
  OB_ASSIGN_OR_RETURN(Value search, eval(1));
  OB_ASSIGN_OR_RETURN(Value repl, eval(2));
  if (!t.is(ValueTag::String) || !search.is(ValueTag::String) || !repl.is(ValueTag::String)) return Value();
  // The pieces are joined with the replacement between them, so inserted text is never searched
  // again. "banana" with "an" replaced by "x" is cut into "b", "", "a" and becomes "bxxa".
  auto pieces = cut(t.as_string(), search.as_string());
  std::string out;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i) out += repl.as_string();
    out += pieces[i];
  }
  return Value::string(std::move(out));
}

ExecResult<Value> TextCall::split() const {
  if (args_.size() != 2) return count_error("split() requires 2 arguments: string, delimiter");
  OB_ASSIGN_OR_RETURN(Value t, text(0));
  OB_ASSIGN_OR_RETURN(Value d, eval(1));
  if (!t.is(ValueTag::String) || !d.is(ValueTag::String)) return Value();
  ValueList out;
  for (std::string_view piece : cut(t.as_string(), d.as_string())) out.push_back(Value::string(std::string(piece)));
  return Value::list(std::move(out));
}

ExecResult<Value> TextCall::reverse() const {
  if (args_.size() != 1) return count_error("reverse() requires 1 argument: string");
  OB_ASSIGN_OR_RETURN(Value v, eval(0));
  // Lists are handled before the conversion to text, which would otherwise reverse their printed
  // form instead of their items.
  if (v.is(ValueTag::List)) {
    // The items are taken, not copied, unless another value shares them.
    ValueList items = std::move(v.as_list());
    std::reverse(items.begin(), items.end());
    return Value::list(std::move(items));
  }
  const Value t = to_string_value(v);
  if (!t.is(ValueTag::String)) return Value();
  const std::string& s = t.as_string();
  auto chars = decode(s);
  std::string out;
  out.reserve(s.size());
  // Whole byte ranges are copied, last one first, so the bytes inside a multi-byte character keep
  // their order.
  for (auto it = chars.rbegin(); it != chars.rend(); ++it) out.append(s, it->begin, it->end - it->begin);
  return Value::string(std::move(out));
}

ExecResult<Value> TextCall::case_map(bool upper) const {
  // Uses eval() and not text(): a number is not converted but gives Null. text_case_verdict()
  // relies on the same rule when it drops rows whose value is no String, so the two must change
  // together.
  OB_ASSIGN_OR_RETURN(Value v, eval(0));
  if (!v.is(ValueTag::String)) return Value();
  return Value::string(map_case(v.as_string(), upper));
}

ExecResult<Value> TextCall::normalize() const {
  if (args_.size() != 1) return count_error("text_normalize() requires 1 argument");
  OB_ASSIGN_OR_RETURN(Value t, text(0));
  if (!t.is(ValueTag::String)) return Value();
  const std::string& s = t.as_string();
  std::string out;
  // Starting as true drops leading white space, and the flag then folds each run into one space.
  bool last_space = true;
  for (const CharSpan& c : decode(s)) {
    if (c.cp < 0) continue;
    int8_t cat = u_charType(c.cp);
    // Letters alone would lose digits and signs such as "²", so the three number categories are
    // accepted as well.
    bool numeric = cat == U_DECIMAL_DIGIT_NUMBER || cat == U_LETTER_NUMBER || cat == U_OTHER_NUMBER;
    if (u_isUAlphabetic(c.cp) || numeric) {
      // Other characters are dropped without touching last_space: "Foo-Bar  baz!" becomes "foobar
      // baz", and "a - b" becomes "a b". Each character is mapped by itself, so rules that depend
      // on its neighbours, such as the Greek final sigma, do not apply.
      out += map_case(std::string_view(s).substr(c.begin, c.end - c.begin), false);
      last_space = false;
    } else if (is_white(c.cp)) {
      if (!last_space) out += ' ';
      last_space = true;
    }
  }
  // At most one space can be left at the end, after trailing white space; the trim removes it.
  return Value::string(std::string(unicode_trim(out, true, true)));
}

ExecResult<Value> TextCall::jaccard() const {
  if (args_.size() != 2 && args_.size() != 3)
    return count_error("text_jaccard() requires 2-3 arguments: (a, b [, separator])");
  OB_ASSIGN_OR_RETURN(Value a, text(0));
  OB_ASSIGN_OR_RETURN(Value b, text(1));
  std::optional<std::string> sep;
  if (args_.size() == 3) {
    OB_ASSIGN_OR_RETURN(Value s, eval(2));
    // Checked before the texts are, so a separator that is no String is an error even when one of
    // the texts is Null.
    if (!s.is(ValueTag::String)) return unexpected(std::string("text_jaccard(): separator must be a string"));
    sep = s.as_string();
  }
  if (!a.is(ValueTag::String) || !b.is(ValueTag::String)) return Value();
  auto tokens = [&](const std::string& s) {
    absl::flat_hash_set<std::string> out;
    if (sep) {
      // Empty pieces count as tokens here, unlike in the white space branch: "a,,b" at "," gives
      // "a", "" and "b".
      for (auto p : cut(s, *sep)) out.emplace(p);
      return out;
    }
    std::string cur;
    for (const CharSpan& c : decode(s)) {
      if (is_white(c.cp)) {
        if (!cur.empty()) out.insert(std::move(cur));
        // A moved-from string has an unspecified content, so it is cleared before the next token
        // is collected.
        cur.clear();
      } else {
        cur.append(s, c.begin, c.end - c.begin);
      }
    }
    if (!cur.empty()) out.insert(std::move(cur));
    return out;
  };
  auto ta = tokens(a.as_string());
  auto tb = tokens(b.as_string());
  // Two texts without tokens count as equal, which also avoids dividing 0 by 0. This happens only
  // without a separator, since cut() returns at least one piece.
  if (ta.empty() && tb.empty()) return Value::float64(1.0);
  size_t inter = 0;
  for (const auto& t : ta) inter += tb.contains(t);
  // Shared tokens are in both sizes, so they are subtracted once. "a b b" and "b c" give sets of 2
  // and 2 with 1 shared: 1 / 3.
  size_t uni = ta.size() + tb.size() - inter;
  return Value::float64(static_cast<double>(inter) / static_cast<double>(uni));
}

ExecResult<Value> TextCall::edit_distance() const {
  if (args_.size() != 2) return count_error("text_edit_distance() requires 2 arguments");
  OB_ASSIGN_OR_RETURN(Value a, text(0));
  OB_ASSIGN_OR_RETURN(Value b, text(1));
  if (!a.is(ValueTag::String) || !b.is(ValueTag::String)) return Value();
  return Value::int64(static_cast<int64_t>(levenshtein_distance(a.as_string(), b.as_string())));
}

ExecResult<Value> TextCall::ngrams() const {
  if (args_.size() != 2) return count_error("text_ngrams() requires 2 arguments: (string, n)");
  OB_ASSIGN_OR_RETURN(Value t, text(0));
  OB_ASSIGN_OR_RETURN(Value n, eval(1));
  if (!t.is(ValueTag::String) || !n.is(ValueTag::Int64)) return Value();
  int64_t k = n.as_int64();
  // Comes after the type check, so a Null text with n = 0 gives Null and not this error.
  if (k == 0) return unexpected(std::string("text_ngrams(): n must be \u2265 1"));
  const std::string& s = t.as_string();
  auto offs = char_offsets(s);
  size_t chars = offs.size() - 1;
  ValueList out;
  // A negative n, or one larger than the text, gives an empty list. Past this point kk lies
  // between 1 and chars.
  if (k < 0 || static_cast<uint64_t>(k) > chars) return Value::list(std::move(out));
  size_t kk = static_cast<size_t>(k);
  // The bound keeps offs[i + kk] at or before the end offset. "abcd" with n = 2 gives "ab", "bc",
  // "cd".
  for (size_t i = 0; i + kk <= chars; ++i) out.push_back(Value::string(s.substr(offs[i], offs[i + kk] - offs[i])));
  return Value::list(std::move(out));
}

ExecResult<Value> TextCall::any_of(bool prefix) const {
  if (args_.empty())
    return count_error(prefix ? "text_starts_with_any() requires at least 1 argument"
                              : "text_contains_any() requires at least 1 argument");
  OB_ASSIGN_OR_RETURN(Value t, text(0));
  if (!t.is(ValueTag::String)) return Value();
  std::string_view s = t.as_string();
  // An empty candidate matches every text, in both modes.
  auto matches = [&](const std::string& c) { return prefix ? s.starts_with(c) : s.find(c) != std::string_view::npos; };
  if (args_.size() == 1) return Value::boolean(false);
  if (args_.size() == 2) {
    OB_ASSIGN_OR_RETURN(Value c, eval(1));
    ValueList items;
    if (c.is(ValueTag::String)) {
      const std::string& cs = c.as_string();
      // A sole candidate in brackets is read as a list and its items are tried one by one. With
      // two or more candidates the loop below takes such a text literally.
      if (!cs.empty() && cs.front() == '[' && cs.back() == ']') items = value_as_list(c);
      else return Value::boolean(matches(cs));
    } else if (c.is(ValueTag::List)) {
      items = std::move(c.as_list());
    } else {
      return Value::boolean(false);
    }
    for (const Value& item : items)
      if (item.is(ValueTag::String) && matches(item.as_string())) return Value::boolean(true);
    return Value::boolean(false);
  }
  // Stops at the first match, so later candidates are not evaluated. Candidates that are no String
  // are passed over.
  for (size_t i = 1; i < args_.size(); ++i) {
    OB_ASSIGN_OR_RETURN(Value c, eval(i));
    if (c.is(ValueTag::String) && matches(c.as_string())) return Value::boolean(true);
  }
  return Value::boolean(false);
}

ExecResult<Value> TextCall::run() const {
  // Names are compared exactly, so they must arrive in lower case. Each name here also stands in
  // is_text_function(); a new function needs an entry in both, or it ends in the error at the
  // bottom or goes unrecognised there.
  std::string_view n = name_;
  if (n == "left") return left_right(true);
  if (n == "right") return left_right(false);
  if (n == "substring") return substring();
  if (n == "trim" || n == "btrim") return trim(true, true, "trim() requires 1 argument: string");
  if (n == "ltrim") return trim(true, false, "ltrim() requires 1 argument: string");
  if (n == "rtrim") return trim(false, true, "rtrim() requires 1 argument: string");
  if (n == "replace") return replace();
  if (n == "split") return split();
  if (n == "reverse") return reverse();
  if (n == "toupper" || n == "touppercase") return case_map(true);
  if (n == "tolower" || n == "tolowercase") return case_map(false);
  if (n == "tostring") {
    OB_ASSIGN_OR_RETURN(Value v, eval(0));
    // Null in, Null out, as for every other function: a missing property
    // must not turn into the word "null" when it is stored.
    if (v.is_null()) return Value::null();
    return Value::string(value_to_string(v));
  }
  if (n == "text_normalize") return normalize();
  if (n == "text_jaccard") return jaccard();
  if (n == "text_edit_distance") return edit_distance();
  if (n == "text_ngrams") return ngrams();
  if (n == "text_contains_any") return any_of(false);
  if (n == "text_starts_with_any") return any_of(true);
  return unexpected("Unknown function: " + std::string(n));
}

}  // namespace

bool is_text_function(std::string_view n) {
  // Built once, on the first call. The views point at string literals, which live as long as the
  // program.
  static const absl::flat_hash_set<std::string_view> names{
      "left", "right", "substring", "trim", "btrim", "ltrim", "rtrim", "replace", "split", "reverse", "toupper",
      "touppercase", "tolower", "tolowercase", "tostring", "text_normalize", "text_jaccard", "text_edit_distance",
      "text_ngrams", "text_contains_any", "text_starts_with_any"};
  return names.contains(n);
}

ExecResult<Value> call_text_function(const CypherExecutor& ex, std::string_view name, const Args& args,
                                     const BindingRow& row) {
  return TextCall(ex, name, args, row).run();
}

// text_case_verdict() maps through these two, so the WHERE fast path and the toUpper and toLower
// calls share map_case().
std::string unicode_upper(std::string_view utf8) { return map_case(utf8, true); }
std::string unicode_lower(std::string_view utf8) { return map_case(utf8, false); }

// The last offset is the end of the text and not a character, hence the minus one; empty text
// gives 0.
size_t unicode_length(std::string_view utf8) { return char_offsets(utf8).size() - 1; }

// The result is a view into s and lives only as long as the string behind it. For "  ab " with
// both ends trimmed, b stops at 2 and e at 4, which leaves the bytes 2 to 4, "ab".
std::string_view unicode_trim(std::string_view s, bool start, bool end) {
  auto chars = decode(s);
  size_t b = 0, e = chars.size();
  if (start) while (b < e && is_white(chars[b].cp)) ++b;
  if (end) while (e > b && is_white(chars[e - 1].cp)) --e;
  // Empty or all-white text ends here; without this, chars[e - 1] could index before the first
  // span.
  if (b == e) return s.substr(0, 0);
  return s.substr(chars[b].begin, chars[e - 1].end - chars[b].begin);
}

}  // namespace ombrix::cypher
