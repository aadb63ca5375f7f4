// The five built-in skill documents, compiled into the module.
#include "mcp/server/skills.h"

namespace ombrix::mcp {

namespace {

// The raw literal ends only at a closing parenthesis followed by skill and a quote, so quotes,
// backslashes and parentheses inside stand as typed. Everything in between is document text: a C++
// comment put there would become part of it. The opening --- follows the delimiter directly, so
// the front matter starts at the first byte. The description is a double-quoted YAML value, which
// is why a quote inside it is written with a backslash; a bare one would end the value early. The
// default of 200 matches is plain prose, tied to no constant here.
constexpr std::string_view k_grep = R"skill(---
name: grep
description: "Search code using regex patterns across the configured source roots, with file-glob scoping and result caps. TRIGGER when the user wants to find a symbol or string across files (function/class/variable name, error message, log line), locate call sites textually, hunt for patterns by file type, or sweep a codebase for occurrences of a name. ALSO TRIGGER when grep would be the natural shell tool — surfacing it here keeps the agent inside the framework's source sandbox. SKIP when the codebase has a knowledge graph and the question is structural (\"where is X defined?\", \"what calls Y?\") — graph queries are exact, grep is fuzzy. SKIP for single-file reads (use read_source) and directory layout questions (use list_source)."
applies_to:
  toolwerk: ">=0.3.35"
references_tools:
  - grep
references_arguments:
  - grep.pattern
  - grep.glob
  - grep.max_results
auto_inject_hint: true
---

# `grep` methodology

## Overview

`grep` runs a regular expression across every configured source root and
returns line-level matches. It is the broad-sweep tool: use it while you do
not yet know which file holds what you want. As soon as a match points at a
file, switch to `read_source` for the surrounding code, and to `list_source`
when you need to see how the directory around it is laid out. A good search
is one pass that lands on two or three candidates, not ten passes that each
return a screenful.

## Quick Reference

| Task | Approach |
|---|---|
| Find a function definition | `grep(pattern=r"(def|fn)\s+parse_config\b", glob="*.py")` |
| Find call sites of a known function | `grep(pattern=r"\bparse_config\(")` |
| Find every error path of a module | `grep(pattern=r"raise |Err\(", glob="src/loader/**")` |
| Trim a huge match set | add `glob="src/**/*.rs"` or a negation such as `glob="!vendor/**"` |
| Hit the `max_results` cap | Tighten the pattern — don't raise the cap blindly |

## Choosing a good pattern

- Be specific and anchor on syntax: `def load_graph` finds the definition,
  `load_graph` alone finds every mention, comments and strings included.
- Use word boundaries (`\b`) so that `parse` does not also match `parser`
  and `reparse`.
- Escape regular-expression metacharacters: `\.`, `\(`, `\[`, `\$`. An
  unescaped `.` matches any character, so `config.load` also matches
  `config_load` and `configXload`.
- Match the surrounding language: `fn name` in Rust, `def name` in Python,
  `function name` or `name =` in JavaScript, `func name` in Go, `class Name`
  or `struct Name` for types.
- Prefer one pattern with alternation (`(TODO|FIXME)`) over two searches.
- Pass `case_insensitive=True` only when the casing is really unknown, such
  as a phrase from an error message; identifiers have one spelling.

## Scoping with `glob`

A glob narrows the search and makes it faster. Examples:

- one language: `glob="*.py"`
- one subtree: `glob="src/server/**"`
- test files anywhere: `glob="**/test_*.py"`
- everything except a directory: `glob="!vendor/**"`

Add a negation glob when generated code, copied dependencies or lock files
swamp the result (`dist/`, `target/`, `node_modules/`). Globs are matched
against the path relative to the source root, so `src/**` means the `src`
directory at the top of a root, not any directory named `src`.

## Reading results

Results read `path:line: matched-line`. Treat each match as a pointer, not
as the answer:

1. Pick the most specific match: a definition beats a mention, a source
   file beats a test, a test beats documentation.
2. Open it with `read_source(file_path, start_line=…, end_line=…)`, with 10
   to 20 lines of context on each side.
3. Widen the window instead of searching again when the context is not
   enough.

With `context=2` each match comes with two lines on each side, which is
often enough to tell a definition from a call without opening the file.

## Common Pitfalls

- ❌ A generic pattern (`error`, `data`) that returns 200 or more matches.
  ✅ Add syntax, word boundaries and a glob until the matches fit on a page.
- ❌ Searching again after the file is found. ✅ Read it with `read_source`.
- ❌ Searching for a function name without the call parentheses when you
  want call sites. ✅ `\bname\(`.
- ❌ Forgetting that a pattern is a regular expression: `a.b(c)` is not the
  literal text. ✅ Escape it: `a\.b\(c\)`.
- ✅ Glob early: the smaller the tree, the faster and clearer the answer.
- ❌ Searching for a whole sentence from an error message that is built
  from pieces at run time. ✅ Search for its longest fixed fragment, such
  as `"failed to open"`, and read the code around each hit.
- ❌ Using grep for structural questions. ✅ When a knowledge graph is
  loaded, ask it (`cypher_query`): definitions and callers are exact there.

## When `grep` is the wrong tool

- A known symbol's definition or its callers: ask the graph. A textual
  search misses calls through aliases and finds names in comments.
- One file you already know: `read_source`; its `grep` argument filters
  inside that file without a sweep of the whole tree.
- What a directory holds: `list_source`.
- Which files exist by name (every `Makefile`, every migration): a
  `list_source` with a glob, not a pattern that matches any line.

## Size limits

`grep` stops at `max_results` (default 200) and says so in a note. Hitting
the cap means the pattern needs tightening, a glob, or a split by directory;
raising the cap only moves the flood into the conversation. If a sweep
really must be complete (every call site before a rename), split it by
subtrees and run one search per directory.
)skill";

constexpr std::string_view k_read_source = R"skill(---
name: read_source
description: "Read source files from the configured source roots, with optional line slicing and in-file regex filtering. TRIGGER when the user wants the actual contents of a file at a known path, to slice into a specific line window after `grep` has pointed somewhere, to extract a function or section, or to filter to lines matching a pattern within a file. The framework enforces path-traversal protection — `..`, absolute paths, and symlinks that escape the configured roots all reject. ALSO TRIGGER when the user names a file (\"show me src/lib.rs\", \"open the manifest YAML\", \"what's in that test file\") rather than asking the agent to discover it. SKIP for locating which file holds something (use grep), seeing directory layout (use list_source), or reading binary artefacts and large logs (the tool is for source code, not raw artefacts)."
applies_to:
  toolwerk: ">=0.3.35"
references_tools:
  - read_source
references_arguments:
  - read_source.file_path
  - read_source.start_line
  - read_source.end_line
  - read_source.grep
  - read_source.grep_context
  - read_source.max_chars
auto_inject_hint: true
---

# `read_source` methodology

## Overview

`read_source` is the focused-read tool. Use it once `grep` or a graph query
has pointed at a file, or when the user names the file. It returns the file
whole, a window of lines, or the lines that match a pattern with context.
It does not search: when you do not know which file to open, go back to
`grep`, and when you do not know what the directory holds, to
`list_source`. Quote what you read with its path and line numbers, so the
user can find it again.

## Quick Reference

| Task | Approach |
|---|---|
| Read a small file whole (under about 300 lines) | `read_source(file_path="src/config.py")` |
| A window around a known line | `read_source(file_path, start_line=120, end_line=160)`, about 20 lines on each side |
| A function by name | locate it with `grep` first, then read the window around the hit |
| A large file, filtered | `read_source(file_path, grep=r"def \w+", grep_context=2)` |
| A rejected path | The root binding is wrong, not the path; ask, don't work around |

## Path semantics

- `file_path` is relative to the configured source roots: it is neither an
  absolute path nor relative to the server's working directory. Write
  `src/server/main.rs`, not `/home/me/repo/src/server/main.rs` and not
  `./src/server/main.rs` from wherever the shell happens to be.
- Traversal attempts (`..`, absolute paths outside the roots, links that
  lead out) are rejected. A rejection signals a server configuration issue,
  not something to route around.
- With several roots the path is tried against each in turn, and the first
  match wins. When two roots hold a file of the same relative path, the
  answer comes from the first root; say so if the difference matters.

## Slicing

- By default the whole file comes back. Slice files over about 200 lines.
- `start_line` and `end_line` are 1-based and inclusive: `start_line=10,
  end_line=20` returns eleven lines.
- `start_line` alone reads to the end of the file; `end_line` alone reads
  from the start.
- Line numbers from a `grep` result can be used directly: a match at line
  412 is read with `start_line=395, end_line=440`.

## In-file filtering with `grep`

`grep` keeps the lines of the requested slice that match the pattern;
`grep_context` adds that many lines on each side (2 by default). Windows that
touch or overlap are merged, and separate windows are divided by `--`. The
filter and the slice combine: `start_line=1000, end_line=2000, grep="TODO"`
looks for TODO only in that range.

## Output sizing

`max_chars` caps the returned text and `max_matches` the number of matched
lines shown. Narrow the window or the pattern before lowering the caps: a cut
answer hides exactly the part you did not know to ask for. When the answer
says it was cut, read the rest as a second window instead of the whole file
again.

## Common Pitfalls

- ❌ Reading a 3,000-line file whole. ✅ Slice it, or filter with `grep`.
- ❌ Guessing paths. ✅ Confirm them with `list_source` or `grep` first.
- ❌ Asking for `end_line` beyond the file's end and reading the short
  answer as a missing part. ✅ The file ends there; nothing was cut.
- ❌ Retrying a rejected path with `..` or an absolute path. ✅ Ask which
  root should hold the file.
- ❌ Reading the same file three times in small windows. ✅ One window wide
  enough for the whole function.
- ✅ Read a little more context rather than issuing a second search.

## When `read_source` is the wrong tool

- The file is not yet located: `grep`.
- The question is about layout: `list_source`.
- Symbol navigation (who calls what): a graph query. Reading every file
  that mentions a name is slower and still misses indirect calls.
- Binary artefacts and huge logs are not its job: it is for source code.
  Compiled objects, archives and images come back as noise, and a log of
  millions of lines should be searched, not read.

## Common patterns

- Read a function: `grep(pattern=r"def load\b")`, then
  `read_source(file_path, start_line=hit-5, end_line=hit+40)`.
- Read a small file: `read_source(file_path="pyproject.toml")`.
- Every error path of a module: `read_source(file_path, grep="raise|except", grep_context=3)`.
- A test fixture: `read_source(file_path="tests/conftest.py", grep="@pytest.fixture", grep_context=8)`.
- The imports of a file: `read_source(file_path, end_line=40)`.
- The end of a long file (its entry point or its exports):
  `read_source(file_path, start_line=last-60)` once a first read has told
  you how many lines it has.
- A configuration key: `read_source(file_path="config/settings.yaml", grep="^\s*timeout", grep_context=4)`
  shows the key with the block around it.
)skill";

