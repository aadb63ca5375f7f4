/*
 * Checks reversible name encoding, file creation and atomic replacement, the deferred sync scope
 * and scratch directories through their visible results: strings, modes, errors and directory
 * listings. The NameComponent tests work on strings alone, and those that encode names collect the
 * results in a set to expose collisions. FsTest gives a test its own scratch directory, so a
 * listing can be compared with an exact set of names and a leftover temporary file shows up. The
 * ScratchDir tests hold their directories in inner blocks, because the end of the owner's life is
 * the event under test.
 */
#include "common/fs.h"
#include "common/deferred_tree_sync.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace ombrix::fs {
namespace {

// The mask drops the file type and keeps the permission, setuid, setgid and sticky bits, so a
// regular file's 0100600 compares as 0600. lstat reports a link itself, not its target.
mode_t mode_of(const Path& p) {
  struct stat st;
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// With lstat a dangling link still counts as existing. Any failure of the call reads as absent.
bool path_exists(const Path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

// Directory iteration has no fixed order, so the names are sorted before they are compared with a
// literal list. The iterator leaves out "." and "..".
std::vector<std::string> list_dir(const Path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// Runs the body with umask 0, so modes seen are the ones the code asked for.
struct OpenUmask {
  // One call both sets the mask and returns the previous one for the destructor to restore. The
  // mask belongs to the whole process, not to a thread.
  mode_t old = ::umask(0);
  ~OpenUmask() { ::umask(old); }
};

class FsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = ScratchDir::create_in_temp("fstest");
    // A fatal failure in SetUp makes gtest skip the test body, so dir() does not meet an empty
    // optional.
    ASSERT_TRUE(d) << d.error().message();
    dir_.emplace(std::move(*d));
  }
  const Path& dir() const { return dir_->path(); }
  // Empty until SetUp fills it, as creating the directory can fail. Its destruction with the
  // fixture removes what the test wrote.
  std::optional<ScratchDir> dir_;
};

// ---- name encoding ----

TEST(NameComponent, EncodesTableSafelyAndReversibly) {
  struct Case {
    std::string name, encoded;
  };
  // The strict style escapes "%" itself: "a b" becomes "a%20b", so the literal name "a%20b" must
  // become "a%2520b" to stay apart. The empty name maps to a lone "%", which is no complete escape
  // and so cannot stand for another name. The name with a NUL needs its explicit length 3, or the
  // string would end after "a".
  const std::vector<Case> cases = {
      {"a/b", "a%2Fb"},      {"..", "%2E%2E"},       {".", "%2E"},
      {"", "%"},             {"a b", "a%20b"},       {"a_b", "a_b"},
      {"a%20b", "a%2520b"},  {"%", "%25"},           {"__id__", "__id__"},
      {"Name-9", "Name-9"},  {"caf\xc3\xa9", "caf%C3%A9"},
      {std::string("a\0b", 3), "a%00b"},             {"\xff", "%FF"},
      {"x.i64", "x%2Ei64"},  {"/", "%2F"},           {"\\", "%5C"},
  };
  std::set<std::string> seen;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encoded);
    std::string e = encode_name_component(c.name);
    EXPECT_EQ(e, c.encoded);
    EXPECT_EQ(decode_name_component(e), c.name);
    EXPECT_FALSE(e.empty());
    EXPECT_NE(e, ".");
    EXPECT_NE(e, "..");
    EXPECT_EQ(e.find('/'), std::string::npos);
    EXPECT_EQ(e.find('\0'), std::string::npos);
    EXPECT_TRUE(seen.insert(e).second) << "two names share " << e;
  }
}

