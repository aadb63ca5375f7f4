/*
 * Turns a tree of values into JSON text by recursion, in an indented and a dense layout that share
 * one scalar writer. Each entry point starts an empty string and passes it down by reference, so
 * nested calls append to the same buffer. The indented layout takes object members as the tree
 * holds them, while the dense one visits them through a sorted list of indexes and leaves the tree
 * untouched.
 */
#include "graph/io/json_writer.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

#include "common/text.h"

namespace ombrix::json {

namespace {

// Containers append nothing here: both callers handle them and return first, so those two cases
// only complete the switch.
void write_scalar(std::string& out, const Value& v) {
  switch (v.kind) {
    case Kind::Null: out += "null"; break;
    case Kind::Bool: out += v.boolean ? "true" : "false"; break;
    case Kind::Int: out += std::to_string(v.int_value); break;
    case Kind::UInt: out += std::to_string(v.uint_value); break;
    // The digits come from `float_value`, not from the spelling kept in `text`, so a number that
    // was read can be written differently.
    case Kind::Float:
      if (std::isfinite(v.float_value)) {
        out += format_float_json(v.float_value);
      } else {
        out += "null";
      }
      break;
    case Kind::String: append_json_string(out, v.text); break;
    case Kind::Array:
    case Kind::Object: break;
  }
}

void indent(std::string& out, size_t depth) { out.append(2 * depth, ' '); }

// The first line gets no indentation here because the caller has already written it, or the key;
// `depth` places only the lines after it. An array of 1 and 2 at depth 0 gives "[", "  1,", "  2"
// and "]" on four lines.
void pretty(std::string& out, const Value& v, size_t depth) {
  if (v.kind == Kind::Array) {
    if (v.items.empty()) {
      out += "[]";
      return;
    }
    out += "[\n";
    for (size_t i = 0; i < v.items.size(); ++i) {
      indent(out, depth + 1);
      pretty(out, v.items[i], depth + 1);
      out += i + 1 < v.items.size() ? ",\n" : "\n";
    }
    indent(out, depth);
    out += ']';
    return;
  }
  if (v.kind == Kind::Object) {
    if (v.members.empty()) {
      out += "{}";
      return;
    }
    out += "{\n";
    for (size_t i = 0; i < v.members.size(); ++i) {
      indent(out, depth + 1);
      append_json_string(out, v.members[i].key);
      out += ": ";
      pretty(out, v.members[i].value, depth + 1);
      out += i + 1 < v.members.size() ? ",\n" : "\n";
    }
    indent(out, depth);
    out += '}';
    return;
  }
  write_scalar(out, v);
}

void compact(std::string& out, const Value& v) {
  if (v.kind == Kind::Array) {
    out += '[';
    for (size_t i = 0; i < v.items.size(); ++i) {
      if (i) out += ',';
      compact(out, v.items[i]);
    }
    out += ']';
    return;
  }
  if (v.kind == Kind::Object) {
    // Sorting indexes avoids copying subtrees and works on a const tree. The sort is stable, so
    // repeated keys are all written, in tree order: keys b, a, b give the order 1, 0, 2.
    std::vector<size_t> order(v.members.size());
    std::iota(order.begin(), order.end(), size_t{0});
    // std::string compares bytes as unsigned char: ascending byte order.
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return v.members[a].key < v.members[b].key; });
    out += '{';
    for (size_t i = 0; i < order.size(); ++i) {
      if (i) out += ',';
      const Member& m = v.members[order[i]];
      append_json_string(out, m.key);
      out += ':';
      compact(out, m.value);
    }
    out += '}';
    return;
  }
  write_scalar(out, v);
}

}  // namespace

std::string write_pretty(const Value& v) {
  std::string out;
  pretty(out, v, 0);
  return out;
}

std::string write_compact(const Value& v) {
  std::string out;
  compact(out, v);
  return out;
}

}  // namespace ombrix::json