// The depth rules appear in the quick reference, in the depth section and in the examples, so a
// changed meaning has to be carried through all of them: 0 is the named directory alone, 1 its own
// entries, 2 one level more. The sample tree is drawn with multi-byte characters, so the size of
// this view counts bytes, not visible characters; a cut at an arbitrary offset could split one.
// The fenced block and its indentation are content too, and reindenting the literal to match the
// surrounding code would alter the document.
constexpr std::string_view k_list_source = R"skill(---
name: list_source
description: "List directory contents under the configured source roots in tree format, with optional depth control. TRIGGER when the user wants to see how a repository is organized (\"what's in this repo?\", \"show me the layout\", \"first contact\" exploration), confirm a path exists before passing it to `read_source` or `grep`, drill into a subdirectory to see its modules, or spot conventions (monorepo `crates/`/`packages/`, test layout `tests/`/`test/`, migrations dir). ALSO TRIGGER when an agent has been wandering in `read_source` for a while without finding what it wants — a quick `list_source` of the parent dir often reveals what they missed. SKIP for finding files by content (use grep with a glob), reading file contents (use read_source), or symbol-graph navigation (use cypher_query / equivalent when available)."
applies_to:
  toolwerk: ">=0.3.35"
references_tools:
  - list_source
references_arguments:
  - list_source.path
  - list_source.depth
