/*
 * Checks TypeIndices, which answers type names with lists of ids, and MappedTypeIndex, the reader
 * of type_indices.bin that can stand behind it. One test uses heap lists alone; the others open
 * files that a Python script writes once for the suite, and are skipped where python3 cannot run.
 * They go from the header to lookups and then to changes: a write copies a list to the heap, clear
 * hides the file, replace_all drops it. Script, interned names and expected tables must be changed
 * together.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "graph/type_indices.h"

namespace ombrix {
namespace {

namespace stdfs = std::filesystem;
using Ids = std::vector<uint32_t>;

// Writes the type_indices.bin fixtures with Python's struct module, so the
// reader is checked against a writer that shares no code with it (the keys
// are hashed there too).
constexpr const char* kFixtureScript = R"PY(
import os, struct, sys

out = sys.argv[1]

def key(name):
    h = 0xcbf29ce484222325
    for b in name.encode("utf-8"):
        h ^= b
        h = (h * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF
    return h

def header(n, total=0, data_off=None, magic=b"OBQTIDXR", version=1):
    if data_off is None:
        data_off = 32 + 24 * n
    return magic + struct.pack("<IIQQ", version, n, total, data_off)

def entry(name, off, length):
    return struct.pack("<QQQ", key(name), off, length)

def u32s(ids):
    return struct.pack("<%dI" % len(ids), *ids)

def well_formed(lists):
    items = sorted(lists, key=lambda kv: key(kv[0]))
    off = 32 + 24 * len(items)
    d, data = b"", b""
    for name, ids in items:
        d += entry(name, off + len(data), 4 * len(ids))
        data += u32s(ids)
    return header(len(items), sum(len(i) for _, i in items)) + d + data

def save(name, data):
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)

# The main file: good lists plus every kind of entry a reader must survive.
# The header's total and data offset hold nonsense: readers do not use them.
n = 11
base = 32 + 24 * n
data = bytearray()
def put(ids):
    off = base + len(data)
    data.extend(u32s(ids))
    return off
person = put([5, 6, 7])
dup1 = put([1])
dup2 = put([2, 3])
partial = put([9, 77])
ghost = put([100])
movie = put([42])          # the last list ends exactly at the end of the file
size = base + len(data)
entries = [
    ("Person", person, 12),
    ("City", movie, 0),            # empty list; offset of the next list
    ("Dup", dup1, 4),
    ("Dup", dup2, 8),              # same name again: this one wins
    ("Partial", partial, 6),       # 6 bytes: one index
    ("Odd", person + 1, 4),        # not on a 4-byte boundary
    ("Beyond", size - 4, 8),       # runs past the end of the file
    ("Wrap", 2**64 - 4, 8),        # offset + length overflows 64 bits
    ("EmptyFar", 2**64 - 1, 0),    # length 0 far outside the file
    ("Ghost", ghost, 4),           # key unknown to the graph's interner
    ("Movie", movie, 4),
]
assert len(entries) == n
save("main.bin", header(n, 2**64 - 1, 7) + b"".join(entry(*e) for e in entries) + bytes(data))

wf = well_formed([("Person", [1, 2]), ("City", [3])])
save("wf.bin", wf)
save("empty.bin", header(0))
save("bad_magic.bin", b"OBQTIDX1" + wf[8:])
save("version0.bin", wf[:8] + struct.pack("<I", 0) + wf[12:])
save("version2.bin", wf[:8] + struct.pack("<I", 2) + wf[12:])
save("short_header.bin", header(0)[:31])
save("short_dir.bin", header(3) + entry("Person", 0, 0) + entry("City", 0, 0))  # 80 bytes
save("huge_n.bin", header(0xFFFFFFFF))
save("dir_one_short.bin", (header(1) + entry("Person", 56, 4))[:55])
save("dir_exact.bin", header(1) + entry("Person", 56, 4))  # directory only, list missing
)PY";

// The static keeps the first answer, so python3 is probed once per process.
bool python_available() {
  static const bool available = std::system("python3 -c pass >/dev/null 2>&1") == 0;
  return available;
}

// Binary mode keeps the bytes exact, since they are compared with a later read and also parsed by
// the reader. A file that cannot be opened gives an empty string.
std::string read_all(const stdfs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Makes a list comparable but keeps no list (nullopt) apart from an empty one, so one EXPECT_EQ
// covers both.
std::optional<Ids> ids_of(const std::optional<IdList>& l) {
  if (!l) return std::nullopt;
  return l->to_vec();
}

template <class T>
std::vector<T> sorted(std::vector<T> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// With no file attached the heap map is the only source, so lookup_mapped finds nothing even for a
// type that get returns.
TEST(TypeIndicesHeap, ListsWithoutAFile) {
  TypeIndices t;
  EXPECT_EQ(t.get("Person"), std::nullopt);
  EXPECT_FALSE(t.contains("Person"));
  EXPECT_EQ(t.type_count(), 0u);

  t.get_mut_or_insert("Person").push_back(3);
  t.get_mut_or_insert("Person").push_back(1);
  t.get_mut_or_insert("City");
  ASSERT_TRUE(t.get("Person"));
  EXPECT_EQ(t.get("Person")->to_vec(), (Ids{3, 1}));
  EXPECT_FALSE(t.get("Person")->is_mapped());
  EXPECT_EQ(ids_of(t.get("City")), Ids{});  // an empty list, not none
  EXPECT_EQ(t.lookup_mapped("Person"), std::nullopt);
  EXPECT_EQ(t.type_count(), 2u);
  EXPECT_EQ(sorted(t.type_names()), (std::vector<std::string>{"City", "Person"}));
  EXPECT_EQ(t.entries().size(), 2u);

  t.clear();
  EXPECT_EQ(t.type_count(), 0u);
  EXPECT_EQ(t.get("Person"), std::nullopt);
  EXPECT_TRUE(t.removed().empty());

  t.replace_all({{"Movie", {7, 8}}});
  EXPECT_EQ(ids_of(t.get("Movie")), (Ids{7, 8}));
  EXPECT_EQ(t.type_names(), (std::vector<std::string>{"Movie"}));
}

// The tests share one directory of generated files through the statics dir_ and ready_, while each
// test gets its own interner.
class TypeIndicesFile : public testing::Test {
 protected:
  // Runs once, before the first test. Without Python it returns early and dir_ stays empty, which
  // the teardown takes as nothing to remove.
  static void SetUpTestSuite() {
    if (!python_available()) return;
    dir_ = stdfs::path(testing::TempDir()) / ("ombrix_type_indices_" + std::to_string(::getpid()));
    stdfs::create_directories(dir_);
    // The temporary stream is closed at the end of this statement, so the script is complete on
    // disk before python3 reads it.
    std::ofstream(dir_ / "make.py", std::ios::binary) << kFixtureScript;
    std::string cmd = "python3 '" + (dir_ / "make.py").string() + "' '" + dir_.string() + "'";
    ready_ = std::system(cmd.c_str()) == 0;
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    if (!dir_.empty()) stdfs::remove_all(dir_, ec);
  }
  void SetUp() override {
    if (!python_available()) GTEST_SKIP() << "python3 not found";
    ASSERT_TRUE(ready_) << "fixture script failed";
    // The file holds hashed keys, not names, so the reader can list only names that the interner
    // already knows. They must be interned before a test opens a file.
    for (const char* n : {"Person", "City", "Dup", "Partial", "Odd", "Beyond", "Wrap", "EmptyFar",
                          "Movie"})
      interner_.get_or_intern(n);  // "Ghost" stays unknown
  }

  // Three outcomes are possible: an error, a success without a value for a file that is not used,
  // and an index.
  Result<std::optional<SharedMappedTypeIndex>> open(const std::string& file) const {
    return MappedTypeIndex::open(dir_ / file, interner_);
  }
  // The main fixture, mapped; fails the test when it cannot be used.
  SharedMappedTypeIndex open_main() const {
    auto r = open("main.bin");
    // EXPECT instead of ASSERT, because ASSERT returns without a value and this function must
    // return one. After a failure the caller gets nullptr.
    EXPECT_TRUE(r && *r) << (r ? "not used" : r.error().message());
    return r && *r ? **r : nullptr;
  }

  static inline stdfs::path dir_;
  static inline bool ready_ = false;
  StringInterner interner_;
};

// A wrong magic, another version or fewer than 32 bytes means the file is ignored, while a
// directory that does not fit in the file is an error. Lists are not checked on opening.
TEST_F(TypeIndicesFile, HeaderDecidesWhetherTheFileIsUsed) {
  enum Outcome { Used, Unused, Truncated };
  struct Case {
    const char* file;
    Outcome outcome;
    std::vector<std::string> names;  // directory names when used
  };
  // The directory ends at 32 + 24 * n. For n = 3 that is 104, but short_dir.bin has 80 bytes. For
  // n = 1 it is 56, so dir_one_short.bin fails with 55 and dir_exact.bin opens with 56, although
  // its list would start right at the end of the file.
  const std::vector<Case> cases = {
      {"wf.bin", Used, {"City", "Person"}},
      {"empty.bin", Used, {}},
      {"dir_exact.bin", Used, {"Person"}},
      {"bad_magic.bin", Unused, {}},
      {"version0.bin", Unused, {}},
      {"version2.bin", Unused, {}},
      {"short_header.bin", Unused, {}},
      {"short_dir.bin", Truncated, {}},
      {"dir_one_short.bin", Truncated, {}},
      {"huge_n.bin", Truncated, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto r = open(c.file);
    if (c.outcome == Truncated) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), GraphErrorKind::FileIo);
      EXPECT_EQ(r.error().message(), "File I/O error: type_indices.bin truncated at directory");
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    if (c.outcome == Unused) {
      EXPECT_FALSE(r->has_value());
      continue;
    }
    ASSERT_TRUE(r->has_value());
    std::vector<std::string> names;
    for (const auto& [name, ref] : (**r)->directory()) names.push_back(name);
    EXPECT_EQ(sorted(names), c.names);
    EXPECT_TRUE((**r)->is_mapped());
  }

  // A file that does not exist is an error, unlike one with a foreign header.
  auto missing = open("missing.bin");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), GraphErrorKind::FileIo);
}

// contains asks only whether the directory has the name, while get also needs a list that lies
// inside the file on a 4-byte boundary. So Odd, Beyond and Wrap are contained and yet give no
// list.
TEST_F(TypeIndicesFile, DirectoryEntriesAnswerLookups) {
  struct Case {
    const char* name;
    bool contains;
    std::optional<Ids> list;
  };
  // With 11 entries the data starts at 32 + 24 * 11 = 296, and the file ends at 336. Movie takes
  // 332 to 336; Beyond also starts at 332 but asks for 8 bytes and would end at 340. Wrap starts 4
  // below 2^64, so its end wraps round to 4, which a plain comparison with the file size would
  // accept.
  const std::vector<Case> cases = {
      {"Person", true, Ids{5, 6, 7}},
      {"Movie", true, Ids{42}},        // ends exactly at the end of the file
      {"City", true, Ids{}},           // length 0: empty, not none
      {"EmptyFar", true, Ids{}},       // length 0 wherever the offset points
      {"Dup", true, Ids{2, 3}},        // the later entry wins
      {"Partial", true, Ids{9}},       // 6 bytes: one index
      {"Odd", true, std::nullopt},     // misaligned list
      {"Beyond", true, std::nullopt},  // past the end of the file
      {"Wrap", true, std::nullopt},    // end overflows 64 bits
      {"Ghost", false, std::nullopt},  // key unknown: entry skipped
      {"Nobody", false, std::nullopt},
  };

  // Once mapped in place, once over the same bytes read into memory.
  std::vector<SharedMappedTypeIndex> sources{open_main()};
  std::string raw = read_all(dir_ / "main.bin");
  auto heap = MappedTypeIndex::from_bytes(ByteVec(std::vector<uint8_t>(raw.begin(), raw.end())),
                                          interner_);
  ASSERT_TRUE(heap && *heap);
  sources.push_back(**heap);

  for (const auto& src : sources) {
    ASSERT_NE(src, nullptr);
    SCOPED_TRACE(src->is_mapped() ? "mapped" : "heap bytes");
    TypeIndices t = TypeIndices::with_mapped(src);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(t.contains(c.name), c.contains);
      EXPECT_EQ(ids_of(t.get(c.name)), c.list);
      EXPECT_EQ(ids_of(t.lookup_mapped(c.name)), c.list);
      if (auto l = t.get(c.name)) {
        // This holds for the source read into memory too: a list counts as mapped when it comes
        // from the index behind TypeIndices and not from the heap map.
        EXPECT_TRUE(l->is_mapped());
      }
    }
    // Lists outside the file are still counted and named, never listed.
    EXPECT_EQ(t.type_count(), 9u);
    // Eleven entries leave nine names: Ghost is skipped and the two Dup entries share one.
    EXPECT_EQ(sorted(t.type_names()),
              (std::vector<std::string>{"Beyond", "City", "Dup", "EmptyFar", "Movie", "Odd",
                                        "Partial", "Person", "Wrap"}));
    std::vector<std::string> listed;
    for (const auto& e : t.entries()) {
      EXPECT_TRUE(e.list.is_mapped());
      EXPECT_EQ(e.list.to_vec(), ids_of(t.get(e.name)));
      listed.emplace_back(e.name);
    }
    // Odd, Beyond and Wrap drop out, so entries gives six lists where type_count says nine.
    EXPECT_EQ(sorted(listed), (std::vector<std::string>{"City", "Dup", "EmptyFar", "Movie",
                                                        "Partial", "Person"}));
  }
}

// get_mut_or_insert copies a mapped list to the heap on first use and returns the copy, which from
// then on shadows the file's list in get.
TEST_F(TypeIndicesFile, FirstChangeCopiesTheMappedList) {
  const std::string before = read_all(dir_ / "main.bin");
  TypeIndices t = TypeIndices::with_mapped(open_main());

  auto& person = t.get_mut_or_insert("Person");
  EXPECT_EQ(person, (Ids{5, 6, 7}));
  person.push_back(8);
  t.get_mut_or_insert("New").push_back(1);

  // The heap list wins; the file's list and the file itself are unchanged.
  ASSERT_TRUE(t.get("Person"));
  EXPECT_FALSE(t.get("Person")->is_mapped());
  EXPECT_EQ(t.get("Person")->to_vec(), (Ids{5, 6, 7, 8}));
  EXPECT_EQ(ids_of(t.lookup_mapped("Person")), (Ids{5, 6, 7}));
  EXPECT_EQ(read_all(dir_ / "main.bin"), before);
  // A second change edits the heap copy, it does not copy again.
  t.get_mut_or_insert("Person").push_back(9);
  // Another copy from the file would have lost the 8.
  EXPECT_EQ(ids_of(t.get("Person")), (Ids{5, 6, 7, 8, 9}));

  // A type in both places counts and is named once; heap entries come first.
  EXPECT_EQ(t.type_count(), 10u);
  auto names = t.type_names();
  EXPECT_EQ(std::count(names.begin(), names.end(), "Person"), 1);
  EXPECT_EQ(names.size(), 10u);
  auto entries = t.entries();
  // The six lists readable from the file plus New make seven, as Person is given once, from the
  // heap.
  ASSERT_EQ(entries.size(), 7u);
  EXPECT_EQ(std::count_if(entries.begin(), entries.end(),
                          [](const auto& e) { return e.name == "Person"; }),
            1);
  auto first_mapped = std::find_if(entries.begin(), entries.end(),
                                   [](const auto& e) { return e.list.is_mapped(); });
  // The heap lists of Person and New take positions 0 and 1, so the first mapped one is at 2.
  EXPECT_EQ(first_mapped - entries.begin(), 2);
  EXPECT_TRUE(std::all_of(first_mapped, entries.end(),
                          [](const auto& e) { return e.list.is_mapped(); }));

  // Changing a type whose list lies outside the file starts it empty.
  EXPECT_EQ(t.get_mut_or_insert("Beyond"), Ids{});
}

// clear empties the heap lists but keeps the file attached with its types hidden. Writing to one
// type brings back that type alone, without the ids the file has for it.
TEST_F(TypeIndicesFile, ClearHidesTheFileUntilATypeIsWrittenAgain) {
  TypeIndices t = TypeIndices::with_mapped(open_main());
  t.get_mut_or_insert("New").push_back(1);
  t.clear();
  ASSERT_NE(t.mapped(), nullptr);  // still attached, but answering for nothing
  EXPECT_EQ(t.type_count(), 0u);
  EXPECT_TRUE(t.type_names().empty());
  EXPECT_TRUE(t.entries().empty());
  for (const char* name : {"Person", "Beyond", "New"}) {
    EXPECT_FALSE(t.contains(name)) << name;
    EXPECT_EQ(t.get(name), std::nullopt) << name;
  }
  // lookup_mapped ignores the clear, so code that must respect it has to ask get.
  EXPECT_EQ(ids_of(t.lookup_mapped("Person")), (Ids{5, 6, 7}));

  // A removed type starts again from an empty list, not from the file's.
  EXPECT_EQ(t.get_mut_or_insert("Person"), Ids{});
  EXPECT_EQ(ids_of(t.get("Person")), Ids{});
  EXPECT_TRUE(t.contains("Person"));
  // The write must also take the name out of removed, or the type would be both present and marked
  // as gone.
  EXPECT_FALSE(t.removed().contains("Person"));
  EXPECT_EQ(t.type_count(), 1u);
  EXPECT_EQ(t.type_names(), (std::vector<std::string>{"Person"}));
  EXPECT_EQ(t.get("Movie"), std::nullopt);
}

// Unlike clear, replace_all detaches the file, even when it is given an empty map.
TEST_F(TypeIndicesFile, ReplaceAllMakesTheMapTheOnlySource) {
  TypeIndices t = TypeIndices::with_mapped(open_main());
  t.replace_all({});
  EXPECT_EQ(t.mapped(), nullptr);
  EXPECT_EQ(t.type_count(), 0u);
  EXPECT_TRUE(t.type_names().empty());
  EXPECT_FALSE(t.contains("Person"));

  TypeIndices u = TypeIndices::with_mapped(open_main());
  // Clearing first checks that replace_all also wipes what clear left behind; a leftover mark on
  // Person could hide the new list.
  u.clear();
  u.replace_all({{"Person", {1}}});
  EXPECT_TRUE(u.removed().empty());
  EXPECT_EQ(ids_of(u.get("Person")), (Ids{1}));
  EXPECT_EQ(u.get("Movie"), std::nullopt);
  EXPECT_EQ(u.type_count(), 1u);
}

// Copies hold the same mapped index, while heap lists and removals belong to each copy alone.
TEST_F(TypeIndicesFile, CopiesShareTheFileButNotTheirChanges) {
  auto a = std::make_unique<TypeIndices>(TypeIndices::with_mapped(open_main()));
  TypeIndices b = *a;
  EXPECT_EQ(a->mapped(), b.mapped());
  b.get_mut_or_insert("Movie").push_back(43);
  a->clear();
  EXPECT_EQ(a->get("Movie"), std::nullopt);
  EXPECT_EQ(ids_of(b.get("Movie")), (Ids{42, 43}));
  EXPECT_EQ(ids_of(b.get("Person")), (Ids{5, 6, 7}));

  // The mapping outlives the holder that opened it.
  a.reset();
  // The list still reads from the mapping after a is gone, so b must share ownership of it.
  auto p = b.get("Person");
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->is_mapped());
  EXPECT_EQ(p->to_vec(), (Ids{5, 6, 7}));
}

}  // namespace
}  // namespace ombrix
