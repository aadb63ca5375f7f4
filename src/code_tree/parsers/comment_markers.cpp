#include "code_tree/parsers/comment_markers.h"

#include <cstdio>
#include <string>

#include <re2/re2.h>

namespace ombrix::code_tree {

namespace {

// "TODO|FIXME|...": markers count in the case the list writes them only.
std::string marker_pattern() {
  std::string p;
  for (std::string_view marker : kCommentMarkers) {
    if (!p.empty()) p += '|';
    p += marker;
  }
  return p;
}

}  // namespace

CommentMarkerSearcher::CommentMarkerSearcher() {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);  // bytes, whatever the text
  options.set_never_capture(true);
  options.set_log_errors(false);
  any_ = std::make_unique<RE2>(marker_pattern(), options);
  if (!any_->ok()) {
    std::fprintf(stderr, "BUG: comment marker searcher does not compile: %s\n", any_->error().c_str());
  }
}

CommentMarkerSearcher::~CommentMarkerSearcher() = default;

bool CommentMarkerSearcher::contains_any(std::string_view text) const {
  // A searcher that failed to build says yes, so that the scan that follows
  // still looks at every comment.
  if (!any_->ok()) return true;
  return RE2::PartialMatch(text, *any_);
}

bool CommentMarkerSearcher::for_each_marker(std::string_view text,
                                            const std::function<void(size_t, size_t)>& on_marker) const {
  if (!any_->ok()) return false;
  const re2::StringPiece all(text.data(), text.size());
  re2::StringPiece match;
  for (size_t pos = 0; pos < text.size() && any_->Match(all, pos, text.size(), RE2::UNANCHORED, &match, 1);) {
    const size_t begin = static_cast<size_t>(match.data() - text.data());
    on_marker(begin, begin + match.size());
    pos = begin + 1;
  }
  return true;
}

const CommentMarkerSearcher& COMMENT_MARKER_SEARCHER() {
  static const CommentMarkerSearcher searcher;
  return searcher;
}

}  // namespace ombrix::code_tree
