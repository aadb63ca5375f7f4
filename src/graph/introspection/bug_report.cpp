/*
 * Turns a report into one Markdown entry and splices it into the report file. Filing takes the
 * lock first, reads the old content, composes the new content in memory and writes it back in a
 * single replacement, so a failure in an earlier step returns before the target is touched.
 * Cleaning happens per field while the entry is built, which leaves the entry's own fences and
 * headings unescaped.
 */
#include "graph/introspection/bug_report.h"

#include <chrono>
#include <filesystem>
#include <system_error>

#include "common/file_lock.h"
#include "common/fs.h"
#include "common/text.h"
#include "date/date.h"
#include "re2/re2.h"
#include "version.h"

namespace ombrix {

namespace {

constexpr size_t kMaxReportChars = 10000;
constexpr std::string_view kTitle = "# Ombrix Bug Reports\n\n";

// The pattern is compiled on the first call and reused. A letter or '!' must follow "<" or "</",
// so "a < b" and the arrow "<-[" stay, while "<b>", "</b>" and "<!-- x -->" go.
const RE2& html_tag_re() {
  static const RE2 re("</?[a-zA-Z!][^>]*>");
  return re;
}

const RE2& script_scheme_re() {
  static const RE2 re("(?i)javascript:");
  return re;
}

// The first `max` Unicode scalar values of valid UTF-8 text.
std::string_view first_chars(std::string_view text, size_t max) {
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character and are not counted, so the cut lands on a
    // lead byte. With max 2, "a\xC3\xA9b" is cut at byte 3, after the whole two-byte character.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars == max) return text.substr(0, i);
    ++chars;
  }
  return text;
}

// `text` without the matches of `re`; true when one was removed. The
// library's own replace is not used: it hands back a string allocated on
// its side of the allocator boundary.
bool remove_matches(std::string& text, const RE2& re) {
  std::string out;
  size_t pos = 0;
  bool removed = false;
  re2::StringPiece m;
  const re2::StringPiece whole(text.data(), text.size());
  while (pos <= text.size() && re.Match(whole, pos, text.size(), RE2::UNANCHORED, &m, 1)) {
    const size_t start = static_cast<size_t>(m.data() - text.data());
    // Copies the text between the previous match and this one. For "a<b>c" start is 1, "a" is
    // copied and pos becomes 4; the tail "c" is added after the loop.
    out.append(text, pos, start - pos);
    pos = start + m.size();
    removed = true;
    if (m.empty()) {  // cannot happen with these patterns; never loop forever
      if (pos < text.size()) out += text[pos];
      ++pos;
    }
  }
  if (!removed) return false;
  if (pos < text.size()) out.append(text, pos, std::string::npos);
  text = std::move(out);
  return true;
}

std::string escape_fences(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    // Near the end compare sees fewer than three bytes and cannot match. Of four backquotes in a
    // row, three are escaped and the fourth is copied plain.
    if (text.compare(i, 3, "```") == 0) {
      out += "\\`\\`\\`";
      i += 3;
    } else {
      out += text[i++];
    }
  }
  return out;
}

std::string utc_timestamp() {
  // Rounded down to whole seconds because %S would otherwise print a fraction.
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  return date::format("%Y-%m-%d %H:%M:%S UTC", now);
}

std::string entry_text(const BugReport& r) {
  return "---\n\n### Bug Report \xE2\x80\x94 " + utc_timestamp() + " | Ombrix v" + std::string(kVersion) +
         "\n\n**Query:**\n```cypher\n" + sanitize_report_text(r.query) + "\n```\n\n**Result:**\n```\n" +
         sanitize_report_text(r.result) + "\n```\n\n**Expected:**\n```\n" + sanitize_report_text(r.expected) +
         "\n```\n\n**Description:**\n" + sanitize_report_text(r.description) + "\n\n";
}

std::string compose(const std::string& old, const std::string& entry) {
  if (old.empty()) return std::string(kTitle) + entry;
  // The first blank line ends the title. "# T\n\nold" is split at 5, between title and "old";
  // without a blank line the old content is kept whole below a new title.
  const size_t blank = old.find("\n\n");
  if (blank == std::string::npos) return std::string(kTitle) + entry + old;
  return old.substr(0, blank + 2) + entry + old.substr(blank + 2);
}

}  // namespace

std::string sanitize_report_text(std::string_view text) {
  std::string out(first_chars(text, kMaxReportChars));
  // Removing a tag or a scheme can join the pieces around it into a new
  // one ("javajavascript:script:"), so both are removed until none is left.
  for (;;) {
    // Both removals run in each round, and the loop ends because a removal that counts shortens
    // the text.
    const bool tags = remove_matches(out, html_tag_re());
    const bool schemes = remove_matches(out, script_scheme_re());
    if (!tags && !schemes) break;
  }
  // Escaping comes last because removing a tag can join backquotes: "`<b>``" turns into three in a
  // row.
  return escape_fences(out);
}

Expected<void, std::string> file_bug_report(const std::string& path, const BugReport& report) {
  const std::filesystem::path target(path);
  std::filesystem::path lock_path = target;
  // The lock is on a separate file because filing puts a new file at the target path, and a lock
  // on the replaced file would not hold back a writer that opens the new one.
  lock_path += ".lock";
  Result<fs::UniqueFd> lock = fs::lock_file_exclusive(lock_path);
  if (!lock) return unexpected(fs::error_text(lock.error()));

  std::string old;
  std::error_code ec;
  if (std::filesystem::exists(target, ec)) {
    Result<std::string> read = fs::read_file(target);
    if (!read) return unexpected(fs::error_text(read.error()));
    if (!is_valid_utf8(*read))
      return unexpected("existing report file is not valid UTF-8 text; it was left unchanged");
    old = std::move(*read);
  } else if (ec) {
    // A missing file gives false with ec clear and counts as empty. An error here means the state
    // is unknown, so nothing is written.
    return unexpected(ec.message());
  }
  const std::string content = compose(old, entry_text(report));
  if (Status st = fs::write_file_atomic(target, content); !st) return unexpected(fs::error_text(st.error()));
  return {};
}

}  // namespace ombrix