TEST(NameComponent, ReadableStyleKeepsPlainNamesAndEncodesTheRest) {
  struct Case {
    std::string name, encoded;
  };
  // Here just a leading dot is escaped, which is enough to defuse "." and "..": "../x" gives
  // "%2E.%2Fx", while "x.csv" and "a.b." stay as they are. Bytes above 0x7F pass through, but
  // control characters, both slashes and "%" are still escaped.
  const std::vector<Case> cases = {
      {"Person", "Person"},     {"a b", "a b"},          {"x.csv", "x.csv"},
      {"../x", "%2E.%2Fx"},     {"..", "%2E."},          {".", "%2E"},
      {".hidden", "%2Ehidden"}, {"a/b", "a%2Fb"},        {"a\\b", "a%5Cb"},
      {"%", "%25"},             {"%2F", "%252F"},        {"", "%"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},                  {"tab\tx", "tab%09x"},
      {std::string("a\0b", 3), "a%00b"},               {"del\x7f", "del%7F"},
      {"a.b.", "a.b."},         {"\xef\xbf\xbe", "\xef\xbf\xbe"},
  };
  std::set<std::string> seen;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encoded);
    std::string e = encode_name_component(c.name, NameStyle::Readable);
    EXPECT_EQ(e, c.encoded);
    EXPECT_EQ(decode_name_component(e, NameStyle::Readable), c.name);
    EXPECT_NE(e, ".");
    EXPECT_NE(e, "..");
    EXPECT_EQ(e.find('/'), std::string::npos);
    EXPECT_EQ(e.find('\0'), std::string::npos);
    EXPECT_TRUE(seen.insert(e).second) << "two names share " << e;
  }
  // None of these is what the encoder would write: "A" needs no escape, a leading dot must be
  // "%2E", a slash must be escaped, and hex digits are upper case.
  for (std::string bad : {"%41", ".x", "a/b", "%2e"})
    EXPECT_EQ(decode_name_component(bad, NameStyle::Readable), std::nullopt) << bad;
}

TEST(NameComponent, InjectiveOverRandomNames) {
  // Short names over an alphabet rich in the characters that matter.
  const std::string alphabet = std::string("ab_-%. /2F\\\t\xc3\xff") + '\0';
  for (NameStyle style : {NameStyle::Strict, NameStyle::Readable}) {
    // The fixed seed, with the remainder operator instead of a library distribution, gives the
    // same names on each platform, so a failure can be repeated.
    std::mt19937 rng(7);
    std::set<std::string> names;
    std::set<std::string> encodings;
    for (int i = 0; i < 20000; ++i) {
      std::string n;
      size_t len = rng() % 5;
      for (size_t k = 0; k < len; ++k) n.push_back(alphabet[rng() % alphabet.size()]);
      // A repeated name would encode to the same text and look like a collision. Repeats are
      // common: about one draw in five is the empty name alone.
      if (!names.insert(n).second) continue;
      std::string e = encode_name_component(n, style);
      ASSERT_TRUE(encodings.insert(e).second) << "collision on " << e;
      ASSERT_EQ(decode_name_component(e, style), n);
      ASSERT_EQ(e.find('/'), std::string::npos);
      ASSERT_TRUE(e != "." && e != "..") << e;
    }
  }
}

TEST(NameComponent, LongNamesGetBoundedComponentsThatStayApart) {
  // Names that share a long start, differ only at the end or in length, and
  // a name of escaped bytes (three bytes each when encoded).
  const std::string base(300, 'T');
  const std::vector<std::string> names = {base, base + "U", base + "V", base.substr(1), std::string(300, '.'),
                                          std::string(299, '.') + "x", base + std::string(200, 'T')};
  for (NameStyle style : {NameStyle::Strict, NameStyle::Joinable}) {
    std::set<std::string> seen;
    for (const std::string& n : names) {
      const std::string e = encode_name_component(n, style);
      // The limit counts encoded bytes, not those of the name: 300 dots would take 900 bytes as
      // strict "%2E" escapes.
      EXPECT_LE(e.size(), 96u) << n.size();
      EXPECT_EQ(decode_name_component(e, style), std::nullopt) << e;  // the name is kept elsewhere
      EXPECT_EQ(e.find('/'), std::string::npos);
      EXPECT_EQ(e, encode_name_component(n, style));  // the same name, the same component
      EXPECT_TRUE(seen.insert(e).second) << "two names share " << e;
    }
  }
  // Up to the bound a name keeps its plain encoding.
  EXPECT_EQ(encode_name_component(std::string(96, 'a')), std::string(96, 'a'));
}

