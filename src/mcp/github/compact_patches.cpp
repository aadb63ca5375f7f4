/*
 * Shortens the patches and inline review comments of a record, saving the full text as numbered
 * elements when an elements object is given. A patch is registered once: its file then carries a
 * patch_id, and later passes reuse that id instead of storing the text again. Review comments are
 * replaced by small preview objects, which a later pass recognises by their missing body and
 * shortens further. The passes can therefore run repeatedly on one item with ever stricter limits.
 */
#include "mcp/github/compact_patches.h"

#include "mcp/github/elements.h"
#include "mcp/github/records.h"
#include "mcp/github/text_lines.h"

namespace ombrix::mcp::github {

namespace {

// The file records of the item that are objects.
template <class Fn>
void for_each_file(Json& item, Fn fn) {
  // Missing or oddly typed parts are skipped without an error, so the passes accept any record
  // shape. The callback may change a file's fields while the array itself keeps its length.
  if (!item.is_object()) return;
  auto files = item.find("files");
  if (files == item.end() || !files->is_array()) return;
  for (Json& f : *files) {
    if (f.is_object()) fn(f);
  }
}

// The non-empty string `patch` of a file, or nullptr.
const std::string* patch_text(const Json& file) {
  const Json* p = member(file, "patch");
  return p && p->is_string() && !p->get_ref<const std::string&>().empty() ? &p->get_ref<const std::string&>()
                                                                           : nullptr;
}

// The first `max_lines` lines of `text` and, when that is still long, its
// first `max_chars` characters, with "..." when anything was left out.
std::string preview_text(std::string_view text, size_t max_lines, size_t max_chars) {
  std::string_view shown = text;
  bool more_lines = false;
  size_t start = 0;
  for (size_t k = 0;; ++k) {
    if (k == max_lines) {
      // Here start is just past the newline that ends the last kept line, and the 1 drops that
      // newline. For "a\nb\nc" and two lines, start is 4 and "a\nb" is kept.
      shown = text.substr(0, start == 0 ? 0 : start - 1);
      more_lines = true;
      break;
    }
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  // The character limit applies to what the line limit left, and the dots are added once even when
  // both limits cut.
  if (shown.size() > max_chars) return std::string(shown.substr(0, first_chars(shown, max_chars))) + "...";
  if (more_lines) return std::string(shown) + "...";
  return std::string(text);
}

}  // namespace

std::optional<std::string> register_patch(const Json& file, std::string_view patch, uint64_t lines,
                                          Json* elements) {
  // An id from an earlier pass wins, even without an elements object, so no second element is made
  // for the same file.
  if (const Json* id = member(file, "patch_id"); id && id->is_string()) return id->get<std::string>();
  if (!elements) return std::nullopt;
  std::string id = "patch_" + std::to_string(next_element_number(*elements));
  (*elements)[id] = Json{{"type", "patch"},
                         {"filename", text_of(file, "filename")},
                         {"additions", count_of(file, "additions")},
                         {"deletions", count_of(file, "deletions")},
                         {"total_lines", lines},
                         {"content", std::string(patch)}};
  return id;
}

std::string patch_preview(std::string_view patch, uint64_t lines, uint64_t preview) {
  std::string out;
  size_t at = 0;
  // Allowing at to equal the size lets a patch that ends in a newline contribute an empty last
  // line.
  for (uint64_t k = 0; k < preview && at <= patch.size(); ++k) {
    size_t nl = patch.find('\n', at);
    if (k) out += '\n';
    out.append(patch.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at));
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  // The count comes from the caller's line total: 100 lines with a preview of 20 report 80 more,
  // and a preview longer than the patch reports 0.
  return out + "\n\n... [" + std::to_string(lines > preview ? lines - preview : 0) + " more lines]";
}

void collapse_patches(Json& item, uint64_t threshold, uint64_t preview, Json* elements) {
  for_each_file(item, [&](Json& f) {
    const std::string* patch = patch_text(f);
    if (!patch) return;
    const uint64_t lines = line_count(*patch);
    if (lines <= threshold) return;
    // Copied because the erase below frees the string that patch points to, and the preview is
    // built after it.
    std::string text = *patch;
    std::optional<std::string> id = register_patch(f, text, lines, elements);
    f.erase("patch");
    f["patch_preview"] = patch_preview(text, lines, preview);
    if (id) f["patch_id"] = *id;
  });
}

void remove_patches(Json& item, Json* elements) {
  for_each_file(item, [&](Json& f) {
    if (const std::string* patch = patch_text(f)) {
      if (auto id = register_patch(f, *patch, line_count(*patch), elements)) f["patch_id"] = *id;
    }
    f.erase("patch");
    // Previews left by earlier tiers go as well, so the patch_id is the file's remaining link to
    // its patch text.
    f.erase("patch_preview");
  });
}

void compact_files(Json& item, Json* elements) {
  for_each_file(item, [&](Json& f) {
    if (f.contains("patch_id")) return;
    if (const std::string* patch = patch_text(f)) {
      // Unlike the collapsing passes, this one leaves the patch inline and only adds the id.
      if (auto id = register_patch(f, *patch, line_count(*patch), elements)) f["patch_id"] = *id;
    }
  });
}

void compact_review_comments(Json& item, size_t max_lines, size_t max_chars, Json* elements) {
  if (!item.is_object()) return;
  auto reviews = item.find("reviews");
  if (reviews == item.end() || !reviews->is_array()) return;
  for (Json& review : *reviews) {
    if (!review.is_object()) continue;
    auto comments = review.find("inline_comments");
    if (comments == review.end() || !comments->is_array()) continue;
    const std::string reviewer = text_of(review, "author");
    Json previews = Json::array();
    for (Json& c : *comments) {
      const Json* line = member(c, "line");
      // A preview made by an earlier pass has no body: its full text is the
      // element it names (when there were elements), so only the preview
      // gets shorter and the link is kept.
      if (const Json* prev = member(c, "preview"); prev && prev->is_string() && !member(c, "body")) {
        // The copy keeps every other field, including any _element_id, so the link to the full
        // text survives a second shortening.
        Json p = c;
        p["preview"] = preview_text(text_of(c, "preview"), max_lines, max_chars);
        previews.push_back(std::move(p));
        continue;
      }
      const std::string body = text_of(c, "body");
      const std::string path = text_of(c, "path");
      const Json* replies = member(c, "replies");
      Json p = {{"path", path},
                {"line", line ? *line : Json(nullptr)},
                {"preview", preview_text(body, max_lines, max_chars)},
                {"replies", replies && replies->is_array() ? replies->size() : 0}};
      if (elements) {
        std::string id = "review_" + std::to_string(next_element_number(*elements));
        (*elements)[id] = Json{{"type", "review_comment"},
                               {"author", reviewer},
                               {"path", path},
                               {"line", line ? *line : Json(nullptr)},
                               {"total_lines", line_count(body)},
                               {"content", body},
                               {"replies", replies ? *replies : Json(nullptr)}};
        p["_element_id"] = id;
      }
      previews.push_back(std::move(p));
    }
    *comments = std::move(previews);
  }
}

}  // namespace ombrix::mcp::github
