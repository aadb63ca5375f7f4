/*
 * Parses JSON text into a tree of values that remember where they stood, then turns such values
 * into plain C++ types or into error messages ending in a line and column. The nlohmann SAX parser
 * reports values without positions, so the iterator it reads through writes the index of the last
 * byte taken into the tree builder, and the builder's callbacks derive each position from it. A
 * callback that fails stores its message in the builder and returns false, which ends the parse.
 * The readers at the end work on the finished tree and take their error positions from it, so they
 * need neither the text nor the parser.
 */
#include "graph/io/json_reader.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>

#include "common/text.h"

namespace ombrix::json {

// ---- Value builders -----------------------------------------------------------

Value Value::from_bool(bool b) {
  Value v;
  v.kind = Kind::Bool;
  v.boolean = b;
  return v;
}

Value Value::from_int(int64_t i) {
  Value v;
  v.kind = Kind::Int;
  v.int_value = i;
  return v;
}

Value Value::from_uint(uint64_t u) {
  Value v;
  v.kind = Kind::UInt;
  v.uint_value = u;
  return v;
}

// JSON has no spelling for NaN or infinity, so those become a null value instead of a Float.
Value Value::from_float(double f) {
  if (!std::isfinite(f)) return Value{};
  Value v;
  v.kind = Kind::Float;
  v.float_value = f;
  return v;
}

Value Value::from_string(std::string s) {
  Value v;
  v.kind = Kind::String;
  v.text = std::move(s);
  return v;
}

Value Value::array() {
  Value v;
  v.kind = Kind::Array;
  return v;
}

Value Value::object() {
  Value v;
  v.kind = Kind::Object;
  return v;
}

// The returned reference points into the vector and holds only until the next push on the same
// value, which may reallocate. The same goes for add.
Value& Value::push(Value v) {
  items.push_back(std::move(v));
  return items.back();
}

// Does not look for an existing member with this key, so duplicates are kept in order. The key
// gets a default position because there is no source text behind it.
Value& Value::add(std::string key, Value v) {
  members.push_back(Member{std::move(key), Position{}, std::move(v)});
  return members.back().value;
}

// Searches from the back, so of several members with the same key the last one wins. Returns null
// when the key is absent.
const Value* Value::find(std::string_view key) const {
  for (auto it = members.rbegin(); it != members.rend(); ++it)
    if (it->key == key) return &it->value;
  return nullptr;
}

// ---- parsing --------------------------------------------------------------------

namespace {

// Hands the text to the JSON library one byte at a time and remembers the
// index of the last byte it took, which tells the tree builder where the
// library stands when it reports a value.
class TrackingIter {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  TrackingIter(const char* p, const char* base, size_t* last_read)
      : p_(p), base_(base), last_read_(last_read) {}
  // The index is recorded on reading a byte, not on advancing, so it names the last byte actually
  // taken. Copies of the iterator share the one counter through the pointer, so it does not matter
  // which copy the library reads from.
  reference operator*() const {
    *last_read_ = static_cast<size_t>(p_ - base_);
    return *p_;
  }
  TrackingIter& operator++() {
    ++p_;
    return *this;
  }
  TrackingIter operator++(int) {
    TrackingIter old = *this;
    ++p_;
    return old;
  }
  bool operator==(const TrackingIter& o) const { return p_ == o.p_; }
  bool operator!=(const TrackingIter& o) const { return p_ != o.p_; }

 private:
  const char* p_;
  const char* base_;
  size_t* last_read_;
};

// Turns byte offsets into line and column. Offsets asked for mostly grow, so
// the scan resumes where it stopped.
class LineCounter {
 public:
  explicit LineCounter(std::string_view text) : text_(text) {}

  // The position after reading the bytes [0, end).
  Position after(size_t end) {
    // An offset past the end counts as the end of the text.
    if (end > text_.size()) end = text_.size();
    // The scan only runs forward, so an offset behind it starts again from the first byte. Rising
    // offsets cost one pass over the text in total; falling ones cost a rescan each.
    if (end < scanned_) {
      scanned_ = 0;
      line_ = 1;
      line_start_ = 0;
    }
    for (; scanned_ < end; ++scanned_) {
      if (text_[scanned_] == '\n') {
        ++line_;
        line_start_ = scanned_ + 1;
      }
    }
    return Position{line_, static_cast<uint64_t>(end - line_start_)};
  }