auto_inject_hint: true
---

# `list_source` methodology

## Overview

`list_source` is the layout-discovery tool: a tree listing of a directory
under the primary source root, depth-limited. Use it on first contact with a
repository and to confirm paths before `read_source` or `grep`. It tells you
where things are, never what they say: switch to `grep` to find content and
to `read_source` to read it.

## Quick Reference

| Task | Approach |
|---|---|
| Top-level survey | `list_source(path=".")` (the default depth 1) |
| Drill into a source directory | `list_source(path="src", depth=2)` |
| Confirm that a path exists | `list_source(path="src/server", depth=0)` |
| Spot conventions | look for `crates/`, `packages/`, `tests/`, `migrations/` at the top level |
| Avoid dependency and build output | do not descend into `node_modules/`, `target/`, `dist/`, `.venv/` |

## When to reach for `list_source`

- First contact with a repository: what is in it, how is it organised?
- Confirming a path before passing it to `read_source` or `grep`.
- Spotting conventions: a monorepo (`crates/`, `packages/`), non-public code
  (`internal/`, `private/`), migrations directories.
- After `read_source` missed twice: the file may have moved or been split,
  and the parent directory's listing shows its new name.
- Before a broad `grep`: the listing names the directories worth a glob and
  those to exclude with a negation.

