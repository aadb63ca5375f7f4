/*
 * Puts a repository's shallow clone at a fixed path under a base directory, or accepts the one
 * already there. clone_github_repo splits the name first, since the target path is built from its
 * two halves, and then takes one of two routes. If the target exists, checked_out_names reads HEAD
 * and the refs from disk and the result is compared with the requested branch. Otherwise
 * git_environment prepares the child's variables, run_git starts git and collects its error
 * output, and a failure message is masked before it is returned. No state is kept between calls.
 */
#include "code_tree/builder/clone.h"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/fs.h"
#include "common/repo_name.h"
#include "common/service_address.h"
#include "common/text.h"

extern char** environ;

namespace ombrix::code_tree {

namespace {

// Packs three bytes into 24 bits and emits four 6-bit indexes into the alphabet, so "Man" gives
// "TWFu". The uint8_t casts matter where char is signed: a byte of 0x80 or more would otherwise
// sign-extend and spoil the neighbouring bits.
std::string base64(std::string_view in) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += t[v >> 18];
    out += t[(v >> 12) & 63];
    out += t[(v >> 6) & 63];
    out += t[v & 63];
  }
  // One or two leftover bytes are shifted as if zeros followed, and '=' fills the group up to four
  // characters. "M" is 0x4D0000, indexes 19 and 16, so "TQ=="; "Ma" gives "TWE=". An input length
  // divisible by three, zero included, takes neither branch.
  if (i + 1 == in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    out += t[v >> 18];
    out += t[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += t[v >> 18];
    out += t[(v >> 12) & 63];
    out += t[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::string trim(std::string s) {
  size_t a = s.find_first_not_of(" \t\r\n");
  // Text of nothing but whitespace must stop here, because substr throws when its start is npos.
  // Past this point the second search is certain to find a character.
  if (a == std::string::npos) return "";
  size_t b = s.find_last_not_of(" \t\r\n");
  return s.substr(a, b - a + 1);
}

std::string replace_all(std::string s, std::string_view what, std::string_view with) {
  // An empty search text matches at every position, so with a non-empty replacement the loop below
  // would grow the string without end.
  if (what.empty()) return s;
  size_t at = 0;
  while ((at = s.find(what, at)) != std::string::npos) {
    s.replace(at, what.size(), with);
    // Continues after the inserted text, so a replacement that itself contains the searched text
    // is not replaced again.
    at += with.size();
  }
  return s;
}

// Follows symbolic links, so a link to nothing counts as absent, as does a path that stat cannot
// reach for another reason.
bool exists(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// Folds every read failure into nullopt; callers cannot tell a missing file from an unreadable
// one.
std::optional<std::string> read_text(const std::string& p) {
  Result<std::string> r = fs::read_file(p);
  if (!r) return std::nullopt;
  return std::move(*r);
}

// The environment of the git child: ours, without a terminal prompt, plus
// the token's header as one more configuration entry.
std::vector<std::string> git_environment(const std::optional<std::string>& token) {
  std::vector<std::string> env;
  unsigned long count = 0;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv = *e;
    if (kv.starts_with("GIT_TERMINAL_PROMPT=")) continue;
    // The inherited count is held back and written once at the end with the new total, so the
    // child does not see two values for it. 17 is the length of "GIT_CONFIG_COUNT=".
    if (kv.starts_with("GIT_CONFIG_COUNT=")) {
      count = std::strtoul(kv.data() + 17, nullptr, 10);
      continue;
    }
    env.emplace_back(kv);
  }
  env.emplace_back("GIT_TERMINAL_PROMPT=0");
  if (token) {
    // Git numbers these entries from 0 to count - 1, so the old count is the next free index. With
    // an inherited count of 2 the header becomes KEY_2 and VALUE_2, and the count written is 3;
    // with none it becomes entry 0 and the count 1.
    std::string n = std::to_string(count);
    env.push_back("GIT_CONFIG_KEY_" + n + "=http.extraHeader");
    env.push_back("GIT_CONFIG_VALUE_" + n + "=Authorization: Basic " + base64("x-access-token:" + *token));
    ++count;
  }
  if (count > 0) env.push_back("GIT_CONFIG_COUNT=" + std::to_string(count));
  return env;
}

struct GitRun {
  // The raw wait status from waitpid, not an exit code; it has to be decoded with WIFEXITED and
  // WEXITSTATUS.
  int status = 0;
  std::string err;
};

// Runs git with `args`; the start failure's system text otherwise.
TextResult<GitRun> run_git(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  int pipefd[2];
  // Close-on-exec keeps the pipe's own descriptors out of git. The copy that dup2 makes on
  // descriptor 2 does not inherit the flag, so standard error stays open in the child.
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return unexpected(std::string(std::strerror(errno)));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 2);
  std::vector<char*> argv;
  // The pointer arrays borrow the strings of args and env, which must therefore outlive the spawn
  // call. Both arrays end in a null pointer, which is how the child finds their end.
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = 0;
  // Looks git up on PATH. The call returns its error number instead of setting errno, hence
  // strerror(rc) below.
  int rc = ::posix_spawnp(&pid, "git", &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(pipefd[1]);
  if (rc != 0) {
    ::close(pipefd[0]);
    return unexpected(std::string(std::strerror(rc)));
  }
  GitRun run;
  char buf[4096];
  // Drains the pipe before waiting: a child blocked on a full pipe would never exit if the wait
  // came first. End of file comes only once no write end is open, which is why the parent has
  // closed its own copy by now.
  for (;;) {
    ssize_t n = ::read(pipefd[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    run.err.append(buf, static_cast<size_t>(n));
  }
  ::close(pipefd[0]);
  int status = 0;
  // Repeats only when a signal interrupts the wait; this call also reaps the child so that no
  // zombie remains.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  run.status = status;
  return run;
}

// Every loose ref under refs/<kind> (names relative to refs/<kind>) with its
// target text.
void loose_refs(const std::string& dir, const std::string& prefix,
                std::vector<std::pair<std::string, std::string>>& out) {
  DIR* d = ::opendir(dir.c_str());
  // A directory that cannot be opened adds nothing and is no error, as a repository may hold its
  // refs in packed-refs alone.
  if (d == nullptr) return;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string path = dir + "/" + name;
    struct stat st {};
    // lstat does not follow links, so a symbolic link is neither descended into nor read, and a
    // link cycle cannot trap the recursion.
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      // A slash in a ref name is a directory on disk: refs/heads/feature/x is reached with the
      // prefix "feature/" and listed as "feature/x".
      loose_refs(path, prefix + name + "/", out);
    } else if (S_ISREG(st.st_mode)) {
      if (std::optional<std::string> t = read_text(path)) out.emplace_back(prefix + name, trim(*t));
    }
  }
  ::closedir(d);
}

}  // namespace

TextResult<std::pair<std::string, std::string>> split_repo_name(std::string_view repo) {
  // The split leans on this check. Without a slash, find would return npos and both halves would
  // become the whole string.
  if (is_repo_name(repo)) {
    size_t slash = repo.find('/');
    return std::make_pair(std::string(repo.substr(0, slash)), std::string(repo.substr(slash + 1)));
  }
  return unexpected("repo must be in 'org/repo' format, got: " + debug_quote(repo));
}

namespace {

// The git directory of a work tree and the directory holding its shared
// refs. ".git" is that directory in a plain clone; in a linked worktree or a
// submodule it is a file "gitdir: <path>" (relative to the work tree when
// not absolute), and a linked worktree's git directory names the common one
// in its "commondir" file.
struct GitDirs {
  // Where HEAD is read; each linked worktree has its own.
  std::string git;
  // Where refs/heads, refs/tags and packed-refs are read.
  std::string common;
};

TextResult<GitDirs> git_dirs(const std::string& clone) {
  const std::string dot_git = clone + "/.git";
  struct stat st {};
  if (::stat(dot_git.c_str(), &st) != 0) return unexpected("cannot read " + dot_git);
  GitDirs d{dot_git, dot_git};
  if (!S_ISDIR(st.st_mode)) {
    std::optional<std::string> file = read_text(dot_git);
    std::string line = file ? trim(*file) : std::string();
    if (!line.starts_with("gitdir:")) return unexpected(dot_git + " is neither a directory nor a gitdir file");
    // 7 is the length of "gitdir:". In a clone at /w/a, "gitdir: ../.git/modules/a" resolves to
    // /w/a/../.git/modules/a.
    std::string target = trim(line.substr(7));
    if (target.empty()) return unexpected(dot_git + " names no git directory");
    d.git = target.front() == '/' ? target : clone + "/" + target;
    d.common = d.git;
  }
  // A relative path here counts from the git directory, not from the work tree: "../.." in
  // /r/.git/worktrees/w leads to /r/.git. Without the file both members stay the same directory.
  if (std::optional<std::string> common = read_text(d.git + "/commondir")) {
    std::string c = trim(*common);
    if (!c.empty()) d.common = c.front() == '/' ? c : d.git + "/" + c;
  }
  return d;
}

}  // namespace

TextResult<std::vector<std::string>> checked_out_names(const std::string& clone) {
  OB_ASSIGN_OR_RETURN(GitDirs dirs, git_dirs(clone));
  const std::string& git = dirs.common;
  std::optional<std::string> head = read_text(dirs.git + "/HEAD");
  if (!head) return unexpected("cannot read " + dirs.git + "/HEAD");
  std::string h = trim(*head);
  // A symbolic head holds a ref name: "ref: refs/heads/main" gives "main". A ref outside heads and
  // tags is returned with its full path.
  if (h.starts_with("ref: ")) {
    std::string ref = h.substr(5);
    for (std::string_view p : {"refs/heads/", "refs/tags/"}) {
      if (ref.starts_with(p)) return std::vector<std::string>{ref.substr(p.size())};
    }
    return std::vector<std::string>{ref};
  }
  // A detached head (a clone of a tag): the names that point at its commit.
  std::vector<std::string> names;
  std::vector<std::pair<std::string, std::string>> refs;
  loose_refs(git + "/refs/heads", "", refs);
  loose_refs(git + "/refs/tags", "", refs);
  for (const auto& [name, target] : refs) {
    if (target == h) names.push_back(name);
  }
  // Refs that git has packed have no loose file, so this file is searched too. Its lines read
  // "<id> <ref>", and a "^<id>" line gives the commit behind the annotated tag on the line before.
  if (std::optional<std::string> packed = read_text(git + "/packed-refs")) {
    std::string last;  // the name of the line before a peeled "^" line
    size_t start = 0;
    while (start < packed->size()) {
      size_t nl = packed->find('\n', start);
      std::string line = trim(packed->substr(start, nl == std::string::npos ? std::string::npos : nl - start));
      start = nl == std::string::npos ? packed->size() : nl + 1;
      if (line.empty() || line[0] == '#') continue;
      if (line[0] == '^') {
        if (line.substr(1) == h && !last.empty()) names.push_back(last);
        continue;
      }
      size_t sp = line.find(' ');
      if (sp == std::string::npos) continue;
      std::string sha = line.substr(0, sp), ref = line.substr(sp + 1);
      // Cleared for each ref line, so a peeled line after a ref of another kind is not credited to
      // an earlier branch or tag.
      last.clear();
      for (std::string_view p : {"refs/heads/", "refs/tags/"}) {
        if (ref.starts_with(p)) last = ref.substr(p.size());
      }
      if (!last.empty() && sha == h) names.push_back(last);
    }
  }
  return names;
}

TextResult<std::string> clone_github_repo(std::string_view repo, const std::string& base,
                                          const std::optional<std::string>& branch,
                                          const std::optional<std::string>& token, bool verbose) {
  OB_ASSIGN_OR_RETURN(auto parts, split_repo_name(repo));
  const std::string parent = base + "/" + parts.first;
  const std::string target = parent + "/" + parts.second;
  // Whatever stands at the target counts as the clone. Without a requested branch it is returned
  // unexamined.
  if (exists(target)) {
    if (branch) {
      // A reused clone runs no git: its branch is read from .git itself.
      OB_ASSIGN_OR_RETURN(std::vector<std::string> names, checked_out_names(target));
      bool same = false;
      for (const std::string& n : names) same = same || n == *branch;
      if (!same) {
        std::string on;
        for (const std::string& n : names) on += (on.empty() ? "" : ", ") + n;
        return unexpected("existing clone at " + target + " is on " + (on.empty() ? std::string("(unknown)") : on) +
                          ", not on the requested branch " + *branch + "; remove it or use another clone_to");
      }
    }
    if (verbose) std::fprintf(stderr, "Using existing clone at %s\n", target.c_str());
    return target;
  }
  OB_ASSIGN_OR_RETURN(std::string host,
                      read_service_address("OMBRIX_GITHUB_WEB_URL", "https://github.com", AddressRules{true}));
  // Only the owner's directory is made here; git creates the target itself.
  if (Status made = fs::make_directories(parent); !made) return unexpected("mkdir failed: " + fs::error_text(made.error()));
  const std::string url = host + "/" + std::string(repo) + ".git";
  std::vector<std::string> args = {"git", "clone", "--depth", "1"};
  // Joined with '=' so that a branch name starting with a dash stays a value. The "--" after it
  // does the same for the address and the path.
  if (branch) args.push_back("--branch=" + *branch);
  args.push_back("--");
  args.push_back(url);
  args.push_back(target);
  if (verbose) std::fprintf(stderr, "Cloning %s ...\n", url.c_str());
  TextResult<GitRun> run = run_git(args, git_environment(token));
  if (!run) return unexpected("git command failed: " + run.error());
  // A child killed by a signal has no exit code, so WIFEXITED is tested before WEXITSTATUS is
  // read.
  if (!WIFEXITED(run->status) || WEXITSTATUS(run->status) != 0) {
    std::string err = trim(lossy_utf8(run->err));
    // the token travels raw and as the header's base64: git may echo either
    if (token) {
      // This text must be built exactly as in git_environment; if the prefix changed in one place
      // only, the encoded form would no longer match and would stay in the message.
      err = replace_all(std::move(err), base64("x-access-token:" + *token), "***");
      err = replace_all(std::move(err), *token, "***");
    }
    return unexpected("git clone failed: " + err);
  }
  if (verbose) std::fprintf(stderr, "Cloned to %s\n", target.c_str());
  return target;
}

}  // namespace ombrix::code_tree
