// COMMENT_MARKER_SEARCHER: the process-wide searcher over the eight comment
// markers, built once on first use and read without locks afterwards. The
// annotation scan asks it whether a file holds any marker at all before it
// walks the syntax tree for comments, so a file without one costs a single
// linear scan.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

namespace re2 {
class RE2;
}

namespace ombrix::code_tree {

// The markers, in pattern-id order.
inline constexpr std::array<std::string_view, 8> kCommentMarkers{
    "TODO", "FIXME", "HACK", "SAFETY", "XXX", "BUG", "NOTE", "WARNING"};

class CommentMarkerSearcher {
 public:
  CommentMarkerSearcher();
  ~CommentMarkerSearcher();
  // True when `text` contains one of the markers, ASCII letters matched
  // without regard to case ("todo" counts; other letters are not folded).
  bool contains_any(std::string_view text) const;
  // Hands the byte range [begin, end) of every occurrence of a marker in
  // `text` (matched as contains_any does), overlapping ones too, to
  // `on_marker`, left to right. False, having handed over nothing, when the
  // searcher failed to build.
  bool for_each_marker(std::string_view text, const std::function<void(size_t, size_t)>& on_marker) const;

 private:
  std::unique_ptr<re2::RE2> any_;
};

const CommentMarkerSearcher& COMMENT_MARKER_SEARCHER();

}  // namespace ombrix::code_tree