## Depth control

- `depth` defaults to 1: the directory's own entries.
- 2 shows one more level of a source tree.
- 3 or more only with a reason: the listing grows fast.
- 0 returns only the named directory itself, a cheap existence check of a
  path you are about to use.

Drilling down level by level costs a few small calls; one deep listing of
a large repository costs the whole context.

## Reading the tree output

The tree is indented by level and may be drawn with `├─` and `└─`; directory
names end in `/`, and sizes or line counts appear beside files where they are
known. Look for build manifests (`pyproject.toml`, `Cargo.toml`,
`package.json`), CI and script directories (`.github/`, `scripts/`), test
directories and documentation (`docs/`, `README`). A very large file beside
small ones is often generated; read its neighbours first.

```
./
├─ Cargo.toml
├─ crates/
│  ├─ core/
│  └─ server/
├─ docs/
├─ scripts/
└─ tests/
```

A listing like this one says: a Rust workspace of two crates, tests kept
apart from the crates, helper scripts beside them. The next call is
`list_source(path="crates/server", depth=2)`, not a deeper listing of `.`.

## Common Pitfalls

- ❌ A depth-5 listing of the whole repository. ✅ Depth 1, then drill down.
- ❌ Listing to find a file by its content. ✅ `grep` with a glob.
- ❌ Descending into dependency or build-output directories. ✅ Skip them.
- ❌ Passing an absolute path. ✅ Paths are relative to the source root.
- ❌ Listing the same directory again after each read. ✅ Keep the first
  listing in mind; the tree does not change while you read it.
- ✅ List the parent directory when `read_source` keeps missing.

## When `list_source` is the wrong tool

- Finding files by content: `grep` with a glob.
- Reading file contents: `read_source`.
- Symbol-graph navigation: `cypher_query` or its equivalent when available.

## Common patterns

- First contact: `list_source(path=".")`, then `list_source(path="src", depth=2)`.
- Before reading: `list_source(path="tests", depth=1)` to pick the right test file.
- Only the directories: `list_source(path="src", depth=3, dirs_only=True)`
  shows the shape of a deep tree without its files.
- One kind of file: `list_source(path="migrations", glob="*.sql")` lists the
  migrations in their order of names, which is usually their order of use.
- Check that a feature is wired up: `list_source(path="crates/toolwerk/src/server/")`
  and look for a `skills/` directory; if `skills/` isn't listed, the feature
  isn't wired up.
)skill";

// The rule that picks a mode is stated in the decision tree, in the bullets after it and again
// among the pitfalls, and the three must agree: number is tested before query, and LIST is what
// remains when neither is set. By that order a call with number=1234 and query="memory" is a FETCH
// and its query has no effect. The ids cb_N, patch_N, comment_N and overflow are spelled as
// literal argument values for the agent to send back, so a change of their form has to be repeated
// in the description, the tables and the examples.
constexpr std::string_view k_github_issues = R"skill(---
name: github_issues
description: "Search, list, or fetch GitHub issues, pull requests, and Discussions, with smart compaction and drill-down via element_id. TRIGGER when the user names a specific issue/PR/discussion number (FETCH mode with `number=N`), wants to search across topics by keyword (SEARCH mode with `query=\"...\"`), wants to see recent open items in a repo (LIST mode, no args), or wants to drill into a collapsed element (code block `cb_N`, patch `patch_N`, long comment `comment_N`, or `overflow`) inside a previously-fetched issue using `element_id=`. ALSO TRIGGER for questions like \"what's been broken lately?\", \"how was this handled before?\", \"read PR 1234\" — these map cleanly to LIST / SEARCH / FETCH respectively. The tool only registers when `GITHUB_TOKEN` is reachable at boot; if it doesn't appear in `tools/list`, the server has no token. SKIP for commits, branches, releases, or repo metadata (use github_api), reading the actual code a PR touches (use read_source against the local checkout — the conversation tells you *why*, the code tells you *what*), or authoring/commenting on issues (out of scope, read-only)."
applies_to:
  toolwerk: ">=0.3.35"