 private:
  std::string_view text_;
  size_t scanned_ = 0;
  uint64_t line_ = 1;
  size_t line_start_ = 0;
};

bool is_number_char(char c) {
  return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
}

bool is_separator(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',' || c == ':'; }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Callbacks arrive in document order. Each one that reports a token moves token_end_ past it,
// because the search for the next token's first byte starts there.
class TreeBuilder final : public nlohmann::json_sax<nlohmann::json> {
 public:
  TreeBuilder(std::string_view text, ParseOptions options) : text_(text), lines_(text), options_(options) {}

  Value root;
  std::string error;
  // The maximum value means that no byte has been read yet; read_end turns it into offset 0.
  size_t last_read = std::numeric_limits<size_t>::max();

  bool null() override { return put_scalar(Value{}, false); }
  bool boolean(bool b) override { return put_scalar(Value::from_bool(b), false); }
  bool number_integer(number_integer_t i) override { return put_scalar(Value::from_int(i), true); }
  bool number_unsigned(number_unsigned_t u) override { return put_scalar(Value::from_uint(u), true); }
  // Filled in by hand rather than through from_float so that text keeps the number as it was
  // written: 1.50 gives the value 1.5 and the text "1.50".
  bool number_float(number_float_t f, const string_t& s) override {
    Value v;
    v.kind = Kind::Float;
    v.float_value = f;
    v.text = s;
    return put_scalar(std::move(v), true);
  }
  bool string(string_t& s) override { return put_scalar(Value::from_string(std::move(s)), false); }
  bool binary(binary_t&) override {
    error = at("unexpected binary value", after_last_read());
    return false;
  }
  bool start_object(std::size_t) override { return open(Value::object()); }
  bool start_array(std::size_t) override { return open(Value::array()); }
  // The key waits here until its value is reported. One slot is enough for nested objects: in
  // {"a":{"b":1}} the key a moves into its member when the inner object opens, before b arrives.
  bool key(string_t& k) override {
    pending_key_ = std::move(k);
    token_end_ = read_end();
    pending_key_end_ = lines_.after(token_end_);
    return true;
  }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool parse_error(std::size_t byte, const std::string&, const nlohmann::detail::exception& ex) override {
    // The library's text is "[json.exception.parse_error.101] parse error at
    // line 1, column 2: <what went wrong>"; keep what went wrong and add the
    // position in our own form.
    std::string_view what = ex.what();
    if (!what.empty() && what.front() == '[') {
      if (size_t close = what.find("] "); close != std::string_view::npos) what.remove_prefix(close + 2);
    }
    // Only messages that begin this way carry the library's own position. Others, such as a number
    // overflow, are kept whole after the bracketed tag.
    if (what.starts_with("parse error")) {
      if (size_t colon = what.find(": "); colon != std::string_view::npos) what.remove_prefix(colon + 2);
    }
    // name_trailing looks at the text and the open containers to find a more exact message; when
    // it finds none, the library's wording is used.
    if (options_.name_trailing && name_trailing(what)) return false;
    error = at(what, lines_.after(byte));
    return false;
  }

 private:
  size_t read_end() const { return last_read == std::numeric_limits<size_t>::max() ? 0 : last_read + 1; }
  Position after_last_read() { return lines_.after(read_end()); }
  // A number is reported after the library has looked at the byte behind it
  // (unless the text ended there).
  size_t number_end() const {
    size_t end = read_end();
    if (end > 0 && !is_number_char(text_[end - 1])) --end;
    return end;
  }
  // The byte at which the token just reported begins: the first byte after
  // the previous token that is neither white space nor a separator.
  size_t token_begin() const {
    // Relies on token_end_ still marking the previous token, so it must be called before
    // token_end_ is moved.
    size_t i = token_end_;
    while (i < text_.size() && is_separator(text_[i])) ++i;
    return i;
  }
  size_t skip_space(size_t i) const {
    while (i < text_.size() && is_space(text_[i])) ++i;
    return i;
  }

