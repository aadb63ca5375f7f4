#include "common/fs.h"
#include "common/deferred_tree_sync.h"
#include "common/tree_removal.h"

#include "common/user_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

namespace ombrix::fs {

GraphError errno_error(int err) { return GraphError::io(IoError::from_errno(err)); }
GraphError last_errno_error() { return errno_error(errno); }
GraphError io_error(std::string text) { return GraphError::io(IoError::custom(std::move(text))); }

std::string error_text(const GraphError& e) {
  if (const auto* io = e.get_if<graph_error::FileIo>()) return io->error.message();
  return e.message();
}

void UniqueFd::reset(int fd) {
  // close(2) is not retried on EINTR: on Linux the descriptor is gone anyway.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

namespace {

// Largest single read/write request; Linux transfers at most ~2 GiB per call.
constexpr size_t kMaxIoChunk = size_t{1} << 30;

Result<UniqueFd> open_with(const Path& path, int flags, mode_t mode = 0) {
  for (;;) {
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0) return UniqueFd(fd);
    if (errno != EINTR) return unexpected(last_errno_error());
  }
}

}  // namespace

Result<UniqueFd> open_read(const Path& path) { return open_with(path, O_RDONLY); }
Result<UniqueFd> open_read_write(const Path& path) { return open_with(path, O_RDWR); }
Result<UniqueFd> create_new_file(const Path& path, mode_t mode) {
  // O_EXCL with O_CREAT also refuses a symbolic link, dangling or not.
  return open_with(path, O_RDWR | O_CREAT | O_EXCL, mode);
}

// The name a temporary of `final_path` starts with. It only needs to be
// unique, not to carry the whole final name: kept well inside the 255-byte
// component limit.
static std::string temp_stem(const Path& final_path) {
  std::string stem = final_path.filename().native();
  if (stem.size() > 200) stem.resize(200);
  return "." + stem + ".tmp-";
}

Result<UniqueFd> create_temp_beside(const Path& final_path, Path& temp_path) {
  Path dir = final_path.parent_path();
  if (dir.empty()) dir = ".";
  std::string templ = (dir / (temp_stem(final_path) + "XXXXXX")).native();
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  // mkostemp creates the file exclusively with mode 0600 under a random name.
  int fd = ::mkostemp(buf.data(), O_CLOEXEC);
  if (fd < 0) return unexpected(last_errno_error());
  // Held while the file is open: remove_stale_temporaries tells a writer
  // that is still at work from one that died by this lock.
  (void)::flock(fd, LOCK_EX | LOCK_NB);
  temp_path = Path(std::string(buf.data()));
  return UniqueFd(fd);
}

Result<uint64_t> file_size(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return unexpected(last_errno_error());
  return static_cast<uint64_t>(st.st_size);
}

Status set_file_length(int fd, uint64_t bytes) {
  if (bytes > static_cast<uint64_t>(std::numeric_limits<off_t>::max()))
    return unexpected(io_error("invalid input: file length " + std::to_string(bytes) +
                               " does not fit in a file offset"));
  for (;;) {
    if (::ftruncate(fd, static_cast<off_t>(bytes)) == 0) return {};
    if (errno != EINTR) return unexpected(last_errno_error());
  }
}

Status read_exact_at(int fd, void* buf, size_t n, uint64_t offset) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    ssize_t r = ::pread(fd, p, std::min(n, kMaxIoChunk), static_cast<off_t>(offset));
    if (r < 0) {
      if (errno == EINTR) continue;
      return unexpected(last_errno_error());
    }
    if (r == 0) return unexpected(io_error("unexpected end of file"));
    p += r;
    n -= static_cast<size_t>(r);
    offset += static_cast<uint64_t>(r);
  }
  return {};
}