TEST(NameComponent, DecodeRejectsNonCanonicalText) {
  // Each entry is a spelling the strict encoder does not produce: "%41" is a plain "A", "%2e" has
  // a lower-case digit, "%4" is cut short, "%G0" is not hex, and the empty name is written "%".
  // Accepting them would let two file names decode to one name.
  for (std::string bad : {"", "a/b", ".", "..", "%2e", "%41", "%4", "a b", "%%", "%G0"}) {
    EXPECT_EQ(decode_name_component(bad), std::nullopt) << bad;
  }
}

// Joined unencoded, ".." would leave the directory and "/etc" would replace the whole path.
// Exclusive creation makes two names with one encoding fail at the second, and the final count
// shows that no entry landed elsewhere.
TEST_F(FsTest, EncodedNamesStayInsideTheDirectory) {
  const std::vector<std::string> names = {"..", ".", "", "a/b", "../x", "a b", "a_b", "/etc"};
  for (NameStyle style : {NameStyle::Strict, NameStyle::Readable}) {
    // The styles share some encodings, such as "a_b", so in one directory the second round would
    // fail on files of the first.
    const Path sub = dir() / (style == NameStyle::Strict ? "strict" : "readable");
    ASSERT_TRUE(make_directories(sub));
    for (const auto& n : names) {
      auto fd = create_new_file(sub / encode_name_component(n, style));
      ASSERT_TRUE(fd) << n << ": " << fd.error().message();
    }
    // One new entry per name, all inside the directory.
    EXPECT_EQ(list_dir(sub).size(), names.size());
  }
}

// ---- files ----

TEST_F(FsTest, NewFilesAreOwnerOnly) {
  // Under a umask of 077 even a request for 0666 would end as 0600, and the mode checks would
  // prove nothing.
  OpenUmask open_umask;
  auto fd = create_new_file(dir() / "f");
  ASSERT_TRUE(fd);
  EXPECT_EQ(mode_of(dir() / "f"), 0600u);
  ASSERT_TRUE(write_file_atomic(dir() / "g", "abc"));
  EXPECT_EQ(mode_of(dir() / "g"), 0600u);
  auto again = create_new_file(dir() / "f");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().get_if<graph_error::FileIo>()->error.os_errno, EEXIST);
}

// A plain creating open would follow the link and make its missing target. Exclusive creation
// counts the link itself as an existing entry, so the call fails and no target appears.
TEST_F(FsTest, CreateNewFileRefusesDanglingLink) {
  ASSERT_EQ(::symlink((dir() / "target").c_str(), (dir() / "link").c_str()), 0);
  EXPECT_FALSE(create_new_file(dir() / "link"));
  EXPECT_FALSE(path_exists(dir() / "target"));
}

TEST_F(FsTest, AtomicWriteReplacesWithoutTouchingTheOldFile) {
  const Path p = dir() / "data";
  ASSERT_TRUE(write_file_atomic(p, "old contents"));
  // Opened before the second write, this descriptor keeps referring to the replaced file. Had the
  // write truncated in place, three bytes would remain and the exact read of twelve below would
  // fail.
  auto old_fd = open_read(p);
  ASSERT_TRUE(old_fd);
  ASSERT_TRUE(write_file_atomic(p, "new"));
  EXPECT_EQ(*read_file(p), "new");
  // The old file (as another holder sees it) is neither truncated nor changed.
  char buf[12];
  ASSERT_TRUE(read_exact_at(old_fd->get(), buf, sizeof buf, 0));
  EXPECT_EQ(std::string(buf, sizeof buf), "old contents");
  EXPECT_EQ(list_dir(dir()), std::vector<std::string>{"data"});
}

