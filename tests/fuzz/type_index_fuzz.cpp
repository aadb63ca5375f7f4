// libFuzzer target over the reader of type_indices.bin files
// (MappedTypeIndex::from_bytes) and the TypeIndices views over a mapped
// part. The type names known to the interner are a fixed handful, so that
// directory keys from the input resolve now and then. Invariants:
// - no crash or sanitizer report; every failure is an I/O error value;
// - "not usable" (none) exactly for inputs under 32 bytes or with another
//   magic or version; the truncated-directory error exactly when the
//   directory does not fit;
// - every list handed out lies inside the input and is 4-byte aligned;
// - TypeIndices: contains/get/type_count/entries/type_names agree with the
//   directory; the first change of a mapped type copies its list; clear()
//   hides every mapped name.
//
// Build (clang 14; the fuzzers link the sanitized engine library):
//
//   cmake -S . -B build/fuzz -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
//       -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOMBRIX_BUILD_MODULE=OFF -DOMBRIX_BUILD_FUZZ=ON \
//       -DOMBRIX_SANITIZE=address,undefined,fuzzer-no-link
//   ninja -C build/fuzz -j3 type_index_fuzz
//
// Run:
//
//   mkdir -p /tmp/corpus-tidx && cp tests/fuzz/corpus/type_index_fuzz/* /tmp/corpus-tidx/
//   build/fuzz/type_index_fuzz -max_len=4096 -max_total_time=900 -rss_limit_mb=2048 -timeout=10 \
//       /tmp/corpus-tidx
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "graph/type_indices.h"

namespace {

using namespace ombrix;

// The names the seed files use; their keys are FNV-1a hashes of the text.
constexpr const char* kNames[] = {"Person", "City", "N", "", "type with spaces", "\xC3\x9F"};

const StringInterner& interner() {
  static const StringInterner* in = [] {
    auto* s = new StringInterner();
    for (const char* n : kNames) s->get_or_intern(n);
    return s;
  }();
  return *in;
}

uint32_t u32_at(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

void check_list(std::span<const uint8_t> bytes, const IdList& list) {
  OMBRIX_FUZZ_CHECK(list.is_mapped(), "a mapped list is not marked mapped");
  if (list.empty()) return;
  const auto* p = reinterpret_cast<const uint8_t*>(list.ids.data());
  OMBRIX_FUZZ_CHECK(p >= bytes.data() && p + 4 * list.size() <= bytes.data() + bytes.size(),
                    "a list outside the file");
  OMBRIX_FUZZ_CHECK(reinterpret_cast<uintptr_t>(p) % 4 == 0, "an unaligned list");
  uint64_t sum = 0;
  for (uint32_t id : list) sum += id;  // every index is readable
  (void)sum;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const StringInterner& names = interner();
  auto result = MappedTypeIndex::from_bytes(ByteVec(std::vector<uint8_t>(data, data + size)), names);

  const bool usable = size >= 32 && std::memcmp(data, "OBQTIDXR", 8) == 0 && u32_at(data + 8) == 1;
  if (!usable) {
    OMBRIX_FUZZ_CHECK(result && !*result, "an unusable file was read");
    return 0;
  }
  const uint64_t dir_end = 32 + 24 * uint64_t(u32_at(data + 12));
  if (size < dir_end) {
    OMBRIX_FUZZ_CHECK(!result && !result.error().message().empty(), "a truncated directory was accepted");
    return 0;
  }
  OMBRIX_FUZZ_CHECK(result && *result, "a well-formed header was refused");
  const SharedMappedTypeIndex mapped = **result;
  const std::span<const uint8_t> bytes = mapped->bytes();
  OMBRIX_FUZZ_CHECK(bytes.size() == size, "the index holds %zu of %zu bytes", bytes.size(), size);

  size_t listed = 0;
  for (const auto& [name, ref] : mapped->directory()) {
    OMBRIX_FUZZ_CHECK(names.contains(intern_key(name)), "a directory name the interner lacks");
    auto list = mapped->list(ref);
    if (list) {
      check_list(bytes, *list);
      ++listed;
    }
    auto by_name = mapped->lookup(name);
    OMBRIX_FUZZ_CHECK(by_name.has_value() == list.has_value(), "lookup and list disagree");
  }

  TypeIndices ti = TypeIndices::with_mapped(mapped);
  OMBRIX_FUZZ_CHECK(ti.type_count() == mapped->directory().size(), "type_count %zu for %zu names",
                    ti.type_count(), mapped->directory().size());
  OMBRIX_FUZZ_CHECK(ti.entries().size() == listed, "entries %zu, lists %zu", ti.entries().size(), listed);
  OMBRIX_FUZZ_CHECK(ti.type_names().size() == mapped->directory().size(), "type_names miscounted");
  for (const auto& e : ti.entries()) check_list(bytes, e.list);

  for (const char* n : kNames) {
    const bool has = mapped->has(n);
    OMBRIX_FUZZ_CHECK(ti.contains(n) == has, "contains differs for %s", n);
    auto before = ti.get(n);
    if (!has) {
      OMBRIX_FUZZ_CHECK(!before, "a list for a name not in the directory");
      continue;
    }
    const std::vector<uint32_t> expected = before ? before->to_vec() : std::vector<uint32_t>();
    TypeIndices copy = ti;
    auto& heap = copy.get_mut_or_insert(n);
    OMBRIX_FUZZ_CHECK(heap == expected, "copy on write changed the list of %s", n);
    heap.push_back(7);
    auto after = copy.get(n);
    OMBRIX_FUZZ_CHECK(after && !after->is_mapped() && after->size() == expected.size() + 1,
                      "the heap list does not win");
    OMBRIX_FUZZ_CHECK(ti.get(n).has_value() == before.has_value(), "a copy's change reached the original");
  }

  ti.clear();
  OMBRIX_FUZZ_CHECK(ti.type_count() == 0 && ti.entries().empty(), "clear left types");
  for (const char* n : kNames) OMBRIX_FUZZ_CHECK(!ti.get(n) && !ti.contains(n), "clear left %s", n);
  return 0;
}
