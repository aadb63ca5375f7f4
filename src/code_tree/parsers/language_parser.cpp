#include "code_tree/parsers/language_parser.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/partitioner.h>

#include "code_tree/parsers/dir_walk.h"
#include "code_tree/parsers/parser_pool.h"
#include "code_tree/parsers/shared.h"
#include "common/text.h"

namespace ombrix::code_tree {

namespace {

enum class ReadOutcome { Ok, Unreadable, TooLarge };

// Reads a whole file; a file over kMaxSourceBytes is not read at all.
ReadOutcome read_whole_file(const std::string& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ReadOutcome::Unreadable;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return ReadOutcome::Unreadable;
  }
  if (static_cast<uint64_t>(st.st_size) > kMaxSourceBytes) {
    ::close(fd);
    return ReadOutcome::TooLarge;
  }
  out.resize(static_cast<size_t>(st.st_size));
  size_t have = 0;
  for (;;) {
    if (have == out.size()) {
      // The file may have grown since fstat; read on, within the limit.
      if (out.size() > kMaxSourceBytes) {
        ::close(fd);
        return ReadOutcome::TooLarge;
      }
      out.resize(out.size() + 4096);
    }
    ssize_t n = ::read(fd, out.data() + have, out.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return ReadOutcome::Unreadable;
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  ::close(fd);
  out.resize(have);
  if (out.size() > kMaxSourceBytes) return ReadOutcome::TooLarge;
  return ReadOutcome::Ok;
}

// The components of a path, without empty and "." components; a leading '/'
// is a component of its own.
std::vector<std::string_view> path_components(std::string_view p) {
  std::vector<std::string_view> out;
  if (p.starts_with('/')) out.push_back("/");
  std::vector<std::string_view> rest = plain_components(p);
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

std::string with_forward_slashes(std::string_view p) {
  std::string s(p);
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  return s;
}

// The extension of a file name: the text after its last '.', none for ".."
// or a name whose only dot is its first character.
std::optional<std::string_view> file_extension(std::string_view name) {
  if (name == "..") return std::nullopt;
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

bool wanted(std::string_view name, std::span<const std::string_view> extensions) {
  std::optional<std::string_view> ext = file_extension(name);
  if (!ext) return false;
  for (std::string_view e : extensions) {
    if (e == *ext) return true;
  }
  return false;
}

void keep_if_wanted(std::string path, std::string_view name, std::span<const std::string_view> extensions,
                    std::vector<std::string>& out) {
  if (wanted(name, extensions) && is_valid_utf8(path)) out.push_back(std::move(path));
}

void walk(const std::string& dir, std::span<const std::string_view> extensions, std::vector<std::string>& out) {
  walk_directory(
      dir, [](std::string_view) { return true; },
      [&](std::string& path, std::string_view name) {
        keep_if_wanted(std::move(path), name, extensions, out);
        return false;
      });
}

}  // namespace

std::string relative_file_path(std::string_view path, std::string_view root) {
  std::vector<std::string_view> pc = path_components(path);
  std::vector<std::string_view> rc = path_components(root);
  bool under = rc.size() <= pc.size();
  for (size_t i = 0; under && i < rc.size(); ++i) under = pc[i] == rc[i];
  if (!under) return with_forward_slashes(path);
  std::string rel;
  for (size_t i = rc.size(); i < pc.size(); ++i) {
    if (!rel.empty() && rel.back() != '/') rel += '/';
    rel += pc[i];
  }
  return with_forward_slashes(rel);
}

std::string_view file_name_of(std::string_view file_path) {
  size_t slash = file_path.rfind('/');
  return slash == std::string_view::npos ? file_path : file_path.substr(slash + 1);
}

std::vector<std::string> source_files_under(std::string_view root, std::span<const std::string_view> extensions) {
  std::vector<std::string> out;
  std::string r(root);
  struct stat st {};
  // The root itself is followed when it is a link, like any path given.
  if (r.empty() || ::stat(r.c_str(), &st) != 0) return out;
  if (S_ISREG(st.st_mode)) {
    std::string_view name = file_name_of(r);
    keep_if_wanted(r, name, extensions, out);
  } else if (S_ISDIR(st.st_mode)) {
    walk(r, extensions, out);
  }
  return out;
}

ParseResult LanguageParser::parse_file(std::string_view path, std::string_view root,
                                       std::string_view module_root) const {
  SourceFile file;
  file.path = path;
  file.root = root;
  file.module_root = module_root;
  file.file_path = relative_file_path(path, root);
  file.module_path = module_root.empty() ? file.file_path : relative_file_path(path, module_root);
  file.filename = file_name_of(file.file_path);

  const char* skip = nullptr;
  switch (read_whole_file(std::string(path), file.text)) {
    case ReadOutcome::Unreadable: skip = "unreadable"; break;
    case ReadOutcome::TooLarge: skip = "too_large"; break;
    case ReadOutcome::Ok:
      // Text with a NUL byte is valid UTF-8 but not source: it is named
      // for what it is, apart from text in another encoding.
      if (!is_valid_utf8(file.text)) skip = "not_utf8";
      else if (file.text.find('\0') != std::string::npos) skip = "binary";
      break;
  }
  if (skip != nullptr) {
    ParseResult out;
    FileInfo info;
    info.path = file.file_path;
    info.filename = std::string(file.filename);
    info.language = std::string(language_name());
    info.skip_reason = skip;
    out.files.push_back(std::move(info));
    return out;
  }
  return parse_source(file);
}

ParseResult LanguageParser::parse_source(const SourceFile&) const { return {}; }

FileInfo LanguageParser::file_info(const SourceFile& file, std::string module, bool is_test) const {
  FileInfo info;
  info.path = file.file_path;
  info.filename = std::string(file.filename);
  info.module = std::move(module);
  info.language = std::string(language_name());
  info.loc = count_lines(file.text);
  info.is_test = is_test;
  return info;
}

bool LanguageParser::skipped_as_generated(const SourceFile& file, FileInfo& info, ParseResult& out) {
  std::optional<std::string_view> reason = skip_reason_for_source(file.text);
  if (!reason) return false;
  info.skip_reason = std::string(*reason);
  out.files.push_back(std::move(info));
  return true;
}

TsTree LanguageParser::parse_tree(Grammar grammar, std::string_view text, const TSRange* range) {
  TextResult<TsTree> tree = ts_parser_slot(grammar).parse(text, range);
  if (!tree) {
    // load_grammars ran before the work reached the pool, so this is a
    // broken invariant, not bad input.
    std::fprintf(stderr, "BUG: %s\n", tree.error().c_str());
    return TsTree();
  }
  return std::move(tree).value();
}

TextResult<void> LanguageParser::load_grammars() const {
  for (Grammar g : grammars()) OB_TRY(grammar_language(g));
  // The shared patterns are compiled here, before any file reaches the pool,
  // so that one that does not compile ends the parse with its name.
  return check_shared_patterns();
}

TextResult<ParseResult> LanguageParser::parse_files(std::span<const std::string> paths, std::string_view root,
                                                    std::string_view module_root) const {
  ParseResult out;
  // Each file's records are appended in path order while later files are
  // still being parsed; no partial result is ever copied.
  OB_TRY(parse_files_in_order(
      paths, root,
      [&](ParseResult& r) {
        out.merge(std::move(r));
        return true;
      },
      [](const std::function<void()>& block) { block(); }, module_root));
  return out;
}

namespace {

// One file's place in an ordered parse: written by the worker that parsed
// it, read by the calling thread once `ready` is set.
struct ParseSlot {
  ParseResult result;
  std::exception_ptr failure;
  std::atomic<bool> ready{false};

  void publish() {
    ready.store(true, std::memory_order_release);
    ready.notify_one();
  }
};

}  // namespace

TextResult<void> LanguageParser::parse_files_in_order(std::span<const std::string> paths, std::string_view root,
                                                      const TakeResult& take, const RunWait& wait,
                                                      std::string_view module_root) const {
  OB_TRY(load_grammars());
  if (paths.empty()) return {};
  const size_t n = paths.size();
  std::vector<ParseSlot> slots(n);
  // Files are taken one at a time in input order, so results become ready
  // close to the order the calling thread consumes them in.
  std::atomic<size_t> next{0};
  // Set by a failed parse or by the calling thread that stopped taking. A
  // worker checks it before taking a file, so every file before a failed one
  // was taken before the failure and still becomes ready.
  std::atomic<bool> stop{false};
  auto drain = [&] {
    for (size_t i; !stop.load() && (i = next.fetch_add(1)) < n;) {
      ParseSlot& slot = slots[i];
      try {
        slot.result = parse_file(paths[i], root, module_root);
      } catch (...) {
        slot.failure = std::current_exception();
        stop.store(true);
      }
      slot.publish();
    }
  };
  const int lanes = std::max(1, PARSER_POOL().threads());
  auto work = [&] {
    try {
      tbb::parallel_for(
          tbb::blocked_range<int>(0, lanes, 1), [&](const tbb::blocked_range<int>&) { drain(); },
          tbb::simple_partitioner());
    } catch (...) {
      // No lane runs any more: a file none of them finished fails the same
      // way, so the calling thread never waits for it.
      std::exception_ptr failure = std::current_exception();
      stop.store(true);
      for (ParseSlot& slot : slots) {
        if (slot.ready.load(std::memory_order_acquire)) continue;
        slot.failure = failure;
        slot.publish();
      }
    }
  };
  auto consume = [&] {
    for (size_t k = 0; k < n; ++k) {
      ParseSlot& slot = slots[k];
      if (!slot.ready.load(std::memory_order_acquire)) {
        wait([&] { slot.ready.wait(false, std::memory_order_acquire); });
      }
      if (slot.failure) {
        stop.store(true);
        std::rethrow_exception(slot.failure);
      }
      bool more = false;
      try {
        more = take(slot.result);
      } catch (...) {
        stop.store(true);
        throw;
      }
      // Its records are done with: free them now, not after the last file.
      slot.result = ParseResult();
      if (!more) {
        stop.store(true);
        return;
      }
    }
  };
  PARSER_POOL().run_beside(work, consume);
  return {};
}

TextResult<ParseResult> LanguageParser::parse_directory(std::string_view root, bool verbose) const {
  return parse_files(directory_files(root, verbose), root);
}

std::vector<std::string> LanguageParser::directory_files(std::string_view root, bool verbose) const {
  std::vector<std::string> paths = source_files_under(root, extensions());
  if (verbose) {
    std::printf("  Found %zu %.*s files\n", paths.size(), static_cast<int>(language_name().size()),
                language_name().data());
    std::fflush(stdout);
  }
  return paths;
}

std::span<const std::string_view> no_builtin_names() { return {}; }

}  // namespace ombrix::code_tree