  // Text after the whole value, a comma right before a closing bracket, or
  // the end of the text where more was needed.
  bool name_trailing(std::string_view what) {
    // These checks match the library's wording, so a change in that wording would quietly turn
    // them off and let the general message through.
    if (what.find("unexpected end of input") != std::string_view::npos) {
      // Where a value was due, that wins over the kind of container: "[1," ends while parsing a
      // value, "[1" while parsing a list. With no open container and no value due there is no
      // message here, and the checks below go on.
      const char* msg = what.find("expected '[', '{', or a literal") != std::string_view::npos ? "EOF while parsing a value"
                        : stack_.empty()                                                   ? nullptr
                        : stack_.back()->is_array() ? "EOF while parsing a list"
                                                    : "EOF while parsing an object";
      if (msg) {
        error = at(msg, lines_.after(text_.size()));
        return true;
      }
    }
    if (stack_.empty() && have_root_ && what.find("expected end of input") != std::string_view::npos) {
      // For "{} x" the root ends at offset 2 and the first byte after the space is at 3, so the
      // error is at column 4, counting the offending byte itself.
      const size_t i = skip_space(token_end_);
      if (i < text_.size()) {
        error = at("trailing characters", lines_.after(i + 1));
        return true;
      }
    }
    if (!stack_.empty()) {
      // For "[1,]" the last token ends at offset 2, where the comma stands, and the bracket
      // follows at 3, so the error is at column 4.
      size_t i = skip_space(token_end_);
      if (i < text_.size() && text_[i] == ',') {
        i = skip_space(i + 1);
        if (i < text_.size() && (text_[i] == '}' || text_[i] == ']')) {
          error = at("trailing comma", lines_.after(i + 1));
          return true;
        }
      }
    }
    return false;
  }

  bool put_scalar(Value v, bool number) {
    // Must come before token_end_ changes. In "[12,3]" the library has read the comma when it
    // reports 12: the token begins at offset 1 and number_end steps back from 4 to 3, giving start
    // column 2 and last column 3. The search for the 3 then skips the comma and gives start column
    // 5.
    v.start = lines_.after(token_begin() + 1);
    token_end_ = number ? number_end() : read_end();
    v.first = lines_.after(token_end_);
    v.last = v.first;
    return put(std::move(v)) != nullptr;
  }

  bool open(Value v) {
    token_end_ = read_end();
    const Position pos = lines_.after(token_end_);
    // Checked before the container is placed, so at most kMaxDepth containers are ever open and a
    // rejected one never enters the tree.
    if (stack_.size() >= kMaxDepth) {
      error = at("recursion limit exceeded", pos);
      return false;
    }
    // Both positions are just after the opening bracket; last is filled in by close once the
    // closing bracket has been read.
    v.first = pos;
    v.start = pos;
    Value* placed = put(std::move(v));
    stack_.push_back(placed);
    return true;
  }

  bool close() {
    token_end_ = read_end();
    stack_.back()->last = lines_.after(token_end_);
    stack_.pop_back();
    return true;
  }

  // Values are appended only to the innermost open container, so pointers to
  // the open containers above it stay valid.
  Value* put(Value v) {
    // Only the outermost value arrives with an empty stack. The stack then points at root inside
    // this builder, so the builder must stay in place while parsing.
    if (stack_.empty()) {
      root = std::move(v);
      have_root_ = true;
      return &root;
    }
    Value* parent = stack_.back();
    if (parent->kind == Kind::Object) {
      parent->members.push_back(Member{std::move(pending_key_), pending_key_end_, std::move(v)});
      return &parent->members.back().value;
    }
    parent->items.push_back(std::move(v));
    return &parent->items.back();
  }

