/*
 * Turns a path, an optional line range and an optional pattern into one reply text. read_source
 * resolves the path under the roots, loads the whole file, splits it into views and narrows them
 * to a half-open index range. Without a pattern that range is printed as it stands; with one, the
 * matching lines are gathered into numbered windows. Either way, output that carries lines goes
 * through the same truncation, and a failure comes back as an error text in place of the result.
 */
#include "mcp/server/read_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>

#include "common/text.h"
#include "mcp/server/agent_regex.h"
#include "mcp/server/file_text.h"
#include "mcp/server/source_roots.h"

namespace ombrix::mcp {

namespace {

// The whole regular file as UTF-8 text, or the failure's text.
Expected<std::string, std::string> read_text(const ContainedPath& where) {
  // Non-blocking, so opening a FIFO returns at once; it is refused below.
  OpenResult opened = open_beneath(where, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!opened.fd.valid()) return unexpected(errno_text(opened.error));
  std::string out;
  if (const int err = read_regular_file(opened.fd.get(), out)) {
    return unexpected(err == kNotRegularFile ? std::string("not a regular file") : errno_text(err));
  }
  if (!is_valid_utf8(out)) return unexpected(std::string("stream did not contain valid UTF-8"));
  return out;
}

// The views point into `text`, which must outlive them. A final newline adds no empty line:
// "a\n\nb\n" gives "a", "" and "b", and an empty text gives no lines.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    const bool last = nl == std::string_view::npos;
    if (last) nl = text.size();
    std::string_view line = text.substr(pos, nl - pos);
    // A '\r' goes only when a '\n' follows it; at the end of an unterminated last line it is kept
    // as content.
    if (!last && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    pos = nl + 1;
  }
  return lines;
}

std::string right_aligned(uint64_t n) {
  std::string digits = std::to_string(n);
  if (digits.size() < 6) digits.insert(0, 6 - digits.size(), ' ');
  return digits;
}

}  // namespace

// The note is appended after the cut, so the result can be longer than the limit. A match count of
// 0 leaves the total out of the note.
void truncate_to_max_chars(std::string& text, std::optional<uint64_t> max_chars, uint64_t match_count) {
  if (!max_chars || text.size() <= *max_chars) return;
  // text[cut] is in range because the text is longer than the limit. Stepping back over
  // continuation bytes keeps a character whole: a limit of 1 on the two bytes of "é" moves the cut
  // to 0.
  size_t cut = static_cast<size_t>(*max_chars);
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  text += "\n\n[... truncated at " + std::to_string(*max_chars) + " chars";
  if (match_count != 0) text += " \u2014 " + std::to_string(match_count) + " matches total";
  text += ']';
}

std::string read_source(const std::string& file_path, const std::vector<std::string>& roots,
                        const ReadSourceOptions& o) {
  const std::optional<ContainedPath> where = resolve_source_file(file_path, roots);
  if (!where) return "Error: file not found or access denied: " + file_path;
  auto text = read_text(*where);
  if (!text) return "Error reading file: " + text.error();
  const std::vector<std::string_view> lines = split_lines(*text);
  const uint64_t count = lines.size();
  const bool bounded = o.start_line || o.end_line;
  uint64_t start = 1, end = count;
  if (bounded) {
    start = o.start_line && *o.start_line > 1 ? *o.start_line : 1;
    end = o.end_line ? std::min(*o.end_line, count) : count;
  }
  // Selected lines, as indexes [first, last) into `lines`.
  const uint64_t first = start - 1;
  const uint64_t last = end >= start ? end : first;

  if (!o.grep) {
    std::string out = file_path;
    if (bounded) {
      out += "  (lines " + std::to_string(start) + "-" + std::to_string(end) + " of " + std::to_string(count) + ")\n";
    } else {
      out += "  (" + std::to_string(count) + " lines)\n";
    }
    for (uint64_t i = first; i < last; ++i) {
      if (i > first) out += '\n';
      out += lines[i];
    }
    truncate_to_max_chars(out, o.max_chars, 0);
    return out;
  }

  auto re = compile_agent_regex(*o.grep);
  if (!re) return "Error: invalid grep pattern: " + re.error();
  std::vector<uint64_t> matches;  // indexes into `lines`
  for (uint64_t i = first; i < last; ++i) {
    if (RE2::PartialMatch(lines[i], **re)) matches.push_back(i);
  }
  const uint64_t total = matches.size();
  // A max_matches of 0 shows no windows, so the reply is the header line alone.
  const uint64_t shown = o.max_matches ? std::min(*o.max_matches, total) : total;
  const uint64_t width = o.grep_context.value_or(2);
  std::vector<std::string> body;
  uint64_t win_from = 0, win_to = 0;  // the open window, inclusive indexes
  bool open = false;
  auto flush = [&] {
    if (!open) return;
    if (!body.empty()) body.emplace_back("--");
    for (uint64_t i = win_from; i <= win_to; ++i) {
      std::string line = right_aligned(i + 1);
      line += ": ";
      line += lines[i];
      body.push_back(std::move(line));
    }
    open = false;
  };
  for (uint64_t k = 0; k < shown; ++k) {
    const uint64_t m = matches[k];
    // The width is clamped before the arithmetic, so a huge grep_context can neither wrap below
    // zero nor overflow. Context also stays inside the selected range.
    const uint64_t from = m - std::min(width, m - first);
    const uint64_t to = std::min(m + std::min(width, last - 1 - m), last - 1);
    // Touching windows merge as well as overlapping ones. With width 2, matches at indexes 5 and
    // 10 give 3-7 and 8-12, printed as one block; 5 and 11 leave index 8 out, so "--" separates
    // them.
    if (open && from <= win_to + 1) {
      win_to = std::max(win_to, to);
    } else {
      flush();
      win_from = from;
      win_to = to;
      open = true;
    }
  }
  flush();
  std::string out = file_path + "  (";
  if (shown < total) {
    out += "showing " + std::to_string(shown) + " of " + std::to_string(total) + " matches";
  } else {
    out += std::to_string(total) + " matches";
  }
  out += " in " + std::to_string(count) + " lines)";
  if (body.empty()) return out;
  for (const std::string& line : body) {
    out += '\n';
    out += line;
  }
  // The note gets the full total, not the number of matches shown.
  truncate_to_max_chars(out, o.max_chars, total);
  return out;
}

}  // namespace ombrix::mcp
