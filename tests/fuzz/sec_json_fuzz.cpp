// libFuzzer target over the readers of the SEC bulk data: the companyfacts
// JSON flattening, the submissions JSON reader and the submissions.zip
// archive reader.
// Invariants:
// - no crash, hang or sanitizer report; every failure has a message;
// - flattening with a concept list keeps a subset of flattening with none;
//   every kept record's tag is "{taxonomy}:{concept}";
// - a submission's CIK is digits (or absent);
// - an archive entry is never read beyond the size cap asked for, and an
//   entry's own name is found again.
//
// Input: a selector byte (0 facts, 1 submissions, 2 archive), then the
// document. -max_len=16384.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "fuzz_files.h"
#include "sec/extract/company_facts.h"
#include "sec/extract/filing_index.h"
#include "sec/extract/submissions_archive.h"

namespace {

using namespace ombrix;
using namespace ombrix::sec;

void facts(std::string_view text) {
  auto all = company_facts_to_rows(text, {});
  const std::string_view wanted[] = {"Revenues", "Assets"};
  auto some = company_facts_to_rows(text, wanted);
  OMBRIX_FUZZ_CHECK(all.has_value() == some.has_value(), "the concept list changed whether the document reads");
  if (!all) {
    OMBRIX_FUZZ_CHECK(!all.error().empty(), "an empty companyfacts message");
    return;
  }
  OMBRIX_FUZZ_CHECK(some->size() <= all->size(), "a concept list kept more records (%zu > %zu)", some->size(),
                    all->size());
  for (const auto& r : *all) OMBRIX_FUZZ_CHECK(r.tag.find(':') != std::string::npos, "a tag without a taxonomy");
}

void submissions(std::string_view text) {
  auto c = submissions_to_companies(text);
  if (!c) {
    OMBRIX_FUZZ_CHECK(!c.error().message().empty(), "an empty submissions message");
    return;
  }
  // Per-filing lists may differ in length (absent keys are allowed); the
  // row writer reads the shorter ones as empty.
  OMBRIX_FUZZ_CHECK(c->cik.empty() || c->cik.find_first_not_of("0123456789") == std::string::npos,
                    "a CIK that is not digits: %s", c->cik.c_str());
}

void archive(std::string_view bytes) {
  const fs::Path path = fuzz::input_file("submissions.zip", bytes);
  auto zip = open_submissions_archive(path);
  if (!zip) {
    OMBRIX_FUZZ_CHECK(!zip.error().message().empty(), "an empty archive message");
    return;
  }
  const uint64_t n = zip->entry_count();
  for (uint64_t i = 0; i < n && i < 64; ++i) {
    constexpr uint64_t kCap = 1 << 16;
    auto entry = zip->read(i, kCap);
    if (entry) {
      OMBRIX_FUZZ_CHECK(entry->size() <= kCap, "an entry of %zu bytes read past the cap", entry->size());
      submissions(*entry);
    }
    auto name = zip->name(i);
    if (!name) continue;
    auto found = zip->locate(*name);
    OMBRIX_FUZZ_CHECK(found.has_value(), "an entry's own name is not found");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static constexpr fuzz::Reader kReaders[] = {facts, submissions, archive};
  return fuzz::dispatch(data, size, kReaders);
}
