// The workspace: which source tree the agent works on.
//
// GitHub mode keeps shallow clones under "<dir>/repos/<owner>/<repo>",
// tracked in "<dir>/inventory.json". Local mode binds one existing
// directory (the configured root, made canonical) and lets the active root
// move to any directory inside it; its inventory lives in
// "<root>/.mcp-workspace/inventory.json".
//
// Thread safety: handles share one state. The root lock covers the active
// name and path, which always change together; it is never held while git
// or the hook runs. The inventory mutex is held from each load of the
// inventory to its save, so overlapping calls never lose each other's
// updates; it too is released before git and the hook run.
//
// Agent input reaches git only as a repository name that passed
// check_workspace_repo_name, always after "--" on git's command line.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "common/result.h"
#include "mcp/server/inventory.h"

namespace ombrix::mcp {

enum class WorkspaceKind { Github, Local };

// Called after an activation with (source directory, name); any thread.
using PostActivateHook = std::function<Expected<void, std::string>(const std::string&, const std::string&)>;

struct WorkspaceState {
  WorkspaceKind kind = WorkspaceKind::Github;
  std::string workspace_dir;
  uint32_t stale_after_days = 0;
  mutable std::shared_mutex root_lock;
  std::optional<std::string> active_name;
  std::optional<std::string> active_path;
  std::mutex inventory_mutex;
  PostActivateHook post_activate;
};

class Workspace {
 public:
  static Expected<Workspace, std::string> open(const std::string& workspace_dir, uint32_t stale_after_days,
                                               PostActivateHook hook);
  static Expected<Workspace, std::string> open_local(const std::string& root, PostActivateHook hook);

  WorkspaceKind kind() const { return state_->kind; }
  const std::string& workspace_dir() const { return state_->workspace_dir; }
  std::optional<std::string> active_repo_name() const;
  std::optional<std::string> active_repo_path() const;
  std::optional<std::string> last_built_sha(const std::string& name) const;
  std::string inventory_path() const;

  Expected<std::string, std::string> activate_repo(const std::string& name, bool force) const;
  std::string set_root_dir(const std::string& path) const;
  std::string repo_management(const std::optional<std::string>& name, bool remove, bool update,
                              bool force_rebuild) const;

 private:
  explicit Workspace(std::shared_ptr<WorkspaceState> s) : state_(std::move(s)) {}
  std::string clone_dir(const std::string& name) const;
  void set_active(std::optional<std::string> name, std::optional<std::string> path) const;
  std::string sweep_idle_repos() const;
  void prune_empty_org_dirs() const;
  std::string delete_repo(const std::string& name) const;
  std::string listing() const;

  std::shared_ptr<WorkspaceState> state_;
};

// None when `name` is a valid org/repo; else the refusal text.
std::optional<std::string> check_workspace_repo_name(std::string_view name);
// "local/" + the last name component of `path` ("local/local" without one).
std::string local_display_name(const std::string& path);

}  // namespace ombrix::mcp
