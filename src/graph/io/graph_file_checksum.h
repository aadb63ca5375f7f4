// The checksum trailer at the end of a single-file saved graph: one CRC-32
// per part of the file (the 12-byte header, the metadata, the topology, each
// column section in order, the embeddings and the timeseries; an absent blob
// has the CRC of no bytes), then u32 the number of CRCs, u32 the CRC of the
// CRCs and that number, and the four bytes "OBCK". A reader that does not
// know it stops at the last section. The header's core data version says
// whether a file has one (graph_file.h): a file of a version with checksums
// fails without them, one of an older version loads unchecked.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace ombrix {

inline constexpr uint8_t kChecksumTrailerMagic[4] = {'O', 'B', 'C', 'K'};

// CRC-32 (zlib's) of `bytes`, continuing from `crc` (0 to start).
uint32_t crc32_of(std::span<const uint8_t> bytes, uint32_t crc = 0);
// The CRC-32 of two byte runs one after the other, from the CRC of each
// and the length of the second (pieces checked apart, joined).
uint32_t crc32_combine_of(uint32_t first, uint32_t second, uint64_t second_len);

// The CRC-32 of the pieces one after another (of `bytes` alone in the
// second form), the pieces cut into blocks whose CRCs are taken on the worker
// pool and joined: a file's largest section is checked at the pool's rate,
// not one thread's.
uint32_t crc32_parallel(std::span<const std::span<const uint8_t>> pieces);
uint32_t crc32_parallel(std::span<const uint8_t> bytes);
// The pieces as spans, for crc32_parallel.
std::vector<std::span<const uint8_t>> crc32_pieces(const std::vector<std::vector<uint8_t>>& blobs);

}  // namespace ombrix