TEST(DeferredTreeSync, CoversTheTreeOnlyOnItsThreadWhileItLives) {
  const Path root = "/srv/staged.x/tree";
  struct Case {
    const char* path;
    bool covered;
  };
  // Matching goes by whole path components: "treehouse" shares the text of "tree" but lies
  // outside, "./b" stays inside, and "../other" leads out again. The test creates none of these
  // paths.
  const Case cases[] = {{"/srv/staged.x/tree", true},          {"/srv/staged.x/tree/", true},
                        {"/srv/staged.x/tree/seg_000/a.bin", true}, {"/srv/staged.x/tree/./b", true},
                        {"/srv/staged.x/treehouse/a", false},  {"/srv/staged.x", false},
                        {"/srv/staged.x/tree/../other", false}, {"relative/tree/a", false}};
  for (const Case& c : cases) EXPECT_FALSE(DeferredTreeSync::covers(c.path)) << c.path;
  {
    // Joining an empty component adds a trailing slash, so the scope must treat both spellings of
    // its root alike.
    DeferredTreeSync scope(root / "");
    for (const Case& c : cases) EXPECT_EQ(DeferredTreeSync::covers(c.path), c.covered) << c.path;
    {
      // A nested scope neither widens nor ends the outer one.
      DeferredTreeSync inner("/srv");
      EXPECT_FALSE(DeferredTreeSync::covers("/srv/other"));
    }
    EXPECT_TRUE(DeferredTreeSync::covers("/srv/staged.x/tree/a"));
    // Starts as true, so the check passes only if the thread really stored false. The join comes
    // before the read, which rules out a race.
    bool other_thread = true;
    std::thread([&] { other_thread = DeferredTreeSync::covers("/srv/staged.x/tree/a"); }).join();
    EXPECT_FALSE(other_thread);
  }
  for (const Case& c : cases) EXPECT_FALSE(DeferredTreeSync::covers(c.path)) << c.path;
}

// What can be observed here is the commit: the content stands under its final name with no
// temporary file beside it. Whether a sync took place is not tested.
TEST_F(FsTest, DeferredSyncStillCommitsTheFilesUnderItsTree) {
  const Path tree = dir() / "tree";
  ASSERT_TRUE(make_directories(tree / "seg"));
  {
    DeferredTreeSync scope(tree);
    ASSERT_TRUE(write_file_atomic(tree / "seg" / "a.bin", "inside"));
    ASSERT_TRUE(sync_directory(tree / "seg"));
    ASSERT_TRUE(write_file_atomic(dir() / "outside", "synced"));
  }
  EXPECT_EQ(*read_file(tree / "seg" / "a.bin"), "inside");
  EXPECT_EQ(list_dir(tree / "seg"), std::vector<std::string>{"a.bin"});
  EXPECT_EQ(*read_file(dir() / "outside"), "synced");
}

TEST_F(FsTest, UncommittedAtomicFileLeavesNothing) {
  const Path p = dir() / "data";
  ASSERT_TRUE(write_file_atomic(p, "keep"));
  {
    auto f = AtomicFile::create(p);
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->write("partial"));
    // The temporary file exists while the object lives; leaving the block without a commit must
    // remove it.
    EXPECT_TRUE(path_exists(f->temp_path()));
  }
  EXPECT_EQ(*read_file(p), "keep");
  EXPECT_EQ(list_dir(dir()), std::vector<std::string>{"data"});
  // The parent "no" does not exist, and the write reports ENOENT instead of creating it.
  auto missing = write_file_atomic(dir() / "no" / "such", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().get_if<graph_error::FileIo>()->error.os_errno, ENOENT);
}

TEST_F(FsTest, ShortReadAndOversizedLengthAreErrors) {
  ASSERT_TRUE(write_file_atomic(dir() / "f", "abc"));
  auto fd = open_read_write(dir() / "f");
  ASSERT_TRUE(fd);
  char buf[4];
  auto r = read_exact_at(fd->get(), buf, 4, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "File I/O error: unexpected end of file");
  // Refused before any system call: the descriptor -1 would give EBADF.
  auto big = set_file_length(-1, uint64_t{1} << 63);
  // A length of 2^63 is one more than a signed 64-bit offset can hold. The errno of 0 marks an
  // error raised without the system's help.
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().get_if<graph_error::FileIo>()->error.os_errno, 0);
  EXPECT_NE(big.error().message().find("invalid input"), std::string::npos);
  ASSERT_TRUE(set_file_length(fd->get(), 10));
  EXPECT_EQ(*file_size(fd->get()), 10u);
}

