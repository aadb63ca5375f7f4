/*
 * Turns the engine's error values into text. An I/O error keeps its number and its description
 * apart until the message is asked for. A graph error passes its variant to a visitor with one
 * lambda per alternative, and the file errors call on the I/O error or on the text helpers for
 * their part.
 */
#include "graph/error.h"

#include <cstring>

namespace ombrix {

// The text is copied at once, because the buffer behind strerror may be overwritten by a later
// call.
IoError IoError::from_errno(int err) {
  return IoError{err, std::strerror(err)};
}

std::string IoError::message() const {
  if (os_errno == 0) return text;
  return text + " (os error " + std::to_string(os_errno) + ")";
}

namespace {

// Inherits the call operator of each lambda given, so that overload resolution picks the one for
// the alternative held.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

}  // namespace

std::string GraphError::message() const {
  using namespace graph_error;
  using std::to_string;
  // An alternative without a lambda does not compile, and std::visit needs the same return type
  // from them all, here std::string.
  return std::visit(
      Overloaded{
          [](const CypherSyntax& e) {
            // Both parts must be known; a line without a column falls back to the short form.
            if (e.line && e.col)
              return "Cypher syntax error at line " + to_string(*e.line) + ", col " +
                     to_string(*e.col) + ": " + e.message;
            return "Cypher syntax error: " + e.message;
          },
          [](const CypherTimeout& e) {
            if (e.text) return *e.text;
            return "Cypher query exceeded timeout: elapsed " + to_string(e.elapsed_ms) +
                   "ms, limit " + to_string(e.limit_ms) + "ms";
          },
          [](const CypherExecution& e) {
            if (e.position)
              return "Cypher execution error at line " + to_string(e.position->first) +
                     ", col " + to_string(e.position->second) + ": " + e.message;
            return "Cypher execution error: " + e.message;
          },
          [](const CypherTypeMismatch& e) {
            return "Cypher type mismatch in " + e.context + ": expected " + e.expected +
                   ", found " + e.found;
          },
          [](const Schema& e) { return "Schema error: " + e.message; },
          [](const Validation& e) { return "Validation error: " + e.message; },
          [](const Expr& e) { return "Expression error: " + e.message; },
          [](const NodeNotFound& e) {
            return "Node not found: " + e.node_type + " with id " + debug_quote(e.id);
          },
          [](const ConnectionNotFound& e) {
            return "Connection type not found: " + e.connection_type;
          },
          [](const PropertyNotFound& e) {
            return "Property '" + e.prop + "' not found on " + e.on;
          },
          [](const FileNotFound& e) { return "File not found: " + lossy_utf8(e.path); },
          [](const FileFormat& e) {
            // The path holds raw bytes, so it goes through lossy_utf8 before it joins the message.
            return "File format error (" + lossy_utf8(e.path) + "): " + e.message;
          },
          [](const FileIo& e) { return "File I/O error: " + e.error.message(); },
          [](const InvalidArgument& e) {
            return "Invalid argument '" + e.name + "': expected " + e.expected + ", found " +
                   e.found;
          },
          [](const InvalidArgumentMsg& e) { return "Invalid argument: " + e.message; },
          [](const MissingArgument& e) { return "Missing required argument: " + e.name; },
          [](const Internal& e) {
            return "Internal error at " + e.location + ": " + e.message;
          },
      },
      v_);
}

}  // namespace ombrix
