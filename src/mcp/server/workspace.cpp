// Opening, accessors and activation of a workspace.
#include "mcp/server/workspace.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "common/text.h"
#include "mcp/server/events.h"
#include "mcp/server/git_command.h"
#include "mcp/server/github_addresses.h"
#include "mcp/server/local_fingerprint.h"
#include "mcp/server/source_roots.h"

namespace ombrix::mcp {

namespace stdfs = std::filesystem;

namespace {

// False when the path is missing or can't be examined, as the error code is dropped; a link to a
// directory counts as one.
bool is_dir(const std::string& p) {
  std::error_code ec;
  return stdfs::is_directory(p, ec);
}

// Lossy because file names are raw bytes, while inventory names and replies need valid UTF-8.
std::string name_text(const stdfs::path& p) { return lossy_utf8(p.filename().native()); }

// The modification time of the entry itself (a link is not followed).
std::string entry_stamp(const std::string& p) {
  struct stat st {};
  // An entry that can't be examined gets the current time, so the caller always has a timestamp to
  // store.
  if (::lstat(p.c_str(), &st) != 0) return timestamp_now();
  return format_timestamp(st.st_mtim.tv_sec);
}

// The names of the directories in `dir` that do not begin with "." (links
// followed); the system's text when the listing fails.
Expected<std::vector<stdfs::path>, std::string> visible_dirs(const std::string& dir) {
  std::error_code ec;
  stdfs::directory_iterator it(dir, ec);
  if (ec) return unexpected(ec.message());
  std::vector<stdfs::path> out;
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) return unexpected(ec.message());
    const stdfs::path& p = it->path();
    if (p.filename().native().starts_with('.')) continue;
    std::error_code e2;
    // The test has an error code of its own, so an entry that can't be examined, such as a
    // dangling link, is left out instead of failing the whole listing.
    if (stdfs::is_directory(p, e2)) out.push_back(p);
  }
  return out;
}

// What an activation did to the source tree. It picks the verb of the reply, and Current is one of
// the conditions for skipping the build hook.
enum class Outcome { Cloned, Updated, Current };

// A git step whose exit status must be zero; `what` names it in the error.
Expected<GitOutput, std::string> git_step(const char* what, const std::vector<std::string>& args,
                                          const std::string& cwd) {
  auto run = run_git(args, cwd);
  // No result at all is kept apart from a nonzero status: there is no error output of git to quote
  // here, while the next line adds what git wrote.
  if (!run) return unexpected(std::string(what) + " failed");
  if (run->status != 0) return unexpected(std::string(what) + " failed: " + trim_text(lossy_utf8(run->err)));
  return run;
}

Expected<std::string, std::string> rev_parse(const std::string& dir, const char* ref) {
  auto run = git_step("git rev-parse", {"rev-parse", ref}, dir);
  if (!run) return unexpected(std::move(run).error());
  // Git ends its output with a newline; untrimmed, it would end up in the stored SHA and in the
  // replies.
  return trim_text(run->out);
}

}  // namespace

std::string local_display_name(const std::string& path) {
  const stdfs::path p(path);
  const stdfs::path last = p.filename();
  // A path ending in a slash has an empty last component, so "/srv/app" gives "local/app" but
  // "/srv/app/" gives "local/local".
  if (last.empty() || last == "." || last == "..") return "local/local";
  return "local/" + lossy_utf8(last.native());
}

Expected<Workspace, std::string> Workspace::open(const std::string& workspace_dir, uint32_t stale_after_days,
                                                 PostActivateHook hook) {
  std::error_code ec;
  // create_directories returns false without an error when it made nothing, for instance because
  // another process made the directory in between. The last is_dir therefore decides: failure is
  // reported just when there is still no directory.
  if (!is_dir(workspace_dir) && (!stdfs::create_directories(workspace_dir, ec) || ec) && !is_dir(workspace_dir))
    return unexpected("failed to create workspace dir " + workspace_dir);
  const std::string repos = (stdfs::path(workspace_dir) / "repos").native();
  if (!is_dir(repos) && (!stdfs::create_directories(repos, ec) || ec) && !is_dir(repos))
    return unexpected("failed to create repos dir " + repos);
  auto state = std::make_shared<WorkspaceState>();
  state->kind = WorkspaceKind::Github;
  state->workspace_dir = workspace_dir;
  state->stale_after_days = stale_after_days;
  state->post_activate = std::move(hook);
  // The handle is built before the inventory is read because inventory_path() needs the kind and
  // directory set above. No inventory lock is taken below, since no other handle shares this state
  // yet.
  Workspace ws(state);
  const std::string inv_path = ws.inventory_path();
  Inventory inv = load_inventory(inv_path);
  std::map<std::string, bool> found;
  auto owners = visible_dirs(repos);
  if (!owners) return unexpected(std::move(owners).error());
  for (const stdfs::path& owner : *owners) {
    auto clones = visible_dirs(owner.native());
    if (!clones) return unexpected(std::move(clones).error());
    for (const stdfs::path& clone : *clones) {
      // The same "owner/repo" form that clone_dir() splits again, so the inventory key leads back
      // to the directory.
      const std::string name = name_text(owner) + "/" + name_text(clone);
      found[name] = true;
      // Known clones keep their recorded dates, counts and last built SHA. Just a clone found on
      // disk without an entry gets a new one, dated by its directory's modification time.
      if (inv.contains(name)) continue;
      InventoryEntry e;
      e.cloned_at = e.last_accessed = entry_stamp(clone.native());
      inv[name] = std::move(e);
    }
  }
  for (auto& [name, e] : inv) {
    // An entry whose clone is gone is marked, not erased, so its history stays; activate_repo()
    // clears the mark once the repository is cloned again.
    if (!found.contains(name)) e.stale = true;
  }
  OB_TRY(save_inventory(inv_path, inv));
  return ws;
}

