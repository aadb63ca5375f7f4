// The repo_management tool: the sweep of idle clones, activation,
// re-activation, deletion and the listing.
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "common/repo_name.h"
#include "common/text.h"
#include "common/tree_removal.h"
#include "mcp/server/workspace.h"

namespace ombrix::mcp {

namespace stdfs = std::filesystem;

namespace {

// Wall-clock seconds since the epoch, so they can be compared with the parsed inventory
// timestamps, which outlive the process.
int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

constexpr size_t kMaxNamePart = 255;

// Two components around one "/", neither "." nor "..": the only names whose
// clone directory stays inside "repos".
bool two_safe_components(std::string_view name) {
  const size_t slash = name.find('/');
  if (slash == std::string_view::npos || name.find('/', slash + 1) != std::string_view::npos) return false;
  for (std::string_view comp : {name.substr(0, slash), name.substr(slash + 1)}) {
    if (comp.empty() || comp == "." || comp == "..") return false;
  }
  return true;
}

// Units are whole and rounded down: 7200 seconds give "2h ago", 90000 give "1d ago". A stamp that
// does not parse gives "unknown".
std::string age_text(const std::string& stamp, int64_t now) {
  auto t = parse_timestamp(stamp);
  if (!t) return "unknown";
  // A stamp ahead of the clock counts as no time elapsed and reads "just now", not as a negative
  // age.
  const int64_t elapsed = now > *t ? now - *t : 0;
  if (elapsed < 3600) return "just now";
  if (elapsed < 86400) return std::to_string(elapsed / 3600) + "h ago";
  return std::to_string(elapsed / 86400) + "d ago";
}

std::string joined(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

// Removes repos/<org>/<repo> without following any link below the
// workspace: an org directory replaced by a link to elsewhere is refused,
// never walked into.
Status remove_clone(const std::string& workspace_dir, std::string_view name) {
  // The name must already have passed two_safe_components; the split relies on its one slash. The
  // sweep tests that itself, while delete_repo gets a name that repo_management has checked.
  const size_t slash = name.find('/');
  return fs::remove_tree_below(workspace_dir, stdfs::path("repos") / std::string(name.substr(0, slash)) /
                                                  std::string(name.substr(slash + 1)));
}

}  // namespace

// Returns the refusal text, or nothing when the name may be used. The tests run from shape to
// characters to dots to length, so the first broken rule picks the message.
std::optional<std::string> check_workspace_repo_name(std::string_view name) {
  const size_t slash = name.find('/');
  const std::string quoted = debug_quote(name);
  // An empty name has no slash and is refused here, as are "/repo", "org/" and "a/b/c".
  if (slash == 0 || slash == std::string_view::npos || slash + 1 == name.size() ||
      name.find('/', slash + 1) != std::string_view::npos)
    return "Invalid repo name " + quoted + ". Expected 'org/repo' (exactly one slash).";
  for (size_t i = 0; i < name.size(); ++i) {
    if (i != slash && !is_repo_name_char(name[i]))
      return "Invalid repo name " + quoted + ". Letters/digits/dots/hyphens/underscores only.";
  }
  // Dots are allowed characters, so "../x" gets through the loop above and has to be stopped here
  // before it can become a path.
  if (!two_safe_components(name)) return "Invalid repo name " + quoted + ". '.' and '..' are not allowed as org or repo.";
  // a longer part cannot be a directory name, so git would only fail later
  if (slash > kMaxNamePart || name.size() - slash - 1 > kMaxNamePart)
    return "Invalid repo name " + quoted + ". Org and repo are at most " + std::to_string(kMaxNamePart) + " bytes each.";
  return std::nullopt;
}

void Workspace::prune_empty_org_dirs() const {
  std::error_code ec;
  stdfs::directory_iterator it((stdfs::path(state_->workspace_dir) / "repos"), ec);
  if (ec) return;
  // Empty directories are collected first and removed after the walk, so the listing is not
  // changed while it is being iterated.
  std::vector<stdfs::path> empty;
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code e2;
    // A link is not an org directory of ours, whatever it points at.
    if (!stdfs::is_directory(it->symlink_status(e2))) continue;
    stdfs::directory_iterator inner(it->path(), e2);
    if (e2) continue;
    if (inner == stdfs::directory_iterator()) empty.push_back(it->path());
  }
  // rmdir, not a tree removal: it never follows a link (one put in place
  // meanwhile fails) and an entry that appeared meanwhile stays.
  for (const stdfs::path& p : empty) (void)::rmdir(p.c_str());
}

// Removes clones not accessed within stale_after_days and returns a note to put before the reply,
// or "" when nothing was swept. Swept entries stay in the inventory, marked stale.
std::string Workspace::sweep_idle_repos() const {
  std::vector<std::string> swept;
  {
    // Held from load to save, so another holder of this mutex cannot change the inventory in
    // between and have its change overwritten.
    std::lock_guard inv_lock(state_->inventory_mutex);
    const std::string inv_path = inventory_path();
    Inventory inv = load_inventory(inv_path);
    // With stale_after_days at 7 the cutoff lies 604800 seconds back; an entry accessed exactly
    // then is kept, since the test below keeps `last >= cutoff`.
    const int64_t cutoff = now_seconds() - int64_t(state_->stale_after_days) * 86400;
    const std::optional<std::string> active = active_repo_name();
    for (auto& [name, e] : inv) {
      // The active repo is spared however old its stamp is. When none is active, the empty
      // optional equals no name.
      if (e.stale || name == active) continue;
      // An unreadable stamp counts as the epoch, which makes its clone a candidate for removal.
      const int64_t last = parse_timestamp(e.last_accessed).value_or(0);
      // Names come from the stored inventory, so their shape is tested again before one is used as
      // a path to delete.
      if (last >= cutoff || !two_safe_components(name)) continue;
      // A clone the walk refuses to reach stays listed, not silently lost.
      if (!remove_clone(state_->workspace_dir, name)) continue;
      e.stale = true;
      swept.push_back(name);
    }
    if (swept.empty()) return "";
    (void)save_inventory(inv_path, inv);
  }
  prune_empty_org_dirs();
  return "[Swept " + std::to_string(swept.size()) + " idle repo(s) (>" + std::to_string(state_->stale_after_days) +
         "d): " + joined(swept, ", ") + "]\n\n";
}

std::string Workspace::delete_repo(const std::string& name) const {
  const std::string dir = clone_dir(name);
  std::error_code ec;
  // Looked up before the removal, since afterwards it could not be told whether anything had been
  // there. symlink_status does not follow a link, so a dangling one counts as present.
  const bool removed = stdfs::exists(stdfs::symlink_status(dir, ec));
  if (Status s = remove_clone(state_->workspace_dir, name); !s)
    return "delete failed: refused or failed to remove repo dir (" + fs::error_text(s.error()) + ")";
  {
    std::lock_guard inv_lock(state_->inventory_mutex);
    const std::string inv_path = inventory_path();
    Inventory inv = load_inventory(inv_path);
    if (auto it = inv.find(name); it != inv.end()) {
      // The entry is marked, not erased, so the listing can still offer to fetch the repo again.
      // This also happens when the directory was already gone.
      it->second.stale = true;
      (void)save_inventory(inv_path, inv);
    }
  }
  prune_empty_org_dirs();
  if (!removed) return "Nothing to delete \u2014 '" + name + "' not found.";
  // Name and path are cleared together under the exclusive lock, so other holders of root_lock do
  // not see one without the other.
  std::unique_lock lock(state_->root_lock);
  if (state_->active_name == name) {
    state_->active_name.reset();
    state_->active_path.reset();
    return "Deleted repo. Active repo cleared.";
  }
  return "Deleted repo.";
}

// Live and stale repos go into separate groups, with a blank line between them when both exist. A
// detail reads like "1 access, last 2h ago".
std::string Workspace::listing() const {
  const Inventory inv = load_inventory(inventory_path());
  if (inv.empty()) return "No repos cloned yet. Call repo_management('org/repo') to clone one.";
  const std::optional<std::string> active = active_repo_name();
  const int64_t now = now_seconds();
  std::vector<std::string> live;
  std::vector<std::string> stale;
  for (const auto& [name, e] : inv) {
    const std::string detail = std::to_string(e.access_count) + " access" + (e.access_count == 1 ? "" : "es") +
                               ", last " + age_text(e.last_accessed, now);
    if (e.stale) {
      stale.push_back("  " + name + "  [STALE \u2014 re-fetch with repo_management('" + name + "')]  (" + detail +
                      ")");
    } else {
      live.push_back("  " + name + (name == active ? " [active]" : "") + "  (" + detail + ")");
    }
  }
  std::string out;
  if (!live.empty()) out = std::to_string(live.size()) + " live repo(s):\n" + joined(live, "\n");
  if (!stale.empty()) {
    if (!out.empty()) out += "\n\n";
    out += std::to_string(stale.size()) + " stale repo(s):\n" + joined(stale, "\n");
  }
  return out;
}

// Local mode refuses a name or a deletion and otherwise rebuilds the current root, whether or not
// `update` is set. In the other mode the flags are tried in a fixed order: update, then no name,
// then remove, then activation.
std::string Workspace::repo_management(const std::optional<std::string>& name, bool remove, bool update,
                                       bool force_rebuild) const {
  if (state_->kind == WorkspaceKind::Local) {
    if (name)
      return "Local-workspace mode does not accept a repo name. Use `set_root_dir(path)` to switch the active "
             "root, or pass `update=true` / `force_rebuild=true` to rebuild against the current root.";
    if (remove)
      return "Local-workspace mode does not support `delete`. The root is owned by the operator; remove it "
             "manually.";
    const std::optional<std::string> active = active_repo_name();
    if (!active) return "No active local root.";
    auto r = activate_repo(*active, force_rebuild);
    return r ? std::move(*r) : "rebuild failed: " + r.error();
  }
  // The sweep runs before the arguments are looked at, so even a refused call may remove idle
  // clones; its note leads whichever reply follows.
  std::string reply = sweep_idle_repos();
  // An update works on the active repo and ignores both `name` and `remove`.
  if (update) {
    const std::optional<std::string> active = active_repo_name();
    if (!active) return reply + "No active repository. Call repo_management('org/repo') first.";
    auto r = activate_repo(*active, force_rebuild);
    return reply + (r ? std::move(*r) : "update failed: " + r.error());
  }
  // Without a name the call lists, even when `remove` is set, so a deletion needs an explicit
  // name.
  if (!name) return reply + listing();
  // This check must come before delete_repo and activate_repo, which receive the name as it was
  // passed in.
  if (auto refusal = check_workspace_repo_name(*name)) return reply + *refusal;
  if (remove) return reply + delete_repo(*name);
  auto r = activate_repo(*name, force_rebuild);
  return reply + (r ? std::move(*r) : "activate failed: " + r.error());
}

}  // namespace ombrix::mcp