// ---- scratch directories ----

TEST(ScratchDirTest, ExclusiveOwnerOnlyAndRemovedWithContents) {
  OpenUmask open_umask;
  // Declared outside the block so the paths can still be checked once both owners are gone.
  Path p1, p2;
  {
    auto a = ScratchDir::create_in_temp("spill");
    auto b = ScratchDir::create_in_temp("spill");
    ASSERT_TRUE(a && b);
    p1 = a->path();
    p2 = b->path();
    EXPECT_NE(p1, p2);
    EXPECT_EQ(mode_of(p1), 0700u);
    EXPECT_EQ(p1.parent_path(), temp_directory());
    std::string prefix = "ombrix_spill_" + std::to_string(::getpid()) + "_";
    // Searching backwards from position 0 can match only there, so this is a starts-with test. For
    // process 4242 the prefix is "ombrix_spill_4242_".
    EXPECT_EQ(p1.filename().native().rfind(prefix, 0), 0u) << p1;
    ASSERT_EQ(::mkdir((p1 / "sub").c_str(), 0700), 0);
    ASSERT_TRUE(write_file_atomic(p1 / "sub" / "f", "x"));
    ASSERT_TRUE(write_file_atomic(p1 / "g", "y"));
  }
  EXPECT_FALSE(path_exists(p1));
  EXPECT_FALSE(path_exists(p2));
}

// The directory under test lies inside the one its link points to. A removal that followed
// link_to_dir would therefore delete "precious" and the rest of its own parent.
TEST(ScratchDirTest, RemovalNeverFollowsLinks) {
  auto outside = ScratchDir::create_in_temp("outside");
  ASSERT_TRUE(outside);
  ASSERT_TRUE(write_file_atomic(outside->path() / "precious", "x"));
  Path inner;
  {
    auto d = ScratchDir::create(outside->path(), "inner_");
    ASSERT_TRUE(d);
    inner = d->path();
    EXPECT_EQ(inner.parent_path(), outside->path());
    ASSERT_EQ(::symlink(outside->path().c_str(), (inner / "link_to_dir").c_str()), 0);
    ASSERT_EQ(::symlink((outside->path() / "precious").c_str(), (inner / "link_to_file").c_str()),
              0);
  }
  EXPECT_FALSE(path_exists(inner));
  EXPECT_EQ(*read_file(outside->path() / "precious"), "x");  // the parent is never touched
}

TEST(ScratchDirTest, KeepMoveAndBadPrefix) {
  auto parent = ScratchDir::create_in_temp("parent");
  ASSERT_TRUE(parent);
  Path kept;
  {
    auto d = ScratchDir::create(parent->path(), "k_");
    ASSERT_TRUE(d);
    kept = d->path();
    // Gives up the removal at the end of the block. The kept directory goes later, with the
    // contents of its parent.
    d->keep();
  }
  EXPECT_TRUE(path_exists(kept));
  {
    auto d = ScratchDir::create(parent->path(), "m_");
    ASSERT_TRUE(d);
    Path p = d->path();
    ScratchDir moved = std::move(*d);
    { ScratchDir sink = std::move(*d); }  // the emptied source owns nothing
    EXPECT_TRUE(path_exists(p));
    ASSERT_TRUE(moved.remove());
    EXPECT_FALSE(path_exists(p));
    EXPECT_TRUE(moved.remove());  // idempotent
  }
  // A slash in the prefix would place the directory somewhere other than directly in the parent,
  // so it is refused. A missing parent is an error too and is not created.
  EXPECT_FALSE(ScratchDir::create(parent->path(), "a/b"));
  EXPECT_FALSE(ScratchDir::create(parent->path() / "missing", "x_"));
}

}  // namespace
}  // namespace ombrix::fs