Expected<Workspace, std::string> Workspace::open_local(const std::string& root, PostActivateHook hook) {
  if (!is_dir(root)) return unexpected("local workspace root does not exist or is not a directory: " + root);
  // The canonical form becomes the fixed boundary that set_root_dir() compares against, so it must
  // have links and ".." resolved, like the paths tested there.
  auto canon = canonical_path(root);
  if (!canon) return unexpected("failed to canonicalize local root " + root);
  const std::string meta = (stdfs::path(*canon) / ".mcp-workspace").native();
  std::error_code ec;
  if (!is_dir(meta) && (!stdfs::create_directories(meta, ec) || ec) && !is_dir(meta))
    return unexpected("failed to create local-workspace dir " + meta);
  auto state = std::make_shared<WorkspaceState>();
  state->kind = WorkspaceKind::Local;
  state->workspace_dir = *canon;
  state->stale_after_days = UINT32_MAX;
  // The root is active from the start, but the hook has not run for it; that takes a call of
  // activate_repo() or set_root_dir().
  state->active_name = local_display_name(*canon);
  state->active_path = *canon;
  state->post_activate = std::move(hook);
  return Workspace(state);
}

std::optional<std::string> Workspace::active_repo_name() const {
  std::shared_lock lock(state_->root_lock);
  return state_->active_name;
}

std::optional<std::string> Workspace::active_repo_path() const {
  std::shared_lock lock(state_->root_lock);
  return state_->active_path;
}

void Workspace::set_active(std::optional<std::string> name, std::optional<std::string> path) const {
  // Exclusive, and held over both assignments, so a reader taking the shared lock never sees a new
  // name with an old path between them.
  std::unique_lock lock(state_->root_lock);
  state_->active_name = std::move(name);
  state_->active_path = std::move(path);
}

std::string Workspace::inventory_path() const {
  const stdfs::path dir(state_->workspace_dir);
  if (state_->kind == WorkspaceKind::Github) return (dir / "inventory.json").native();
  return (dir / ".mcp-workspace" / "inventory.json").native();
}

std::optional<std::string> Workspace::last_built_sha(const std::string& name) const {
  Inventory inv = load_inventory(inventory_path());
  auto it = inv.find(name);
  // Nullopt stands both for an unknown name and for an entry that has no successful build
  // recorded.
  if (it == inv.end()) return std::nullopt;
  return it->second.last_built_sha;
}

std::string Workspace::clone_dir(const std::string& name) const {
  // Expects a name with a slash and splits at the first one: "org/tool" gives
  // "<dir>/repos/org/tool".
  const size_t slash = name.find('/');
  return (stdfs::path(state_->workspace_dir) / "repos" / name.substr(0, slash) / name.substr(slash + 1)).native();
}