Status write_all_at(int fd, const void* buf, size_t n, uint64_t offset) {
  auto* p = static_cast<const char*>(buf);
  while (n > 0) {
    ssize_t r = ::pwrite(fd, p, std::min(n, kMaxIoChunk), static_cast<off_t>(offset));
    if (r < 0) {
      if (errno == EINTR) continue;
      return unexpected(last_errno_error());
    }
    if (r == 0) return unexpected(io_error("failed to write whole buffer"));
    p += r;
    n -= static_cast<size_t>(r);
    offset += static_cast<uint64_t>(r);
  }
  return {};
}

Status write_all(int fd, const void* buf, size_t n) {
  auto* p = static_cast<const char*>(buf);
  while (n > 0) {
    ssize_t r = ::write(fd, p, std::min(n, kMaxIoChunk));
    if (r < 0) {
      if (errno == EINTR) continue;
      return unexpected(last_errno_error());
    }
    if (r == 0) return unexpected(io_error("failed to write whole buffer"));
    p += r;
    n -= static_cast<size_t>(r);
  }
  return {};
}

Status sync_file(int fd) {
  for (;;) {
    if (::fsync(fd) == 0) return {};
    if (errno != EINTR) return unexpected(last_errno_error());
  }
}

Result<std::string> read_file(const Path& path) {
  OB_ASSIGN_OR_RETURN(auto fd, open_read(path));
  OB_ASSIGN_OR_RETURN(uint64_t size, file_size(fd.get()));
  std::string out;
  out.reserve(size);
  char buf[65536];
  for (;;) {
    ssize_t r = ::read(fd.get(), buf, sizeof buf);
    if (r < 0) {
      if (errno == EINTR) continue;
      return unexpected(last_errno_error());
    }
    if (r == 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  return out;
}

Status rename_path(const Path& from, const Path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return unexpected(last_errno_error());
  return {};
}

Status remove_file(const Path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return unexpected(last_errno_error());
  return {};
}

// ---- AtomicFile ----

Result<AtomicFile> AtomicFile::create(const Path& final_path) {
  Path temp;
  OB_ASSIGN_OR_RETURN(auto fd, create_temp_beside(final_path, temp));
  return AtomicFile(std::move(fd), std::move(temp), final_path);
}

AtomicFile::AtomicFile(AtomicFile&& o) noexcept
    : fd_(std::move(o.fd_)),
      temp_(std::move(o.temp_)),
      final_(std::move(o.final_)),
      committed_(o.committed_) {
  o.temp_.clear();
  o.committed_ = true;
}

AtomicFile& AtomicFile::operator=(AtomicFile&& o) noexcept {
  if (this != &o) {
    abandon();
    fd_ = std::move(o.fd_);
    temp_ = std::move(o.temp_);
    final_ = std::move(o.final_);
    committed_ = o.committed_;
    o.temp_.clear();
    o.committed_ = true;
  }
  return *this;
}

AtomicFile::~AtomicFile() { abandon(); }

void AtomicFile::abandon() {
  if (!committed_ && !temp_.empty()) ::unlink(temp_.c_str());
  committed_ = true;
  temp_.clear();
}

Status AtomicFile::write(const void* buf, size_t n) {
  if (committed_) return unexpected(io_error("write to a file already committed"));
  return write_all(fd_.get(), buf, n);
}

namespace {
// The root of this thread's DeferredTreeSync (with a trailing '/'); empty
// when none is alive.
thread_local std::string t_deferred_root;
}  // namespace

DeferredTreeSync::DeferredTreeSync(const Path& root) {
  if (!t_deferred_root.empty()) return;
  std::string r = root.lexically_normal().native();
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  if (r.empty() || r == "/") return;
  t_deferred_root = r + "/";
  active_ = true;
}

DeferredTreeSync::~DeferredTreeSync() {
  if (active_) t_deferred_root.clear();
}

bool DeferredTreeSync::covers(const Path& path) {
  if (t_deferred_root.empty()) [[likely]] return false;
  const std::string p = path.lexically_normal().native();
  return p.starts_with(t_deferred_root) || p + "/" == t_deferred_root;
}

Status AtomicFile::commit(bool sync) {
  if (committed_) return unexpected(io_error("file already committed"));
  // A tree synced whole before it is made visible (DeferredTreeSync): the
  // file's write-out starts now, without a wait, so that the tree's sync
  // later finds most of it on the disk.
  if (sync && DeferredTreeSync::covers(final_)) {
    (void)::sync_file_range(fd_.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
    sync = false;
  }
  if (sync) OB_TRY(sync_file(fd_.get()));
  OB_TRY(rename_path(temp_, final_));
  committed_ = true;
  temp_.clear();
  // The rename itself lasts only once the directory entry is on disk.
  if (sync) {
    Path dir = final_.parent_path();
    if (dir.empty()) dir = ".";
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return unexpected(last_errno_error());
    UniqueFd guard(dfd);
    OB_TRY(sync_file(dfd));
  }
  return {};
}

namespace {

// The process's file-creation mask, read without changing it (another
// thread may be creating a file meanwhile); the umask call pair otherwise.
mode_t current_umask() {
  if (FILE* f = std::fopen("/proc/self/status", "re")) {
    char line[256];
    unsigned mask = 0;
    bool found = false;
    while (std::fgets(line, sizeof line, f))
      if (std::sscanf(line, "Umask: %o", &mask) == 1) {
        found = true;
        break;
      }
    std::fclose(f);
    if (found) return static_cast<mode_t>(mask);
  }
  const mode_t mask = ::umask(022);
  ::umask(mask);
  return mask;
}

}  // namespace

mode_t default_file_mode() { return 0666 & ~current_umask(); }
mode_t default_dir_mode() { return 0777 & ~current_umask(); }

void remove_stale_temporaries(const Path& final_path) {
  Path dir = final_path.parent_path();
  if (dir.empty()) dir = ".";
  const std::string prefix = temp_stem(final_path);
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name(e->d_name);
    if (name.size() == prefix.size() + 6 && name.starts_with(prefix)) names.emplace_back(name);
  }
  ::closedir(d);
  for (const std::string& name : names) {
    const Path p = dir / name;
    int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    UniqueFd guard(fd);
    struct stat st {};
    // Only a regular file nobody holds the writer's lock on: its writer is gone.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) continue;
    (void)::unlink(p.c_str());
  }
}

void remove_leftover_dirs(const Path& parent, std::string_view prefix) {
  std::error_code ec;
  std::vector<Path> old;
  for (auto it = std::filesystem::directory_iterator(parent, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    const std::string n = it->path().filename().string();
    if (n.size() == prefix.size() + 6 && std::string_view(n).starts_with(prefix)) old.push_back(it->path());
  }
  for (const auto& p : old) (void)remove_tree(p);
}

Status write_user_file(const Path& path, std::string_view bytes) {
  remove_stale_temporaries(path);
  OB_ASSIGN_OR_RETURN(auto f, AtomicFile::create(path));
  if (::fchmod(f.fd(), default_file_mode()) != 0) return unexpected(last_errno_error());
  OB_TRY(f.write(bytes.data(), bytes.size()));
  return f.commit(true);
}

Status write_file_atomic(const Path& path, const void* data, size_t n) {
  OB_ASSIGN_OR_RETURN(auto f, AtomicFile::create(path));
  OB_TRY(f.write(data, n));
  return f.commit(true);
}

Status write_file_atomic(const Path& path, std::string_view bytes) {
  return write_file_atomic(path, bytes.data(), bytes.size());
}

// ---- scratch directories ----

Path temp_directory() {
  const char* t = std::getenv("TMPDIR");
  if (t && t[0] == '/') return Path(t);
  return Path("/tmp");
}

Result<ScratchDir> ScratchDir::create(const Path& parent, std::string_view prefix) {
  if (prefix.find('/') != std::string_view::npos || prefix.find('\0') != std::string_view::npos)
    return unexpected(io_error("invalid input: scratch directory prefix is not one path component"));
  std::string templ = (parent / (std::string(prefix) + "XXXXXX")).native();
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  // mkdtemp: a new directory under a random name, mode 0700, never one that
  // exists already.
  if (::mkdtemp(buf.data()) == nullptr) return unexpected(last_errno_error());
  return ScratchDir(Path(std::string(buf.data())));
}

Result<ScratchDir> ScratchDir::create_in_temp(std::string_view kind) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  std::string prefix = "ombrix_" + encode_name_component(kind) + "_" +
                       std::to_string(::getpid()) + "_" + std::to_string(ns) + "_";
  return create(temp_directory(), prefix);
}

ScratchDir::ScratchDir(ScratchDir&& o) noexcept
    : path_(std::move(o.path_)), owned_(o.owned_) {
  o.owned_ = false;
  o.path_.clear();
}

ScratchDir& ScratchDir::operator=(ScratchDir&& o) noexcept {
  if (this != &o) {
    if (owned_) (void)remove();
    path_ = std::move(o.path_);
    owned_ = o.owned_;
    o.owned_ = false;
    o.path_.clear();
  }
  return *this;
}

ScratchDir::~ScratchDir() {
  if (owned_) (void)remove();
}

Status ScratchDir::remove() {
  if (!owned_ || path_.empty()) return {};
  OB_TRY(remove_tree(path_));
  owned_ = false;
  return {};
}

namespace {

// Removes every entry of the open directory `dfd`, descending into
// subdirectories through descriptors opened with O_NOFOLLOW: a symbolic link
// is unlinked as an entry and never followed, and a directory swapped for a
// link between two calls is refused rather than entered.
Status remove_contents(int dfd) {
  int dup_fd = ::fcntl(dfd, F_DUPFD_CLOEXEC, 0);
  if (dup_fd < 0) return unexpected(last_errno_error());
  DIR* d = ::fdopendir(dup_fd);
  if (!d) {
    int e = errno;
    ::close(dup_fd);
    return unexpected(errno_error(e));
  }
  std::vector<std::string> names;
  errno = 0;
  while (dirent* ent = ::readdir(d)) {
    std::string_view n = ent->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  int read_err = errno;
  ::closedir(d);
  if (read_err != 0) return unexpected(errno_error(read_err));

  for (const auto& n : names) {
    if (::unlinkat(dfd, n.c_str(), 0) == 0 || errno == ENOENT) continue;
    if (errno != EISDIR && errno != EPERM) return unexpected(last_errno_error());
    int sub = ::openat(dfd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) return unexpected(last_errno_error());
    UniqueFd sub_fd(sub);
    OB_TRY(remove_contents(sub_fd.get()));
    if (::unlinkat(dfd, n.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
      return unexpected(last_errno_error());
  }
  return {};
}

}  // namespace

Status remove_tree(const Path& dir) {
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return unexpected(last_errno_error());
  }
  if (!S_ISDIR(st.st_mode)) return remove_file(dir);  // a link or file: only the entry
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return unexpected(last_errno_error());
  UniqueFd dfd(fd);
  OB_TRY(remove_contents(dfd.get()));
  if (::rmdir(dir.c_str()) != 0 && errno != ENOENT) return unexpected(last_errno_error());
  return {};
}

Status remove_tree_below(const Path& root, const Path& relative) {
  std::vector<std::string> parts;
  for (const Path& c : relative) parts.push_back(c.native());
  if (relative.is_absolute() || parts.empty()) return unexpected(errno_error(EINVAL));
  for (const std::string& c : parts) {
    if (c.empty() || c == "." || c == ".." || c.find('/') != std::string::npos) return unexpected(errno_error(EINVAL));
  }
  // The root itself is the caller's own setting and may be a link.
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return unexpected(last_errno_error());
  UniqueFd dir(fd);
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    int sub = ::openat(dir.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) {
      if (errno == ENOENT) return {};
      return unexpected(last_errno_error());
    }
    dir.reset(sub);
  }
  const char* last = parts.back().c_str();
  struct stat st;
  if (::fstatat(dir.get(), last, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return unexpected(last_errno_error());
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(dir.get(), last, 0) != 0 && errno != ENOENT) return unexpected(last_errno_error());
    return {};
  }
  int sub = ::openat(dir.get(), last, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (sub < 0) return unexpected(last_errno_error());
  UniqueFd target(sub);
  OB_TRY(remove_contents(target.get()));
  if (::unlinkat(dir.get(), last, AT_REMOVEDIR) != 0 && errno != ENOENT) return unexpected(last_errno_error());
  return {};
}

// ---- name encoding ----

namespace {

bool is_plain(unsigned char c, NameStyle style, bool first) {
  if (style == NameStyle::Readable)
    return c != '%' && c != '/' && c != '\\' && c >= 0x20 && c != 0x7F && !(first && c == '.');
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         (c == '_' && style == NameStyle::Strict) || c == '-';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;  // lower-case hex is not canonical
}

}  // namespace

// In the Strict and Joinable styles a component is at most kMaxNameComponent
// bytes, room left for the prefixes and extensions callers add within the
// file system's 255: a longer encoding keeps its start and ends in "~" and 32
// hex digits of two hashes of the whole name, so different names still get
// different components. Such a component does not decode; whoever must read
// the name back keeps it inside the file. A Readable encoding (the export
// files people open) is not shortened.
constexpr size_t kMaxNameComponent = 96;

std::string encode_name_component(std::string_view name, NameStyle style) {
  if (name.empty()) return "%";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size(); ++i) {
    auto c = static_cast<unsigned char>(name[i]);
    if (is_plain(c, style, i == 0)) {
      out.push_back(name[i]);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  if (style == NameStyle::Readable || out.size() <= kMaxNameComponent) return out;
  // Too long for a file name once a prefix or an extension is added: the
  // start of the encoding (never cut inside a "%XX"), "~" (which no
  // encoding holds) and 128 bits of two hashes of the whole name.
  size_t keep = kMaxNameComponent - 33;
  while (keep > 0 && (out[keep - 1] == '%' || (keep > 1 && out[keep - 2] == '%'))) --keep;
  uint64_t a = 0xcbf29ce484222325ULL, b = 0x9e3779b97f4a7c15ULL;
  for (unsigned char c : name) {
    a = (a ^ c) * 0x100000001b3ULL;
    b = (b + c + 1) * 0xbf58476d1ce4e5b9ULL;
    b ^= b >> 31;
  }
  out.resize(keep);
  out.push_back('~');
  for (uint64_t h : {a, b ^ (uint64_t(name.size()) << 32)})
    for (int shift = 60; shift >= 0; shift -= 4) out.push_back(kHex[(h >> shift) & 15]);
  return out;
}

std::optional<std::string> decode_name_component(std::string_view s, NameStyle style) {
  if (s == "%") return std::string();
  if (s.empty()) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (is_plain(c, style, out.empty())) {
      out.push_back(s[i]);
      continue;
    }
    if (c != '%' || i + 2 >= s.size()) return std::nullopt;
    int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    auto b = static_cast<unsigned char>(hi * 16 + lo);
    if (is_plain(b, style, out.empty())) return std::nullopt;  // only one spelling per name
    out.push_back(static_cast<char>(b));
    i += 2;
  }
  return out;
}

Status make_directories(const Path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return unexpected(errno_error(ec.value()));
  return {};
}

Status write_file_in_place(const Path& path, std::string_view bytes, mode_t mode) {
  OB_ASSIGN_OR_RETURN(auto fd, open_with(path, O_WRONLY | O_CREAT | O_TRUNC, mode));
  return write_all(fd.get(), bytes.data(), bytes.size());
}

Status sync_directory(const Path& dir) {
  if (DeferredTreeSync::covers(dir)) return {};
  OB_ASSIGN_OR_RETURN(auto fd, open_with(dir, O_RDONLY | O_DIRECTORY, 0));
  return sync_file(fd.get());
}

Status exchange_paths(const Path& a, const Path& b) {
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0)
    return unexpected(last_errno_error());
  return {};
}

Status rename_no_replace(const Path& from, const Path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0)
    return unexpected(last_errno_error());
  return {};
}

}  // namespace ombrix::fs