references_tools:
  - github_issues
references_arguments:
  - github_issues.number
  - github_issues.query
  - github_issues.kind
  - github_issues.state
  - github_issues.element_id
  - github_issues.lines
  - github_issues.grep
  - github_issues.refresh
auto_inject_hint: true
---

# `github_issues` methodology

## Overview

`github_issues` is a three-mode tool over GitHub issues, pull requests and
Discussions: FETCH one item by number, SEARCH by keywords, or LIST recent
items. Fetched items are compacted to a budget; what was collapsed can be
drilled into with `element_id`. The conversation on an issue tells you why
something changed and what was tried; the code itself is read with
`read_source` against the local checkout, and commits, branches and releases
belong to `github_api`.

## Quick Reference

| Task | Approach |
|---|---|
| Read a given issue or pull request | `github_issues(number=1234)`, then `github_issues(number=1234, element_id="patch_1")` for the diff |
| Recent breakage | `github_issues()`: LIST with the defaults `state="open"`, `kind="all"` |
| How was this handled before? | `github_issues(query="segfault on load", state="closed")` |
| Filter by labels | `github_issues(query="memory", labels="bug,help-wanted")` |
| Drill into a collapsed code block | `github_issues(number=1234, element_id="cb_1", lines="10-25", grep="error")` |
| Truncated output | `github_issues(number=1234, element_id="overflow")` |
| Bypass the cache | `github_issues(number=1234, refresh=true)` |

## Mode dispatch — decision tree

```
1. Do you know the number?            -> FETCH: github_issues(number=N)
2. Do you have keywords?              -> SEARCH: github_issues(query="...")
3. Do you want what is recent?        -> LIST: github_issues()
4. Is something collapsed in a fetch? -> github_issues(number=N, element_id="cb_1")
```

Answer the questions in order and stop at the first yes. A number quoted by
the user ("see #1234", "PR 1234") is always question 1, even when the same
message also contains keywords.

## Mode dispatch — what triggers what

- FETCH when `number` is set.
- SEARCH when `query` is set and `number` is not.
- LIST when neither is set.
- `kind` is one of "issue", "pr", "discussion" or "all" (the default).
- `state` is "open" (the default for LIST and SEARCH), "closed" or "all";
  for FETCH it is ignored, since a number names one item whatever its state.

## FETCH compaction and `element_id` drill-down

- Code blocks over about 30 lines collapse to `[cb_N: collapsed N-line code block]`.
- Patches collapse to `[patch_N: collapsed N-line patch]`.
- Long maintainer comments keep their head and tail; other long comments are
  cut harder; bot comments are filtered out.
- Each collapsed element has a stable id (`cb_1`, `patch_1`, `comment_3`, …);
  a second call with `element_id` returns it whole, optionally sliced by
  `lines="10-25"` or filtered by `grep`.
- Output over the whole-response budget ends with the element `overflow`.
- Short comments, the description and the timeline of labels and
  cross-references are kept as they are: they are what the compaction is
  there to leave room for.

The ids are stable for one fetched item: `cb_2` of issue 1234 is the same
block in every drill-down until the issue is fetched again with
`refresh=true`. A drill-down answer is not compacted again, so slice a long
patch with `lines` or `grep` rather than asking for all of it:

```
github_issues(number=1234)                                  # the digest
github_issues(number=1234, element_id="patch_1", grep="def load")
github_issues(number=1234, element_id="comment_3")          # one long comment
```

## SEARCH efficiency

Quote phrases (`query="\"connection reset\""`), combine with `state`, filter
by comma-separated `labels`, and lower `limit` (default 20) when a glance is
enough. Search for the words a reporter would have used (the error text, the
function name in a traceback), not for your own summary of the problem.
Restrict with `kind="pr"` when you want the change that fixed something
rather than the report of it. Two or three narrow searches with different
wordings find more than one broad search with a high `limit`: each result
list is ordered by relevance, and the tail of a long list is rarely what
you want.

## Common Pitfalls

