// The multi-stream bzip2 plan and scan of the N-Triples reader: sizes the
// loader picks for its decoder workers, and stream headers found once each
// wherever they fall relative to the scan windows.
#include <bzlib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "graph/io/ntriples/parallel_bz2.h"

namespace ombrix::ntriples {
namespace {

TEST(Bz2Plan, WorkersAndCapacityFollowTheMemoryBudget) {
  struct Case {
    uint64_t file_size;
    size_t segments, processors, workers, capacity;
  };
  const Case cases[] = {
      {1000ull * 100'000'000, 1000, 8, 2, 2},   // 1.2 GB a segment: the minimum of 4 slots
      {1000ull * 1'000'000, 1000, 16, 14, 8},   // 12 MB a segment: 22 slots
      {3ull * 1'000'000, 3, 16, 3, 19},         // fewer segments than threads
      {1000ull * 1'000'000, 1000, 0, 2, 20},    // unknown processor count: 2 threads
  };
  for (const Case& c : cases) {
    Bz2Plan p = plan_bz2_workers(c.file_size, c.segments, c.processors);
    EXPECT_EQ(p.workers, c.workers) << c.file_size << " " << c.segments << " " << c.processors;
    EXPECT_EQ(p.capacity, c.capacity) << c.file_size << " " << c.segments << " " << c.processors;
  }
}

std::string compress(const std::string& text) {
  unsigned int len = static_cast<unsigned int>(text.size() + text.size() / 100 + 700);
  std::string out(len, '\0');
  EXPECT_EQ(BZ2_bzBuffToBuffCompress(out.data(), &len, const_cast<char*>(text.data()),
                                     static_cast<unsigned int>(text.size()), 9, 0, 0),
            BZ_OK);
  out.resize(len);
  return out;
}

std::string write_temp(const std::string& bytes) {
  char name[] = "/tmp/ombrix_bz2_test_XXXXXX";
  int fd = mkstemp(name);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  close(fd);
  return name;
}

TEST(Bz2Scan, HeadersAcrossWindowEdgesAreFoundOnce) {
  // The second stream starts at every offset around the first window's end
  // (65,536 bytes, with a 10-byte overlap).
  std::string second = compress("second\n");
  for (size_t start : {65526u, 65530u, 65535u, 65536u, 65540u}) {
    std::string bytes(start, 'x');
    bytes += second;
    std::string path = write_temp(bytes);
    auto starts = scan_bz2_stream_starts(path);
    ASSERT_TRUE(starts) << starts.error();
    EXPECT_EQ(*starts, std::vector<uint64_t>{start}) << start;
    std::remove(path.c_str());
  }
}

TEST(Bz2Reader, StreamsComeInFileOrderWithAnEmptyOne) {
  std::string a = "<a> line one\n", b = "line two\n", c = "line three";
  std::string path = write_temp(compress(a) + compress("") + compress(b) + compress(c));
  auto reader = open_bz2_input(path);
  ASSERT_TRUE(reader) << reader.error();
  std::string got;
  char buf[7];
  for (;;) {
    auto n = (*reader)->read(buf, sizeof buf);
    ASSERT_TRUE(n) << n.error();
    if (*n == 0) break;
    got.append(buf, *n);
  }
  EXPECT_EQ(got, a + b + c);
  std::remove(path.c_str());
}

TEST(Bz2Reader, NoHeaderIsRefusedNamingThePath) {
  std::string path = write_temp("plain text, not bzip2\n");
  auto reader = open_bz2_input(path);
  ASSERT_FALSE(reader);
  EXPECT_EQ(reader.error(), "Cannot open " + path + ": " + path + ": no bz2 stream header found");
  std::remove(path.c_str());
}

}  // namespace
}  // namespace ombrix::ntriples