  std::string_view text_;
  LineCounter lines_;
  ParseOptions options_;
  // The open containers, outermost first. The pointers are not owned; they lead into the tree
  // under root.
  std::vector<Value*> stack_;
  std::string pending_key_;
  Position pending_key_end_;
  size_t token_end_ = 0;  // byte offset just after the last token reported
  bool have_root_ = false;
};

// Returns the first container, parents before children, whose level reaches max_depth, counting
// the outermost value as level 1. With a limit of 3, "[[[]]]" yields the innermost array. Scalars
// never count, and the recursion itself goes no deeper than the limit.
const Value* first_too_deep(const Value& v, size_t depth, size_t max_depth) {
  if (!v.is_array() && !v.is_object()) return nullptr;
  if (depth >= max_depth) return &v;
  for (const Value& item : v.items)
    if (const Value* deep = first_too_deep(item, depth + 1, max_depth)) return deep;
  for (const Member& m : v.members)
    if (const Value* deep = first_too_deep(m.value, depth + 1, max_depth)) return deep;
  return nullptr;
}

}  // namespace

ReadResult<void> check_depth(const Value& v, size_t max_depth) {
  if (const Value* deep = first_too_deep(v, 1, max_depth)) return unexpected(at("recursion limit exceeded", deep->first));
  return {};
}

ReadResult<Value> parse(std::string_view text, ParseOptions options) {
  TreeBuilder builder(text, options);
  const char* base = text.data();
  // Both iterators write into the builder's counter, so the builder has to outlive the parse call.
  TrackingIter first(base, base, &builder.last_read);
  TrackingIter last(base + text.size(), base, &builder.last_read);
  const bool ok = nlohmann::json::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json,
                                            /*strict=*/true, /*ignore_comments=*/false);
  if (!ok) return unexpected(builder.error.empty() ? at("invalid JSON", Position{}) : std::move(builder.error));
  // The library takes a NUL byte for the end of the input, so a document
  // cut short by one would pass with whatever follows unread. No valid
  // document holds one (a NUL inside a string already fails above).
  if (const size_t nul = text.find('\0'); nul != std::string_view::npos) {
    const std::string_view read = text.substr(0, nul + 1);
    const size_t last_break = read.rfind('\n');
    const size_t line_start = last_break == std::string_view::npos ? 0 : last_break + 1;
    return unexpected(at("invalid character NUL",
                         Position{1 + static_cast<uint64_t>(std::count(read.begin(), read.end(), '\n')),
                                  read.size() - line_start}));
  }
  // Moving root out moves the vectors' storage along with it; the pointer stack is empty by now
  // because every container has been closed.
  return std::move(builder.root);
}

// ---- messages --------------------------------------------------------------------

std::string at(std::string_view message, Position pos) {
  std::string out(message);
  out += " at line ";
  out += std::to_string(pos.line);
  out += " column ";
  out += std::to_string(pos.column);
  return out;
}

std::string describe(const Value& v) {
  switch (v.kind) {
    case Kind::Null: return "null";
    case Kind::Bool: return v.boolean ? "boolean `true`" : "boolean `false`";
    case Kind::Int: return "integer `" + std::to_string(v.int_value) + "`";
    case Kind::UInt: return "integer `" + std::to_string(v.uint_value) + "`";
    case Kind::Float: return "floating point `" + format_float_debug(v.float_value) + "`";
    case Kind::String: return "string " + debug_quote(v.text);
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
  }
  return "value";
}

// Errors about a container point just after its opening bracket, those about a scalar just after
// its last byte.
Position stop_position(const Value& v) {
  return (v.kind == Kind::Array || v.kind == Kind::Object) ? v.first : v.last;
}

std::string invalid_type(const Value& found, std::string_view expected) {
  return invalid_type_at(found, expected, stop_position(found));
}

std::string invalid_type_at(const Value& found, std::string_view expected, Position pos) {
  std::string msg = "invalid type: " + describe(found) + ", expected ";
  msg += expected;
  return at(msg, pos);
}

std::string invalid_value(const Value& found, std::string_view expected) {
  std::string msg = "invalid value: " + describe(found) + ", expected ";
  msg += expected;
  return at(msg, stop_position(found));
}

std::string invalid_length(size_t found, std::string_view expected, Position pos) {
  std::string msg = "invalid length " + std::to_string(found) + ", expected ";
  msg += expected;
  return at(msg, pos);
}

std::string missing_field(std::string_view field, Position pos) {
  std::string msg = "missing field `";
  msg += field;
  msg += '`';
  return at(msg, pos);
}

std::string duplicate_field(std::string_view field, Position pos) {
  std::string msg = "duplicate field `";
  msg += field;
  msg += '`';
  return at(msg, pos);
}

namespace detail {

std::string record_expectation(const RecordShape& shape) {
  std::string out = "struct ";
  out += shape.name;
  out += " with ";
  out += std::to_string(shape.fields.size());
  out += " elements";
  return out;
}

std::string record_name(const RecordShape& shape) {
  std::string out = "struct ";
  out += shape.name;
  return out;
}

}  // namespace detail

