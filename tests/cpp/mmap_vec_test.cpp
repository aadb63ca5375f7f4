/*
 * Exercises file-backed vectors against real files in a scratch directory, along with the wrapper
 * that holds either a heap vector or a mapped one. A typical test creates a vector at a path,
 * pushes past its capacity, then compares three views that must agree: the reported length and
 * capacity, the size stat gives for the file, and the raw bytes or a reopened vector. A live file
 * is as long as the capacity, spare room included, while a saved copy ends at the last element.
 * Later tests cover replacing a file that is still mapped, trimming, cloning to the heap, and
 * growth that the system refuses.
 */
#include "graph/storage/mapped/mmap_vec.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

namespace ombrix {
namespace {

using fs::Path;

// stat follows symbolic links. In the symbolic-link case further down, destination and source can
// therefore show different sizes only if the save replaced the link itself instead of writing
// through it.
uint64_t size_on_disk(const Path& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return static_cast<uint64_t>(st.st_size);
}

std::string file_bytes(const Path& p) {
  auto r = fs::read_file(p);
  EXPECT_TRUE(r) << p;
  return r ? *r : std::string();
}

// Copies the elements' memory unchanged, in host byte order. The record types have no padding
// (4+4, 8+4+4 and 8+8+8 bytes), so equal bytes and equal values mean the same thing here.
template <class T>
std::string raw_bytes(std::span<const T> s) {
  return std::string(reinterpret_cast<const char*>(s.data()), s.size_bytes());
}

// Any error other than FileIo becomes a marker text carrying its own message, so a comparison in a
// test fails readably instead of dereferencing null.
std::string io_text(const GraphError& e) {
  const auto* io = e.get_if<graph_error::FileIo>();
  return io ? io->error.message() : "<not an I/O error: " + e.message() + ">";
}

// Records of the widths the disk graph stores.
struct Rec8 {
  uint32_t peer, edge;
  bool operator==(const Rec8&) const = default;
};
struct Rec16 {
  uint64_t key;
  uint32_t row, flags;
  bool operator==(const Rec16&) const = default;
};
struct Rec24 {
  uint64_t a, b, c;
  bool operator==(const Rec24&) const = default;
};

// A distinct, non-trivial value per index for each element type.
template <class T>
T make(uint64_t i) {
  // Integers wrap into the target type and doubles stay exact, because dividing by eight only
  // shifts the exponent. Index 5 gives 5 * 37 - 500 = -315, which is 197 as uint8_t and -39.375 as
  // double. With uint8_t the values repeat every 256 indices.
  if constexpr (std::is_same_v<T, Rec8>) return {uint32_t(i * 3), uint32_t(~i)};
  else if constexpr (std::is_same_v<T, Rec16>) return {i * 0x9E3779B97F4A7C15ULL, uint32_t(i), 1};
  else if constexpr (std::is_same_v<T, Rec24>) return {i, ~i, i << 7};
  else if constexpr (std::is_floating_point_v<T>) return T(int64_t(i) * 37 - 500) / T(8);
  else return static_cast<T>(int64_t(i) * 37 - 500);
}

// Members are destroyed in reverse order, so the vectors in live_ are released before the scratch
// directory object. Keep dir_ declared first.
class MmapDir : public ::testing::Test {
 protected:
  // Creation can fail, so it happens here rather than in a constructor: a fatal failure in SetUp
  // makes gtest skip the test body, and at() never meets an empty dir_.
  void SetUp() override {
    auto d = fs::ScratchDir::create_in_temp("mmaptest");
    ASSERT_TRUE(d) << d.error().message();
    dir_.emplace(std::move(*d));
  }
  Path at(const std::string& name) const { return dir_->path() / name; }
  std::optional<fs::ScratchDir> dir_;
  // shared_ptr<void> remembers the deleter of the concrete type, so vectors of different element
  // types can share one list and still be destroyed properly.
  std::vector<std::shared_ptr<void>> live_;  // vectors kept mapped during a test
};

// Reduces a result to success or its error. The replacement cases below pass a temporary, so the
// vector they create is already destroyed when the lambda returns.
template <class R>
Status status_of(const R& r) {
  if (r) return {};
  return unexpected(r.error());
}

// ---- one round trip per element type ----

template <class T>
class MmapTyped : public MmapDir {};
using ElementTypes =
    ::testing::Types<uint8_t, int32_t, uint32_t, int64_t, uint64_t, double, Rec8, Rec16, Rec24>;
// Instantiates both typed tests below once per listed type. Their bodies depend on the template
// parameter, which is why fixture members need the this-> prefix.
TYPED_TEST_SUITE(MmapTyped, ElementTypes);

TYPED_TEST(MmapTyped, CreatePushGrowSaveOpenRoundTrip) {
  using T = TypeParam;
  constexpr uint64_t W = sizeof(T);
  const Path own = this->at("own.bin"), copy = this->at("copy.bin");
  // Asking for 0 elements still reserves the floor of 64, so the file starts at 64 * W bytes with
  // a length of zero.
  auto r = MmapVec<T>::create(own, 0);
  ASSERT_TRUE(r) << r.error().message();
  MmapOrVec<T> v(std::move(*r));
  ASSERT_TRUE(v.is_mapped());
  EXPECT_EQ(v.mapped()->capacity(), 64u);
  EXPECT_EQ(size_on_disk(own), 64 * W);

  // Growth doubles with a floor of 64, file and capacity in step.
  std::vector<uint64_t> capacities{v.mapped()->capacity()};
  // 1000 lies between 512 and 1024, so the loop crosses four growth steps and ends with 24 spare
  // slots. That gap makes the own file and the saved copy differ in size.
  const uint64_t n = 1000;
  for (uint64_t i = 0; i < n; ++i) {
    v.push(make<T>(i));
    // Checking right at the change catches a capacity that moved without the file, which a single
    // check after the loop could miss.
    if (v.mapped()->capacity() != capacities.back()) {
      capacities.push_back(v.mapped()->capacity());
      EXPECT_EQ(size_on_disk(own), capacities.back() * W);
    }
  }
  EXPECT_EQ(capacities, (std::vector<uint64_t>{64, 128, 256, 512, 1024}));
  // Overwrites an element after all growth is done, so the save must pick up current contents.
  // 4242 differs from the old value even as uint8_t: 38 instead of 197.
  v.set(5, make<T>(4242));

  ASSERT_TRUE(v.save_to(copy));
  EXPECT_EQ(size_on_disk(copy), n * W);
  EXPECT_EQ(size_on_disk(own), 1024 * W);  // the own file keeps its spare capacity
  EXPECT_EQ(file_bytes(copy), raw_bytes(v.as_slice()));

  auto back = MmapVec<T>::open(copy, n);
  ASSERT_TRUE(back) << back.error().message();
  // The copy has no spare room, so the reopened vector is full and its capacity equals n.
  EXPECT_EQ(back->capacity(), n);
  for (uint64_t i = 0; i < n; ++i) ASSERT_EQ(back->get(i), make<T>(i == 5 ? 4242 : i)) << i;
  // The heap form round-trips the same bytes.
  MmapOrVec<T> heap = v.clone();
  ASSERT_TRUE(heap.save_to(this->at("heap.bin")));
  EXPECT_EQ(file_bytes(this->at("heap.bin")), file_bytes(copy));
}

TYPED_TEST(MmapTyped, SaveIntoOwnPathThenKeepPushing) {
  using T = TypeParam;
  constexpr uint64_t W = sizeof(T);
  const Path own = this->at("own.bin");
  auto r = MmapVec<T>::create(own, 0);
  ASSERT_TRUE(r);
  MmapVec<T> v = std::move(*r);
  // Enough elements that the spare capacity spans pages past the saved length.
  const uint64_t saved = 10000, total = 25000;
  for (uint64_t i = 0; i < saved; ++i) v.push(make<T>(i));
  // 10000 pushes have doubled the capacity from 64 up to 16384. Saving onto the vector's own path
  // must cut both file and capacity to 10000, because a capacity left at 16384 would let later
  // pushes write beyond the end of the file.
  ASSERT_TRUE(v.save_to(own));
  EXPECT_EQ(size_on_disk(own), saved * W);
  EXPECT_EQ(v.capacity(), saved);  // trimmed together with the file
  // Pushing past the saved length must grow the file, not write past its end.
  for (uint64_t i = saved; i < total; ++i) v.push(make<T>(i));
  EXPECT_EQ(v.capacity(), 4 * saved);  // 10000 -> 20000 -> 40000
  EXPECT_EQ(size_on_disk(own), 4 * saved * W);
  auto back = MmapVec<T>::open(own, total);
  ASSERT_TRUE(back);
  for (uint64_t i = 0; i < total; ++i) ASSERT_EQ(back->get(i), make<T>(i)) << i;
}

// Saves a vector to three other spellings of its own path. Only the dot form names the same
// directory entry; the two links are separate entries, so the save must replace the link and leave
// the file at p with its mapping and spare room.
TEST_F(MmapDir, SaveToAnotherNameOfTheSameFile) {
  struct Case {
    const char* what;
    std::function<Path(const Path& own)> dest;
    bool own;  // the same directory entry, so the vector follows the new file
  };
  const std::vector<Case> cases = {
      {"dot component", [](const Path& p) { return p.parent_path() / "." / p.filename(); }, true},
      {"hard link",
       [](const Path& p) {
         // The link is a sibling of the original, since a hard link has to stay on the same
         // filesystem. It exists before the save, so the destination is already a name for the
         // mapped file.
         Path l = p.native() + ".hard";
         EXPECT_EQ(::link(p.c_str(), l.c_str()), 0);
         return l;
       },
       false},
      {"symbolic link",
       [](const Path& p) {
         Path l = p.native() + ".sym";
         EXPECT_EQ(::symlink(p.c_str(), l.c_str()), 0);
         return l;
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Path p = at(std::string("alias_") + c.what);
    auto v = MmapVec<uint64_t>::create(p, 0);
    ASSERT_TRUE(v);
    for (uint64_t i = 0; i < 1000; ++i) v->push(i);
    const Path dest = c.dest(p);
    ASSERT_TRUE(v->save_to(dest));
    EXPECT_EQ(size_on_disk(dest), 1000u * 8);
    // 1000 pushes leave a capacity of 1024. It drops to 1000 only if the vector follows the newly
    // saved file.
    EXPECT_EQ(v->capacity(), c.own ? 1000u : 1024u);
    EXPECT_EQ(size_on_disk(p), c.own ? 1000u * 8 : 1024u * 8);
    for (uint64_t i = 1000; i < 5000; ++i) v->push(i);
    auto back = MmapVec<uint64_t>::open(p, 5000);  // later pushes land in the file at p
    ASSERT_TRUE(back) << back.error().message();
    for (uint64_t i = 0; i < 5000; ++i) ASSERT_EQ(back->get(i), i);
  }
}

// ---- the file is the raw array: numpy reads it as written ----

TEST_F(MmapDir, NumpyReadsTheFilesAsWritten) {
  if (std::system("python3 -c 'import numpy' >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "python3 with numpy not available";
  std::ostringstream entries;
  const uint64_t n = 300;  // not a capacity, so the live files carry spare room
  // The argument serves only to carry the element type. An ASSERT inside leaves the lambda, not
  // the test, and that type then has no entry in the script.
  auto write_one = [&](auto tag, const char* dtype) {
    using T = decltype(tag);
    std::string name = std::string("v_") + dtype;
    auto r = MmapVec<T>::create(at(name + ".live"), 0);
    ASSERT_TRUE(r);
    for (uint64_t i = 0; i < n; ++i) r->push(make<T>(i));
    ASSERT_TRUE(r->flush());
    ASSERT_TRUE(r->save_to(at(name + ".saved")));
    // Has to run before the move below, because it still reads r. For 300 elements the recorded
    // capacity is 512, which the script compares with the length of the live file.
    entries << "  ('" << at(name).native() << "', '" << dtype << "', " << r->capacity() << "),\n";
    live_.push_back(std::make_shared<MmapVec<T>>(std::move(*r)));  // stays mapped for memmap
  };
  write_one(uint8_t{}, "<u1");
  write_one(int32_t{}, "<i4");
  write_one(uint32_t{}, "<u4");
  write_one(int64_t{}, "<i8");
  write_one(uint64_t{}, "<u8");
  write_one(double{}, "<f8");

  const Path script = at("check.py"), out = at("check.out");
  // The script recomputes the values of make() with numpy: index 0 is -500, or 12 as an unsigned
  // byte. It also demands zeros beyond element n in the live file. The stream is a temporary, so
  // the script is closed and flushed at the end of this statement, before python3 starts.
  std::ofstream(script) << "import sys\nimport numpy as np\nn = " << n << "\nentries = [\n"
                        << entries.str() << R"(]
bad = 0
for base, dtype, cap in entries:
    ints = np.arange(n, dtype=np.int64) * 37 - 500
    want = (ints / 8.0) if dtype == '<f8' else ints.astype(dtype)
    saved = np.fromfile(base + '.saved', dtype=dtype)
    live = np.fromfile(base + '.live', dtype=dtype)
    mm = np.memmap(base + '.live', dtype=dtype, mode='r', shape=(n,))
    checks = [saved.size == n, np.array_equal(saved, want), live.size == cap,
              np.array_equal(live[:n], want), not live[n:].any(), np.array_equal(mm, want)]
    if not all(checks):
        bad += 1
        print(base, dtype, checks)
sys.exit(1 if bad else 0)
)";
  int rc = std::system(("python3 " + script.native() + " >" + out.native() + " 2>&1").c_str());
  EXPECT_EQ(rc, 0) << file_bytes(out);
}

// ---- constructors and their edge cases ----

TEST_F(MmapDir, CreateAndCreateZeroedCapacities) {
  // Separates length from capacity: create only reserves and leaves the length at 0, while the
  // zeroed forms start with that many elements. Requests of 100 and 300 are kept exactly, not
  // rounded up to a power of two; 0, 5 and 10 take the floor of 64.
  struct Case {
    const char* what;
    std::function<Result<MmapVec<uint64_t>>(const Path&)> make;
    uint64_t len, capacity;
  };
  const std::vector<Case> cases = {
      {"create 0", [](const Path& p) { return MmapVec<uint64_t>::create(p, 0); }, 0, 64},
      {"create 100", [](const Path& p) { return MmapVec<uint64_t>::create(p, 100); }, 0, 100},
      {"zeroed 10", [](const Path& p) { return MmapVec<uint64_t>::create_zeroed(p, 10); }, 10, 64},
      {"zeroed 300", [](const Path& p) { return MmapVec<uint64_t>::create_zeroed(p, 300); }, 300,
       300},
      {"for ntriples 5",
       [](const Path& p) { return MmapVec<uint64_t>::create_for_ntriples(p, 5); }, 5, 64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Path p = at(c.what);
    auto v = c.make(p);
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ(v->len(), c.len);
    EXPECT_EQ(v->capacity(), c.capacity);
    EXPECT_EQ(size_on_disk(p), c.capacity * 8);
    for (uint64_t x : v->as_slice()) ASSERT_EQ(x, 0u);
  }
  auto scratch = MmapVec<Rec16>::create_csr_scratch16(at("csr"), 3);
  ASSERT_TRUE(scratch);
  EXPECT_EQ(size_on_disk(at("csr")), 64u * 16);
}

TEST_F(MmapDir, OpenChecksTheFileLength) {
  // Ten bytes hold one 8-byte element but not two, and seventeen hold two with one byte left over.
  ASSERT_TRUE(fs::write_file_atomic(at("ten"), std::string(10, 'x')));
  ASSERT_TRUE(fs::write_file_atomic(at("seventeen"), std::string(17, 'x')));
  ASSERT_TRUE(fs::write_file_atomic(at("empty"), ""));

  auto too_small = MmapVec<uint64_t>::open(at("ten"), 2);
  ASSERT_FALSE(too_small);
  EXPECT_EQ(io_text(too_small.error()), "File too small: 10 bytes for 2 elements of size 8");
  // A length whose byte count overflows is just too small, not a wrap-around.
  auto huge = MmapVec<uint64_t>::open(at("ten"), uint64_t{1} << 62);
  ASSERT_FALSE(huge);
  EXPECT_EQ(io_text(huge.error()),
            "File too small: 10 bytes for 4611686018427387904 elements of size 8");
  auto bytes_short = MmapBytes::open(at("ten"), 11);
  ASSERT_FALSE(bytes_short);
  EXPECT_EQ(io_text(bytes_short.error()), "File too small for byte buffer");
  auto missing = MmapVec<uint64_t>::open(at("missing"), 0);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().get_if<graph_error::FileIo>()->error.os_errno, ENOENT);
  // Zero elements are requested so that the length check cannot be what refuses the directory.
  EXPECT_FALSE(MmapVec<uint8_t>::open(dir_->path(), 0));  // a directory

  auto partial = MmapVec<uint64_t>::open(at("seventeen"), 2);
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->capacity(), 2u);  // the trailing partial element is ignored
  auto bytes = MmapBytes::open(at("seventeen"), 17);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->len(), 17u);
  EXPECT_EQ(bytes->get(16), 'x');

  // The system rejects a mapping of length zero, so an empty file is a case of its own: it must
  // open with capacity 0 and still be able to grow.
  auto empty = MmapVec<uint32_t>::open(at("empty"), 0);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->capacity(), 0u);
  empty->push(7);  // growing from capacity 0 takes the floor of 64
  EXPECT_EQ(empty->capacity(), 64u);
  EXPECT_EQ(size_on_disk(at("empty")), 256u);
}

TEST_F(MmapDir, FromVecToFile) {
  MmapOrVec<int32_t> v(std::vector<int32_t>{1, -2, 3});
  ASSERT_TRUE(MmapVec<int32_t>::from_vec_to_file(v, at("a")));
  ASSERT_TRUE(v.is_mapped());
  EXPECT_EQ(v.len(), 3u);
  EXPECT_EQ(v.mapped()->capacity(), 64u);
  EXPECT_EQ(size_on_disk(at("a")), 256u);
  // Only the first 3 * 4 bytes are elements; the rest of the 256-byte file is spare capacity.
  EXPECT_EQ(file_bytes(at("a")).substr(0, 12), raw_bytes(v.as_slice()));
  // Already mapped: nothing happens, not even a file at the new path.
  ASSERT_TRUE(v.to_file(at("b")));
  EXPECT_EQ(v.mapped()->path(), at("a"));
  EXPECT_EQ(::access(at("b").c_str(), F_OK), -1);
  // A failed conversion keeps the heap form and contents.
  MmapOrVec<int32_t> h(std::vector<int32_t>{4, 5});
  // The parent directories do not exist, so the file cannot be created.
  EXPECT_FALSE(h.to_file(at("no/such/dir")));
  ASSERT_TRUE(h.is_heap());
  EXPECT_EQ(h.to_vector(), (std::vector<int32_t>{4, 5}));
}

TEST_F(MmapDir, DataFilesAreOwnerOnly) {
  // With a cleared umask, the permission bits found below are the ones requested when the files
  // were created, not the result of the caller's mask.
  mode_t old = ::umask(0);
  auto v = MmapVec<uint64_t>::create(at("c"), 1);
  MmapOrVec<uint64_t> h(std::vector<uint64_t>{1});
  // The outcome is collected in a flag and asserted after the mask is restored, so a failure here
  // cannot leave the process with a umask of 0.
  bool ok = v && v->save_to(at("s")) && h.to_file(at("f"));
  ::umask(old);
  ASSERT_TRUE(ok);
  for (const char* name : {"c", "s", "f"}) {
    struct stat st;
    ASSERT_EQ(::stat(at(name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
}

// ---- a file mapped by another copy is never truncated under it ----

TEST_F(MmapDir, ReplacingAFileKeepsOtherMappingsIntact) {
  struct Case {
    const char* what;
    // Runs while another vector still maps the file at the same path.
    std::function<Status(const Path&)> replace;
  };
  const std::vector<Case> cases = {
      {"create", [](const Path& p) { return status_of(MmapVec<uint64_t>::create(p, 0)); }},
      {"create_zeroed",
       [](const Path& p) { return status_of(MmapVec<uint64_t>::create_zeroed(p, 1)); }},
      {"from_vec_to_file",
       [](const Path& p) {
         MmapOrVec<uint64_t> h(std::vector<uint64_t>{9});
         return h.to_file(p);
       }},
      {"save_to of another vector",
       [](const Path& p) {
         MmapOrVec<uint64_t> h(std::vector<uint64_t>{9});
         return h.save_to(p);
       }},
      {"save_to own path by another opener",
       [](const Path& p) {
         auto other = MmapVec<uint64_t>::open(p, 10);
         // Spelled out as Status because a lambda without a declared return type needs the same
         // type from both return statements.
         if (!other) return Status(unexpected(other.error()));
         return other->save_to(p);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Path p = at(std::string("shared_") + c.what);
    auto first = MmapVec<uint64_t>::create(p, 0);
    ASSERT_TRUE(first);
    // The values 100 to 163 differ from zero fill and from the 9 that some replacements write, so
    // the final loop would notice either one showing through.
    for (uint64_t i = 0; i < 10; ++i) first->push(i + 100);
    ASSERT_TRUE(c.replace(p));
    // The first vector still sees its values and its full capacity: pushing
    // into the spare room would fault if the file had been truncated.
    for (uint64_t i = 10; i < 64; ++i) first->push(i + 100);
    for (uint64_t i = 0; i < 64; ++i) ASSERT_EQ(first->get(i), i + 100);
  }
}

// ---- byte appends, trim, heap no-ops ----

TEST_F(MmapDir, ExtendFromSliceGrowsToTwiceTheNewLength) {
  auto r = MmapVec<uint8_t>::create(at("b"), 100);
  ASSERT_TRUE(r);
  MmapOrVec<uint8_t> v(std::move(*r));
  std::vector<uint8_t> first(90, 1), second(20, 2);
  v.extend_from_slice(first);
  EXPECT_EQ(v.mapped()->capacity(), 100u);
  // 90 + 20 = 110 exceeds 100, so the new capacity is 2 * 110 = 220, not twice the old capacity.
  v.extend_from_slice(second);
  EXPECT_EQ(v.len(), 110u);
  EXPECT_EQ(v.mapped()->capacity(), 220u);
  EXPECT_EQ(size_on_disk(at("b")), 220u);
  EXPECT_EQ(v.get(89), 1);
  EXPECT_EQ(v.get(90), 2);
  EXPECT_EQ(v.get(109), 2);
  MmapOrVec<uint8_t> h;
  h.extend_from_slice(second);
  EXPECT_EQ(h.to_vector(), second);
}

TEST_F(MmapDir, TrimShrinksFileAndCapacity) {
  struct Case {
    uint64_t len, next_capacity;
  };
  // After a trim the vector is full, so the next push grows to twice the old length but at least
  // 64: length 5 gives 64, length 40 gives 80. Length 0 trims to an empty file first.
  for (const Case& c : std::vector<Case>{{0, 64}, {5, 64}, {40, 80}, {100, 200}}) {
    SCOPED_TRACE(c.len);
    const Path p = at("t" + std::to_string(c.len));
    auto v = MmapVec<int64_t>::create(p, 0);
    ASSERT_TRUE(v);
    for (uint64_t i = 0; i < c.len; ++i) v->push(make<int64_t>(i));
    ASSERT_TRUE(v->trim());
    EXPECT_EQ(v->capacity(), c.len);
    EXPECT_EQ(size_on_disk(p), c.len * 8);
    v->push(make<int64_t>(c.len));
    EXPECT_EQ(v->capacity(), c.next_capacity);
    for (uint64_t i = 0; i <= c.len; ++i) ASSERT_EQ(v->get(i), make<int64_t>(i));
  }
}

TEST_F(MmapDir, HeapFormPersistenceAndHintsAreNoOps) {
  // Negative zero equals positive zero as a value, so only the byte comparison below can show that
  // its sign survived the save.
  MmapOrVec<double> h(std::vector<double>{1.5, -0.0, INFINITY});
  ASSERT_TRUE(h.trim());
  h.release_pages();
  h.advise_sequential();
  EXPECT_TRUE(h.is_heap());
  ASSERT_TRUE(h.save_to(at("h")));
  EXPECT_EQ(file_bytes(at("h")), raw_bytes(h.as_slice()));
  h.truncate(1);
  EXPECT_EQ(h.len(), 1u);
}

TEST_F(MmapDir, PagingHintsKeepContents) {
  auto v = MmapVec<uint64_t>::create(at("p"), 0);
  ASSERT_TRUE(v);
  for (uint64_t i = 0; i < 5000; ++i) v->push(i * 3);
  v->release_pages();  // the pages are dropped, the file keeps the data
  v->advise_sequential();
  for (uint64_t i = 0; i < 5000; ++i) ASSERT_EQ(v->get(i), i * 3);
  // Capacity without elements: the hints must cope with an empty range.
  auto empty = MmapVec<uint64_t>::create(at("e"), 0);
  ASSERT_TRUE(empty);
  empty->release_pages();
  empty->advise_sequential();
}

// ---- clones are independent heap copies ----

TEST_F(MmapDir, CloneIntoHeapIsIndependent) {
  auto r = MmapVec<uint32_t>::create(at("c"), 0);
  ASSERT_TRUE(r);
  MmapOrVec<uint32_t> v(std::move(*r));
  for (uint32_t i = 0; i < 100; ++i) v.push(i);
  // Includes the spare room: 100 pushes leave 128 slots, or 512 bytes.
  const std::string before = file_bytes(at("c"));

  // Covers four ways to copy: both clone calls, the copy constructor, and the clone on the mapped
  // vector itself. All must end on the heap, since two owners of one mapping would see each
  // other's writes.
  MmapOrVec<uint32_t> clones[] = {v.clone(), v.clone_into_heap(), v, v.mapped()->clone_into_heap()};
  for (auto& c : clones) {
    ASSERT_TRUE(c.is_heap());
    EXPECT_EQ(c.to_vector(), v.to_vector());
    // Sized by the 100 elements, not by the 128 slots of the file.
    EXPECT_EQ(c.heap()->capacity(), 100u);
    c.set(0, 999);
    c.push(5);
  }
  EXPECT_EQ(file_bytes(at("c")), before);
  EXPECT_EQ(v.get(0), 0u);
  EXPECT_EQ(v.len(), 100u);
  v.set(1, 777);
  // The reverse direction: a write to the original must not reach an earlier clone.
  EXPECT_EQ(clones[0].get(1), 1u);
  MmapOrVec<uint32_t> assigned;
  assigned = v;
  EXPECT_TRUE(assigned.is_heap());
  EXPECT_EQ(assigned.get(1), 777u);
}

// ---- failures without an error result ----

TEST_F(MmapDir, IndexBeyondLenStops) {
  auto r = MmapVec<uint64_t>::create(at("i"), 0);
  ASSERT_TRUE(r);
  MmapOrVec<uint64_t> mapped(std::move(*r));
  // With one element in 64 slots, index 1 is mapped memory but lies past the length. The check
  // must therefore use the length; a check against capacity would let the access through.
  mapped.push(1);
  MmapOrVec<uint64_t> heap(std::vector<uint64_t>{1});
  EXPECT_DEATH((void)mapped.get(1), "MmapOrVec index out of bounds");
  EXPECT_DEATH(mapped.set(1, 0), "MmapOrVec index out of bounds");
  EXPECT_DEATH((void)heap.get(1), "MmapOrVec index out of bounds");
}

// A file size limit makes the growth's length change fail.
struct FileSizeLimit {
  rlimit saved{};
  // Ignoring SIGXFSZ turns an oversized file into an ordinary error code instead of a signal that
  // kills the process. Only the soft limit is lowered, so the destructor can raise it again
  // without privileges.
  explicit FileSizeLimit(rlim_t bytes) {
    ::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &saved);
    rlimit lim = saved;
    lim.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lim);
  }
  ~FileSizeLimit() { ::setrlimit(RLIMIT_FSIZE, &saved); }
};

TEST_F(MmapDir, GrowthFailureLeavesTheVectorUnchanged) {
  auto r = MmapVec<uint64_t>::create(at("g"), 0);
  ASSERT_TRUE(r);
  for (uint64_t i = 0; i < 64; ++i) r->push(i);
  {
    // 64 * 8 = 512 bytes stay under the limit and 128 * 8 = 1024 do not. The inner scope restores
    // the old limit before the retry below.
    FileSizeLimit limit(600);  // 64 elements fit, 128 do not
    auto s = r->try_push(64);
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().message().find("ftruncate failed: File too large"), std::string::npos)
        << s.error().message();
    EXPECT_EQ(r->len(), 64u);
    EXPECT_EQ(r->capacity(), 64u);
  }
  // The same push succeeds once the limit is gone, so the failed attempt left the vector usable.
  ASSERT_TRUE(r->try_push(64));
  EXPECT_EQ(r->capacity(), 128u);
  // push has no result to return, so a failed growth ends the process. The limit is set inside the
  // statement and therefore applies only to the child process.
  EXPECT_DEATH(
      {
        FileSizeLimit limit(600);
        for (uint64_t i = 0; i < 200; ++i) r->push(i);
      },
      "ftruncate failed: File too large");
}

}  // namespace
}  // namespace ombrix
