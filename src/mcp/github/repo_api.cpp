/*
 * Works out which host links point to, which repository a local checkout belongs to, and what a
 * REST path returns as text. Detection runs git in a child process, trims its output and matches
 * it against patterns built once from the web host. API queries check the name, complete the path
 * to a URL and return errors as ordinary text, so the caller gets a string either way.
 */
#include "mcp/github/repo_api.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include <re2/re2.h>

#include "common/repo_name.h"
#include "common/text.h"
#include "mcp/github/text_lines.h"
#include "mcp/github/transport.h"
#include "mcp/server/github_addresses.h"

extern char** environ;

namespace ombrix::mcp::github {

namespace {

constexpr const char* kInvalidName = "Invalid repo name. Use 'org/repo' format, e.g. 'numpy/numpy'.";

struct RemotePatterns {
  std::string host;
  std::unique_ptr<RE2> ssh;
  std::unique_ptr<RE2> https;
};

const RemotePatterns& remote_patterns() {
  static const RemotePatterns patterns = [] {
    RemotePatterns p;
    p.host = github_web_host();
    // Escaped here: strings made inside the RE2 library come from another
    // allocator than the module's and must not be freed by it.
    std::string host;
    for (char c : p.host) {
      if (c == '.') host += '\\';
      host += c;
    }
    // The name is matched lazily, which leaves a final .git to the optional group: a/b.git gives
    // a/b.
    p.ssh = std::make_unique<RE2>("^git@" + host + ":([^/]+/[^/]+?)(?:\\.git)?$");
    p.https = std::make_unique<RE2>("^https?://" + host + "/([^/]+/[^/]+?)(?:\\.git)?$");
    return p;
  }();
  return patterns;
}

// Standard output of `git remote get-url origin` in `dir`, when git ran
// and succeeded.
std::optional<std::string> origin_url(const std::string& dir) {
  int out[2];
  // Close-on-exec keeps the pipe ends out of child processes; the dup2 below gives git a copy on
  // descriptor 1 without that flag.
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  // Changes directory in the child alone; the working directory of this process, shared by all its
  // threads, stays as it is.
  posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  char* argv[] = {const_cast<char*>("git"), const_cast<char*>("remote"), const_cast<char*>("get-url"),
                  const_cast<char*>("origin"), nullptr};
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, "git", &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  std::string text;
  if (rc == 0) {
    char buf[4096];
    while (true) {
      // Reaches end of file only because the parent's copy of the write end was closed above; with
      // it open, the read would wait forever.
      ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      text.append(buf, size_t(n));
    }
  }
  ::close(out[0]);
  if (rc != 0) return std::nullopt;
  int status = 0;
  // Reaped after the pipe is drained: waiting first could hang if git blocked on a full pipe. An
  // interrupting signal only restarts the wait.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return text;
}

std::string_view trim_space(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

bool is_top_level(std::string_view path) {
  // "issues/5" is thus taken relative to the repository, while "search/issues" goes to the API
  // root as it stands.
  for (std::string_view prefix : {"search/", "users/", "orgs/", "gists/", "repos/", "rate_limit"}) {
    if (path.starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace

std::string github_web_host() {
  auto base = github_web_base();
  std::string_view b = base ? std::string_view(*base) : std::string_view("https://github.com");
  if (size_t s = b.find("://"); s != std::string_view::npos) b.remove_prefix(s + 3);
  return std::string(b.substr(0, b.find('/')));
}

std::optional<std::string> validate_repo_name(std::string_view name) {
  if (!is_repo_name(name)) return std::string(kInvalidName);
  return std::nullopt;
}

std::optional<std::string> detect_repo_from_git_remote(const std::string& dir) {
  std::optional<std::string> out = origin_url(dir);
  if (!out) return std::nullopt;
  // The line feed git prints at the end must go, because [^/] would match it and carry it into the
  // name.
  const std::string remote(trim_space(lossy_utf8(*out)));
  const RemotePatterns& p = remote_patterns();
  // Captured as views: the library only points into `remote`.
  re2::StringPiece name;
  if (RE2::FullMatch(remote, *p.ssh, &name) || RE2::FullMatch(remote, *p.https, &name)) {
    return std::string(name.data(), name.size());
  }
  return std::nullopt;
}

std::string git_api(std::string_view repo, std::string_view path, size_t truncate_at) {
  if (auto bad = validate_repo_name(repo)) return *bad;
  if (path.starts_with('/')) path.remove_prefix(1);
  auto base = github_api_base();
  if (!base) return "GitHub API error: " + base.error();
  const std::string url = is_top_level(path) ? *base + "/" + std::string(path)
                                             : *base + "/repos/" + std::string(repo) + "/" + std::string(path);
  TextResult value = rest_get_json(url);
  if (!value) return value.error();
  // Without the replace handler, dump throws on a string that is not valid UTF-8.
  std::string text = value->dump(2, ' ', false, Json::error_handler_t::replace);
  if (text.size() <= truncate_at) return text;
  // The note is added after the cut, so the result can be longer than `truncate_at`.
  text.resize(char_boundary_at_or_before(text, truncate_at));
  text += "\n\n... (truncated, refine your query)";
  return text;
}

}  // namespace ombrix::mcp::github
