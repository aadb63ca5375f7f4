// The fingerprint of a local source tree: a SipHash-1-3 (both keys zero)
// over each file's path, modification time and size, in the order the
// ignore-aware walk yields them. Metadata only, never file contents, so it
// changes when a file is added, removed, moved, resized or touched.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ombrix::mcp {

// Streaming SipHash-1-3 with 64-bit output.
class SipHash13 {
 public:
  SipHash13(uint64_t k0 = 0, uint64_t k1 = 0);
  void update(std::string_view bytes);
  void update_u64_le(uint64_t v);
  uint64_t finish() const;

 private:
  void compress(uint64_t m);
  uint64_t v0_, v1_, v2_, v3_;
  uint64_t tail_ = 0;
  unsigned ntail_ = 0;
  uint64_t length_ = 0;
};

// "local-" and 16 lowercase hexadecimal digits.
std::string local_fingerprint(const std::string& dir);

}  // namespace ombrix::mcp
