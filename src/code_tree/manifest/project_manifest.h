// A project's manifest as the code-tree builder reads it: name, version,
// authors, licence, repository, declared dependencies, and the directories
// that hold the project's sources and tests. Read from "pyproject.toml" or
// "Cargo.toml" (discovery prefers pyproject.toml); each read builds new
// records from the files on disk.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "code_tree/parsers/grammars.h"

namespace ombrix::code_tree {

struct SourceRoot {
  // The project root joined with the configured path (an absolute configured
  // path replaces the root, as path joining does).
  std::filesystem::path path;
  std::optional<std::string> language;
  // The rule that found it: "poetry-packages", "setuptools-packages",
  // "setuptools-find", "hatch-packages", "python-package", "pytest",
  // "test-dir", "auto:<dir>", "rust-crate", "workspace:<member>",
  // "rust-integration-tests".
  std::optional<std::string> kind;
  bool is_test = false;
};

struct Dependency {
  std::string name;
  std::optional<std::string> version_spec;
  std::optional<std::string> group;
  bool is_dev = false;
  bool is_optional = false;
};

struct ProjectManifest {
  std::string name;
  std::optional<std::string> version;
  std::optional<std::string> description;
  std::vector<std::string> languages;
  std::vector<std::string> authors;
  std::optional<std::string> license;
  std::optional<std::string> repository_url;
  std::string manifest_path;
  std::optional<std::string> build_system;
  std::vector<SourceRoot> source_roots;
  std::vector<SourceRoot> test_roots;
  std::vector<Dependency> dependencies;
  std::map<std::string, nlohmann::json> extra;
};

// "pyproject.toml" when it is a regular file in the root (an unreadable one
// gives none, Cargo.toml is then not tried), else "Cargo.toml"; none without
// either.
std::optional<ProjectManifest> read_project_manifest(const std::filesystem::path& project_root);
TextResult<ProjectManifest> read_pyproject_manifest(const std::filesystem::path& manifest_path,
                                                    const std::filesystem::path& project_root);
TextResult<ProjectManifest> read_cargo_manifest(const std::filesystem::path& manifest_path,
                                                const std::filesystem::path& project_root);

// One requirement string split at its first '!', '<', '=', '>' or '~' into
// name and version_spec (each trimmed); extras and markers are not read.
Dependency parse_requirement(std::string_view text);

// `path` relative to `root` when it lies under it, else in full, as text
// (invalid UTF-8 replaced).
std::string path_text_under(const std::filesystem::path& path, const std::filesystem::path& root);

}  // namespace ombrix::code_tree
