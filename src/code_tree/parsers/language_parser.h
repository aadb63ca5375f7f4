// The interface every code-tree language parser implements, and the frame
// they share: reading a file, its relative path, the thread's grammar parser,
// the parallel parse of a file list on PARSER_POOL and the directory walk.
//
// Parser objects are immutable after construction and shared read-only by all
// pool workers. A parse never fails for a file: a file that cannot be read,
// is not UTF-8 or is too large contributes only its FileInfo, with the reason
// in `skip_reason`. The one failure of `parse_files` is a grammar that cannot
// be loaded, found before any work reaches the pool.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "code_tree/builder/parse_result.h"
#include "code_tree/parsers/grammars.h"

namespace ombrix::code_tree {

// Files over this size are never handed to a grammar (its offsets are 32-bit).
inline constexpr uint64_t kMaxSourceBytes = uint64_t{64} << 20;

// A file as the frame hands it to a language body.
struct SourceFile {
  std::string_view path;       // as given
  std::string_view root;       // the root of the run, as given
  // The source root module names are formed under (a package directory, a
  // crate's src); empty when the caller names none.
  std::string_view module_root;
  std::string file_path;       // relative to the root, '/' separators
  std::string module_path;     // relative to module_root (else file_path), '/' separators
  std::string_view filename;   // last component of file_path
  std::string text;            // valid UTF-8 without NUL bytes
};

class LanguageParser {
 public:
  virtual ~LanguageParser() = default;

  virtual std::string_view language_name() const = 0;
  // File extensions without the dot, matched exactly.
  virtual std::span<const std::string_view> extensions() const = 0;
  // Builtin and standard-library call names, left unresolved by call edges.
  virtual std::span<const std::string_view> builtin_names() const = 0;
  // Parses one file.
  // With a `module_root` other than `root`, module names are formed from the
  // path below it, while file paths stay relative to `root`.
  ParseResult parse_file(std::string_view path, std::string_view root, std::string_view module_root = {}) const;
  // Parses the files in parallel on PARSER_POOL; the lists of the result hold
  // the records of the first path before those of the second, and so on.
  TextResult<ParseResult> parse_files(std::span<const std::string> paths, std::string_view root,
                                      std::string_view module_root = {}) const;
  // Parses the files in parallel on PARSER_POOL (started in input order) and
  // hands each file's result to `take` on the calling thread, in input
  // order, while the pool goes on with later files. The calling thread waits
  // for a result that is not ready yet inside `wait(block)`, which must call
  // `block` (a caller lets go of its own locks around it). When `take`
  // returns false, no later result is handed over and no more files are
  // started. The one failure is the load error, before any file is parsed;
  // an exception of a parse or of `take` comes out once the pool is done.
  using TakeResult = std::function<bool(ParseResult&)>;
  using RunWait = std::function<void(const std::function<void()>&)>;
  TextResult<void> parse_files_in_order(std::span<const std::string> paths, std::string_view root,
                                        const TakeResult& take, const RunWait& wait,
                                        std::string_view module_root = {}) const;
  // Finds this language's files under `root` and parses them; with `verbose`
  // writes "  Found {n} {language} files" to standard output.
  TextResult<ParseResult> parse_directory(std::string_view root, bool verbose) const;
  // The files parse_directory parses, in its order, with its "Found" line.
  std::vector<std::string> directory_files(std::string_view root, bool verbose) const;

  // The grammars this parser uses, loaded before any work reaches the pool.
  virtual std::span<const Grammar> grammars() const = 0;
  // Loads them; the load error otherwise.
  TextResult<void> load_grammars() const;

 protected:
  // The language body: the records of one readable file. The frame appends
  // nothing itself for such a file; bodies add its FileInfo.
  virtual ParseResult parse_source(const SourceFile& file) const;
  // Parses `text` with this thread's parser of `grammar` (the frame's step of
  // taking the parser for one parse). A parse that yields no tree, or a
  // grammar that cannot be loaded here, gives an empty TsTree. With `range`
  // only that part of the text is read.
  static TsTree parse_tree(Grammar grammar, std::string_view text, const TSRange* range = nullptr);
  // A readable file's FileInfo: path, name, module, language, line count and
  // test flag.
  FileInfo file_info(const SourceFile& file, std::string module, bool is_test) const;
  // When the generated-or-minified rule names a reason for the text, puts it
  // on `info`, moves `info` into `out` as the file's only record and returns
  // true.
  static bool skipped_as_generated(const SourceFile& file, FileInfo& info, ParseResult& out);
};

// `path` with the `root` prefix removed by whole components (unchanged when it
// does not start with `root`), every backslash turned into '/'.
std::string relative_file_path(std::string_view path, std::string_view root);
// The last '/'-separated component.
std::string_view file_name_of(std::string_view file_path);

// The regular files under `root` (links not followed, dot-named entries
// walked like any other, unreadable entries skipped silently) whose path is
// valid UTF-8 and whose extension is one of `extensions`, in walk order.
std::vector<std::string> source_files_under(std::string_view root, std::span<const std::string_view> extensions);

// The builtin names of the languages without any (Dart, CSS, HTML).
std::span<const std::string_view> no_builtin_names();

}  // namespace ombrix::code_tree
