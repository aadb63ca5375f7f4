/*
 * Hashes a walk of dir into a short text stamp. local_fingerprint feeds one SipHash13 with the
 * path, time and size of each regular file the walk yields, then formats finish() as hex. The
 * hasher keeps up to seven pending bytes in tail_ between updates, so only the byte sequence
 * matters, not how it was split into calls.
 */
#include "mcp/server/local_fingerprint.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <bit>
#include <cstdio>

#include "common/text.h"
#include "mcp/server/source_walk.h"

namespace ombrix::mcp {

namespace {

inline void sip_round(uint64_t& v0, uint64_t& v1, uint64_t& v2, uint64_t& v3) {
  v0 += v1;
  v1 = std::rotl(v1, 13);
  v1 ^= v0;
  v0 = std::rotl(v0, 32);
  v2 += v3;
  v3 = std::rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = std::rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = std::rotl(v1, 17);
  v1 ^= v2;
  v2 = std::rotl(v2, 32);
}

}  // namespace

SipHash13::SipHash13(uint64_t k0, uint64_t k1)
    : v0_(k0 ^ 0x736f6d6570736575ULL),
      v1_(k1 ^ 0x646f72616e646f6dULL),
      v2_(k0 ^ 0x6c7967656e657261ULL),
      v3_(k1 ^ 0x7465646279746573ULL) {}

void SipHash13::compress(uint64_t m) {
  v3_ ^= m;
  sip_round(v0_, v1_, v2_, v3_);
  v0_ ^= m;
}

void SipHash13::update(std::string_view bytes) {
  length_ += bytes.size();
  size_t i = 0;
  // Completes the partial word left by an earlier call; whole words below are read only once
  // ntail_ is back to 0.
  while (ntail_ != 0 && i < bytes.size()) {
    tail_ |= uint64_t(uint8_t(bytes[i++])) << (8 * ntail_);
    if (++ntail_ == 8) {
      compress(tail_);
      tail_ = 0;
      ntail_ = 0;
    }
  }
  for (; i + 8 <= bytes.size(); i += 8) {
    uint64_t m = 0;
    for (int b = 7; b >= 0; --b) m = (m << 8) | uint8_t(bytes[i + b]);
    compress(m);
  }
  for (; i < bytes.size(); ++i) tail_ |= uint64_t(uint8_t(bytes[i])) << (8 * ntail_++);
}

void SipHash13::update_u64_le(uint64_t v) {
  char b[8];
  for (int i = 0; i < 8; ++i) b[i] = char(v >> (8 * i));
  update(std::string_view(b, 8));
}

uint64_t SipHash13::finish() const {
  uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
  // The last word holds the pending bytes plus the total length modulo 256 in the top byte: 300
  // bytes give 44. Working on copies leaves the state open to further updates.
  const uint64_t m = tail_ | (length_ << 56);
  v3 ^= m;
  sip_round(v0, v1, v2, v3);
  v0 ^= m;
  v2 ^= 0xff;
  for (int i = 0; i < 3; ++i) sip_round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

std::string local_fingerprint(const std::string& dir) {
  SipHash13 h;
  walk_source_roots({dir}, WalkOptions{}, [&](const WalkFile& f) {
    struct stat st {};
    const std::string name(f.name);
    if (::fstatat(f.dir_fd, name.c_str(), &st, 0) != 0 || !S_ISREG(st.st_mode)) return true;
    if (is_valid_utf8(f.path)) {
      h.update(f.path);
    } else {
      h.update(lossy_utf8(f.path));
    }
    // 0xff cannot occur in UTF-8, so it marks where the variable-length path ends and the fixed 16
    // bytes begin.
    h.update(std::string_view("\xff", 1));
    h.update_u64_le(st.st_mtim.tv_sec > 0 ? uint64_t(st.st_mtim.tv_sec) : 0);
    h.update_u64_le(uint64_t(st.st_size));
    return true;
  });
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h.finish()));
  return std::string("local-") + hex;
}

}  // namespace ombrix::mcp