Expected<std::string, std::string> Workspace::activate_repo(const std::string& name, bool force) const {
  // Read before the work starts, because the end of this method overwrites the recorded SHA. It is
  // compared below to decide whether a build is needed.
  const std::optional<std::string> previous = last_built_sha(name);
  std::string source;
  std::string sha;
  Outcome outcome = Outcome::Current;
  if (state_->kind == WorkspaceKind::Github) {
    source = clone_dir(name);
    // The directory's presence alone chooses between fetching and cloning; the inventory is not
    // asked.
    if (is_dir(source)) {
      // Every status counts: a failed fetch with an old FETCH_HEAD would
      // otherwise pass for "already up to date".
      OB_TRY(git_step("git fetch", {"fetch", "--depth", "1", "origin"}, source));
      OB_ASSIGN_OR_RETURN(std::string old, rev_parse(source, "HEAD"));
      OB_ASSIGN_OR_RETURN(std::string fetched, rev_parse(source, "FETCH_HEAD"));
      if (fetched == old) {
        sha = old;
      } else {
        // A hard reset, not a merge: the clone mirrors the remote, and local edits to tracked
        // files are discarded.
        OB_TRY(git_step("git reset", {"reset", "--hard", "FETCH_HEAD"}, source));
        OB_ASSIGN_OR_RETURN(sha, rev_parse(source, "HEAD"));
        outcome = Outcome::Updated;
      }
    } else {
      std::error_code ec;
      stdfs::create_directories(stdfs::path(source).parent_path(), ec);
      auto base = github_web_base();
      if (!base) return unexpected(std::move(base).error());
      const std::string url = *base + "/" + name + ".git";
      auto run = run_git({"clone", "--depth", "1", "--", url, source}, "");
      if (!run) return unexpected(std::string("failed to spawn `git clone`"));
      if (run->status != 0) return unexpected("git clone failed: " + trim_text(lossy_utf8(run->err)));
      OB_ASSIGN_OR_RETURN(sha, rev_parse(source, "HEAD"));
      outcome = Outcome::Cloned;
    }
  } else {
    {
      // The path is copied in its own scope so the lock is released before the fingerprint is
      // taken and before set_active() locks it exclusively below.
      std::shared_lock lock(state_->root_lock);
      source = state_->active_path.value_or(state_->workspace_dir);
    }
    sha = local_fingerprint(source);
    // Without git, the fingerprint plays the part of the SHA. With nothing recorded the outcome is
    // Cloned; a recorded "A" against a new "A" is Current, and against "B" is Updated.
    outcome = !previous ? Outcome::Cloned : *previous == sha ? Outcome::Current : Outcome::Updated;
  }

  const std::string inv_path = inventory_path();
  {
    std::lock_guard inv_lock(state_->inventory_mutex);
    // Loaded afresh under the mutex, since other calls may have saved changes while git was
    // running.
    Inventory inv = load_inventory(inv_path);
    const std::string now = timestamp_now();
    auto [it, added] = inv.try_emplace(name);
    InventoryEntry& e = it->second;
    if (added) e.cloned_at = e.last_accessed = now;
    e.last_accessed = now;
    // Stops at the maximum instead of wrapping to zero.
    e.access_count = e.access_count == UINT64_MAX ? UINT64_MAX : e.access_count + 1;
    e.stale = false;
    if (outcome == Outcome::Cloned || e.cloned_at.empty()) e.cloned_at = now;
    (void)save_inventory(inv_path, inv);
  }
  // Set before the hook runs, so a hook that asks for the active repository gets this one. A
  // failing hook does not undo it.
  set_active(name, source);

  // Current alone is not enough. If the hook failed at SHA "B" after a build of "A", the next call
  // finds the clone up to date, but "A" differs from "B" and the build is tried again.
  const bool skipped = !force && outcome == Outcome::Current && previous && *previous == sha;
  bool built = true;
  if (!skipped && state_->post_activate) {
    auto r = state_->post_activate(source, name);
    // A hook failure is reported as an event, not as an error: the tree is in place and active, so
    // the reply still tells of a successful activation.
    if (!r) {
      built = false;
      emit_event(EventLevel::Warning, kTargetWorkspace, "post-activate hook failed",
                 {{"message", "post-activate hook for " + name + " failed: " + r.error()}});
    }
  }
  // Recording the SHA after a failed build would make later calls skip it. Without a hook, built
  // stays true and the SHA is recorded too.
  if (built) {
    std::lock_guard inv_lock(state_->inventory_mutex);
    Inventory inv = load_inventory(inv_path);
    // The mutex was free while the hook ran, so the inventory is loaded again and the entry looked
    // up anew. If it was removed meanwhile, it is not recreated.
    if (auto it = inv.find(name); it != inv.end()) {
      it->second.last_built_sha = sha;
      (void)save_inventory(inv_path, inv);
    }
  }
  const char* verb = outcome == Outcome::Cloned    ? "Cloned"
                     : outcome == Outcome::Updated ? "Updated"
                                                   : "Activated (already up to date)";
  std::string reply = std::string(verb) + " '" + name + "' at " + lossy_utf8(source) + ".";
  if (skipped) reply += " [build skipped: HEAD matches last-built SHA]";
  return reply;
}

std::string Workspace::set_root_dir(const std::string& path) const {
  if (state_->kind != WorkspaceKind::Local) return "set_root_dir is only valid in local-workspace mode.";
  if (!is_dir(path)) return "Path does not exist or is not a directory: " + path;
  char buf[PATH_MAX];
  // Resolves links and "..", so the check below judges where the directory really lies, not how
  // the path is spelled.
  if (::realpath(path.c_str(), buf) == nullptr) return std::string("canonicalize failed: ") + std::strerror(errno);
  const std::string canon = buf;
  // Checked against the configured root, never the active one, so swaps
  // neither narrow nor widen the sandbox.
  if (!path_within(canon, state_->workspace_dir))
    return "Refused: " + path + " is outside the workspace root " + lossy_utf8(state_->workspace_dir) + ".";
  const std::string display = local_display_name(canon);
  // Must come before activate_repo(), which in local mode takes its source directory from the
  // active path.
  set_active(display, canon);
  // Not forced, so moving to a directory whose fingerprint matches the recorded one skips the
  // build.
  auto r = activate_repo(display, false);
  if (!r) return "set_root_dir failed: " + r.error();
  return std::move(*r);
}

}  // namespace ombrix::mcp