- ❌ Giving both `query` and `number`: `number` wins; SEARCH is silently ignored.
- ❌ Reading code through PR comments. ✅ Read the checkout with `read_source`.
- ❌ Treating a `[cb_N: …]` marker as content. ✅ Drill into it.
- ❌ Fetching again between drills. ✅ The cache keeps the issue.
- ❌ `refresh=true` on every call. ✅ Only when the item changed since the
  first fetch in this session (a new comment, a merge).
- ❌ Concluding "no such issue" from an empty SEARCH with the default
  `state="open"`. ✅ Search again with `state="all"` before saying so.
- ✅ Quote the issue number and title when you report what you found, so
  the user can open it and check the conclusion for themselves later on.

## When `github_issues` is the wrong tool

- Commits, branches, releases or repository metadata: `github_api`.
- The code a pull request touches: `read_source` against the local checkout.
- Writing issues or comments: out of scope, the tool is read-only.
- Questions about the code as it is now: the conversation may be years old;
  `grep` and `read_source` show the present state.

## Common patterns

- Triage: LIST, then FETCH the two or three that look related.
- Archaeology: SEARCH closed items for the error text, FETCH the best hit,
  drill into its patch.
- Review a pull request: FETCH it, read the description and the review
  comments, drill into `patch_1`, then open the touched files with
  `read_source` to see them whole.
- Discussions: `github_issues(query="roadmap", kind="discussion")` finds
  design talk that never became an issue.
- Follow a reference: a fetched item that mentions "#987" or "fixed by
  #1002" is followed with `github_issues(number=987)`; stop after two or
  three hops and summarise, since each hop costs a whole digest.
- Check that a bug is still open before reporting it:
  `github_issues(query="\"index out of range\" parse_header", state="all")`.

## Authorisation

The tool is registered only when `GITHUB_TOKEN` is reachable at start-up; if
it is missing from the tool list, the server has no token. Asking the user
to paste a token into the conversation does not help: the server reads it
from its environment when it starts, so it has to be set there and the
server restarted.
)skill";

// The advice hangs on one comparison, HEAD against last_built_sha: equal means the hook is
// skipped, different means it runs and the new SHA is recorded. That is why the text discourages
// an update straight after a set of a known repository, which has been through the same gate, and
// keeps force_rebuild for a graph that is wrong although the commit is unchanged. Unlike the other
// four documents, this one lists a second tool in references_tools, set_root_dir, because it
// explains how to tell the two workspace modes apart by which tool is offered.
constexpr std::string_view k_repo_management = R"skill(---
name: repo_management
description: "Clone GitHub repos into the workspace, swap which repo is currently active, update clones to latest, force a rebuild, or delete a tracked repo. TRIGGER when the user wants to start work on a new repo (`set` with `name=\"org/repo\"`), pull latest on the active checkout (`update`), see the workspace inventory (`list`), drop a clone to reclaim disk (`delete`), or bypass the last-built-SHA gate (`force_rebuild`). ALSO TRIGGER for phrasings like \"switch to numpy\", \"what repos do I have?\", \"rebuild the graph\" — these map to set / list / force_rebuild. The tool only registers in workspace mode (`--workspace DIR` with `kind: github`); local-workspace deployments use `set_root_dir` instead. SKIP for reading code (use read_source/grep — repo_management only chooses *which* checkout the source tools see), one-off GitHub API queries without cloning (use github_api or github_issues), or pointing at a directory that's not on GitHub (use a local-mode workspace with `set_root_dir`)."
applies_to:
  toolwerk: ">=0.3.35"
references_tools:
  - repo_management
  - set_root_dir
references_arguments:
  - repo_management.action
  - repo_management.name
  - repo_management.expire_days
auto_inject_hint: true
---

# `repo_management` methodology

## Overview

`repo_management` is the control surface of a GitHub-mode workspace: it
clones repositories into the workspace, switches which one is active (the
one the source tools see), updates clones, and tears idle ones down on a
time-to-live. It is registered only in workspace mode. It reads no code
itself: once a repository is active, `read_source`, `grep` and
`list_source` work on its checkout, and the graph tools on the graph built
from it.

## Quick Reference

| Action | Effect |
|---|---|
| `set` | clone `name` ("org/repo") if needed and make it the active repository |
| `update` | fetch and fast-forward the active clone to the latest commit |
| `delete` | remove a tracked clone and its inventory entry |
| `list` | show the workspace inventory: clones, active one, last use |
| `force_rebuild` | run the post-activate hook even when the commit is unchanged |