// ---- readers of plain values ----------------------------------------------------

ReadResult<std::string> read_string(const Value& v) {
  if (!v.is_string()) return unexpected(invalid_type(v, "a string"));
  return v.text;
}

ReadResult<std::optional<std::string>> read_optional_string(const Value& v) {
  if (v.is_null()) return std::optional<std::string>{};
  if (!v.is_string()) return unexpected(invalid_type(v, "a string"));
  return std::optional<std::string>{v.text};
}

ReadResult<bool> read_bool(const Value& v) {
  if (v.kind != Kind::Bool) return unexpected(invalid_type(v, "a boolean"));
  return v.boolean;
}

// Integers come in two kinds, so both are accepted: the parser reports non-negative ones as
// unsigned, but from_int may hold one too. A negative integer is an invalid value, while a float
// is an invalid type even when it is whole, such as 1.0.
ReadResult<uint64_t> read_u64(const Value& v) {
  if (v.kind == Kind::UInt) return v.uint_value;
  if (v.kind == Kind::Int) {
    if (v.int_value >= 0) return static_cast<uint64_t>(v.int_value);
    return unexpected(invalid_value(v, "u64"));
  }
  return unexpected(invalid_type(v, "u64"));
}

ReadResult<uint32_t> read_u32(const Value& v) {
  if (v.kind == Kind::UInt || v.kind == Kind::Int) {
    // The range is tested in the value's own kind before the cast, which would otherwise wrap:
    // 4294967296 would become 0.
    const bool fits = v.kind == Kind::UInt ? v.uint_value <= std::numeric_limits<uint32_t>::max()
                                           : (v.int_value >= 0 && v.int_value <= int64_t{0xFFFFFFFF});
    if (!fits) return unexpected(invalid_value(v, "u32"));
    return static_cast<uint32_t>(v.kind == Kind::UInt ? v.uint_value : static_cast<uint64_t>(v.int_value));
  }
  return unexpected(invalid_type(v, "u32"));
}

// Accepts integers as well; beyond 2^53 the conversion may round to the nearest double.
ReadResult<double> read_f64(const Value& v) {
  switch (v.kind) {
    case Kind::Float: return v.float_value;
    case Kind::UInt: return static_cast<double>(v.uint_value);
    case Kind::Int: return static_cast<double>(v.int_value);
    default: return unexpected(invalid_type(v, "f64"));
  }
}

ReadResult<std::vector<std::string>> read_string_list(const Value& v) {
  return read_list<std::string>(v, read_string);
}

// Repeated strings collapse into one entry without an error. The first item that is not a string
// ends the read.
ReadResult<absl::flat_hash_set<std::string>> read_string_set(const Value& v) {
  if (!v.is_array()) return unexpected(invalid_type(v, "a sequence"));
  absl::flat_hash_set<std::string> out;
  out.reserve(v.items.size());
  for (const Value& item : v.items) {
    if (!item.is_string()) return unexpected(invalid_type(item, "a string"));
    out.insert(item.text);
  }
  return out;
}

ReadResult<absl::flat_hash_map<std::string, std::string>> read_string_map(const Value& v) {
  return read_map<std::string>(v, read_string);
}

// Elements are checked before the length, so the first fault in reading order is the one reported:
// ["a", 5, 6] fails on the type of 5, not on having three elements.
ReadResult<std::pair<std::string, std::string>> read_string_pair(const Value& v) {
  if (!v.is_array()) return unexpected(invalid_type(v, "a tuple of size 2"));
  std::pair<std::string, std::string> out;
  const size_t n = v.items.size();
  if (n > 0) {
    if (!v.items[0].is_string()) return unexpected(invalid_type(v.items[0], "a string"));
    out.first = v.items[0].text;
  }
  if (n > 1) {
    if (!v.items[1].is_string()) return unexpected(invalid_type(v.items[1], "a string"));
    out.second = v.items[1].text;
  }
  // Reported at the closing bracket, where the count is known. Items past the second are counted
  // but their types are not looked at.
  if (n != 2) return unexpected(invalid_length(n, "a tuple of size 2", v.last));
  return out;
}

}  // namespace ombrix::json
