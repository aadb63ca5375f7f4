/*
 * Checks how errors are worded and how they travel through calls that return a Result or Status. A
 * table pairs error values with the kind and the full text they must report, so a change to a
 * template shows up as a string mismatch. Three small helpers then chain fallible steps through
 * the propagation macros, and the last test reads the resulting message to tell which step failed.
 */
#include <gtest/gtest.h>

#include "graph/error.h"

namespace ombrix {
namespace {

using namespace graph_error;

struct MessageCase {
  GraphError error;
  GraphErrorKind kind;
  const char* message;
};

TEST(GraphError, MessagesFollowTheirTemplates) {
  const std::vector<MessageCase> cases = {
      {CypherSyntax{3, 7, "unexpected token"}, GraphErrorKind::CypherSyntax,
       "Cypher syntax error at line 3, col 7: unexpected token"},
      {CypherSyntax{3, std::nullopt, "unexpected token"}, GraphErrorKind::CypherSyntax,
       "Cypher syntax error: unexpected token"},
      {CypherTimeout{1500, 1000, std::nullopt}, GraphErrorKind::CypherTimeout,
       "Cypher query exceeded timeout: elapsed 1500ms, limit 1000ms"},
      {CypherExecution{std::pair<uint64_t, uint64_t>{2, 5}, "boom"}, GraphErrorKind::CypherExecution,
       "Cypher execution error at line 2, col 5: boom"},
      {CypherExecution{std::nullopt, "boom"}, GraphErrorKind::CypherExecution,
       "Cypher execution error: boom"},
      {CypherTypeMismatch{"addition", "Number", "String"}, GraphErrorKind::CypherTypeMismatch,
       "Cypher type mismatch in addition: expected Number, found String"},
      {Schema{"unknown property"}, GraphErrorKind::Schema, "Schema error: unknown property"},
      {Validation{"Missing required field 'x' on A node 'n'"}, GraphErrorKind::Validation,
       "Validation error: Missing required field 'x' on A node 'n'"},
      {Expr{"bad"}, GraphErrorKind::Expr, "Expression error: bad"},
      {NodeNotFound{"Person", "42"}, GraphErrorKind::NodeNotFound,
       "Node not found: Person with id \"42\""},
      {NodeNotFound{"Person", "a\"b\\c\td\n\x01"}, GraphErrorKind::NodeNotFound,
       "Node not found: Person with id \"a\\\"b\\\\c\\td\\n\\u{1}\""},
      {ConnectionNotFound{"KNOWS"}, GraphErrorKind::ConnectionNotFound,
       "Connection type not found: KNOWS"},
      {PropertyNotFound{"age", "Person"}, GraphErrorKind::PropertyNotFound,
       "Property 'age' not found on Person"},
      {FileNotFound{"/tmp/x.obq"}, GraphErrorKind::FileNotFound, "File not found: /tmp/x.obq"},
      {FileNotFound{"/tmp/\xff.obq"}, GraphErrorKind::FileNotFound,
       "File not found: /tmp/\xEF\xBF\xBD.obq"},
      {FileFormat{"", "bad header"}, GraphErrorKind::FileFormat, "File format error (): bad header"},
      {FileIo{IoError::from_errno(2)}, GraphErrorKind::FileIo,
       "File I/O error: No such file or directory (os error 2)"},
      {FileIo{IoError::custom("unexpected end of file")}, GraphErrorKind::FileIo,
       "File I/O error: unexpected end of file"},
      {InvalidArgument{"k", "positive integer", "-1"}, GraphErrorKind::InvalidArgument,
       "Invalid argument 'k': expected positive integer, found -1"},
      {InvalidArgumentMsg{"bad mode"}, GraphErrorKind::InvalidArgumentMsg, "Invalid argument: bad mode"},
      {MissingArgument{"path"}, GraphErrorKind::MissingArgument, "Missing required argument: path"},
      {Internal{"dir_graph::vacuum", "slot map out of sync"}, GraphErrorKind::Internal,
       "Internal error at dir_graph::vacuum: slot map out of sync"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind) << c.message;
    EXPECT_EQ(c.error.message(), c.message);
  }
}

// Fails for odd input and puts the refused number in the message, which lets a caller's test see
// at which step the chain stopped. A negative odd number is refused too, as its remainder is -1
// and not 0.
Result<int> half(int x) {
  if (x % 2) return unexpected(GraphError::invalid("odd: " + std::to_string(x)));
  return x / 2;
}

// Each macro either binds the value or returns the error from this function at once. For 8 the
// steps give 4 and then 2; for 6 the first gives 3 and the second fails on it.
Result<int> quarter(int x) {
  OB_ASSIGN_OR_RETURN(int h, half(x));
  OB_ASSIGN_OR_RETURN(int q, half(h));
  return q;
}

// Covers the macro that drops the value and passes on just the error, with a return type that
// differs from that of half.
Status check_even(int x) {
  OB_TRY(half(x));
  return {};
}

TEST(Result, PropagatesTheFirstError) {
  EXPECT_EQ(*quarter(8), 2);
  auto r = quarter(6);
  ASSERT_FALSE(r);
  // The message names 3 and not 6, which shows that the error came from the second step and
  // arrived unchanged.
  EXPECT_EQ(r.error().message(), "Invalid argument: odd: 3");
  EXPECT_TRUE(check_even(4));
  EXPECT_EQ(check_even(5).error().message(), "Invalid argument: odd: 5");
}

}  // namespace
}  // namespace ombrix