`set` of a repository that is already cloned does not clone it again: it
switches to the existing checkout and brings it up to date, which is cheap.
The first `set` of a large repository can take a while; say so to the user
rather than calling it twice.

## Workspace types: github vs. local

- GitHub mode (`kind: github`) clones under the workspace directory and
  offers `repo_management`.
- Local mode (`kind: local`) binds an existing directory and offers
  `set_root_dir` instead.
- A server offers one of the two tools, never both.

If the tool list has `set_root_dir` and no `repo_management`, the server is
in local mode: there is nothing to clone, and a request such as "switch to
numpy" means pointing `set_root_dir` at a directory that already holds it.

## SHA-gating and the post-activate hook

1. Bring the clone up to date (`set` of a known repository, `update`) or
   look up its current commit.
2. Compare HEAD with the inventory's `last_built_sha`.
3. When they match, skip the hook: the graph built from that commit is still
   warm.
4. Otherwise run the hook (which rebuilds, for example, an ombrix code graph
   or another graph that depends on the warm cache) and record the new SHA.

`force_rebuild` is the way around the gate. Use it when the graph is known
to be wrong for another reason (the hook failed half-way, the build settings
changed), not to make a switch feel fresher: with an unchanged commit the
rebuilt graph is the same graph.

## TTL cleanup

`expire_days` decides when idle clones are removed. The cleanup runs lazily,
when the tool is next used; `expire_days=0` disables TTL cleanup entirely.
The active repository is never swept. A swept clone stays in the inventory,
marked stale, so `list` still shows it and a later `set` clones it afresh.
The reply of the call that swept names the repositories it removed.

## Common patterns

- Start work on a repository: `repo_management(action="set", name="numpy/numpy")`.
- Pull the latest: `repo_management(action="update")`.
- Reclaim disk: `repo_management(action="list")`, then `delete` the stale ones.
- Compare two projects: `set` the first, answer from it, then `set` the
  second; each switch keeps the other clone and its graph for a cheap
  switch back.
- After a merge upstream: `update`, then ask the graph again; the hook has
  already rebuilt it if the commit moved.

## Common Pitfalls

- ❌ Reading code through this tool. ✅ It only chooses which checkout the
  source tools see; read with `read_source` and `grep`.
- ❌ Forcing rebuilds on every switch. ✅ Trust the SHA gate.
- ❌ Calling `update` right after `set` of a known repository. ✅ `set`
  has already brought the clone up to date and run the gate.
- ❌ `name` without its organisation. ✅ Always "org/repo".
- ❌ A URL as `name` ("https://github.com/org/repo"). ✅ Only "org/repo";
  take the last two parts of a URL the user pastes.
- ❌ Deleting the repository the user is working in to "start clean".
  ✅ `update`, or `force_rebuild` when the graph is the problem.
- ✅ Call `list` before `set` when the user names a project vaguely: the
  inventory shows which spelling is already cloned.

## When `repo_management` is the wrong tool

- Reading code: `read_source` and `grep`.
- One-off GitHub queries without a clone: `github_api` or `github_issues`.
- A directory that is not on GitHub: a local-mode workspace with `set_root_dir`.
- Issues and pull requests of the active repository: `github_issues`; a
  clone is not needed to read them, nor a switch of the active repo.
)skill";

}  // namespace

// Gives callers a reference to one table that lasts until the process ends, so they may keep it
// without owning it. The table is built on the first call, and the language guarantees that
// concurrent first calls build it once. Building it on demand also makes the function usable from
// the initialiser of another static object: the texts it draws on are constexpr and exist before
// any dynamic initialisation.
const BundledSkills& bundled_skills() {
  // This table is the only way out for the texts, since their constants sit in an unnamed
  // namespace; a document added above stays out of reach until it has an entry here. Each entry
  // pairs a name with its text, and that name is written again as `name:` in the document's front
  // matter, so a rename has to touch both places. The texts are views of string literals, whose
  // storage lasts for the whole process, so no entry can outlive what it points to.
  static const BundledSkills list = {
      {"grep", k_grep},
      {"read_source", k_read_source},
      {"list_source", k_list_source},
      {"github_issues", k_github_issues},
      {"repo_management", k_repo_management},
  };
  return list;
}

}  // namespace ombrix::mcp
