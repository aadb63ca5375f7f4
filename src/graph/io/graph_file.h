// The single-file saved graph: "RGF", a format byte, the core data version,
// the compact metadata document and the zstd blobs (topology, connections,
// one column section per node type, embeddings, timeseries). The writer works on a
// graph prepared for saving; the reader builds a new graph from the bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/fs.h"
#include "common/result.h"

namespace ombrix {

class DirGraph;

inline constexpr uint8_t kGraphFileMagic[3] = {'R', 'G', 'F'};
inline constexpr uint8_t kGraphFileFormat = 0x04;
inline constexpr uint8_t kGraphFileOldFormat = 0x03;
// The core data version in the header: 3 since files end with their
// checksum trailer (graph_file_checksum.h), 4 since the connections travel
// as arrays in a section of their own (connection_columns.h) instead of as
// records in the topology. A file of version 3 or later without a trailer
// is damaged; only files of earlier versions load unchecked. Which form a
// file's connections take its metadata says (connections_compressed_size).
inline constexpr uint32_t kCoreDataVersion = 4;
inline constexpr uint32_t kFirstChecksummedCoreVersion = 3;
inline constexpr uint32_t kConnectionRecordsCoreVersion = 3;

// How a save writes the connections: as arrays (what every save writes), or
// as records in the topology, as files of version 3 hold them (for tests of
// the reader of such files).
enum class ConnectionLayout { Columns, Records };

// Refreshes the library version, the format version and the index-key
// lists the metadata carries from the live indexes.
void prepare_for_save(DirGraph& graph);

// Writes `graph` (memory or mapped storage, properties in column stores) to
// `path`: into a temporary file beside it that is synced and renamed over
// the old file, so a failure or a crash mid-write leaves the previous file
// as it was. Every failure is an I/O error text.
Expected<void, std::string> write_graph_v3(const DirGraph& graph, const fs::Path& path,
                                           ConnectionLayout layout = ConnectionLayout::Columns);

// The whole of a zstd stream (one frame or several) as bytes; "incomplete
// frame" when it ends inside one, and an error naming the frame when one
// declares more than its bytes can hold or holds more than it declares
// (checked before or while decoding, so a forged frame allocates little).
Expected<std::vector<uint8_t>, std::string> zstd_decompress_to_vec(std::span<const uint8_t> bytes);
// The content frames of a zstd stream (skippable frames left out) with the
// size each one's header states, when every frame states one and the stream
// passes the checks zstd_decompress_to_vec makes before it allocates; none
// otherwise (that function then names the fault).
struct ZstdFrame {
  std::span<const uint8_t> bytes;
  size_t size;
};
std::optional<std::vector<ZstdFrame>> zstd_stated_frames(std::span<const uint8_t> bytes);
// Decompresses one frame into `out`; true when it holds exactly out.size()
// bytes and decodes without fault.
bool zstd_decompress_frame(const ZstdFrame& frame, std::span<uint8_t> out);

// One level-1 zstd frame of `bytes`, the bytes zstd_compress_level1 gives for
// an input of up to 4 MiB; a failure is zstd's return code, named by
// zstd_error_name.
Expected<std::vector<uint8_t>, size_t> zstd_compress_frame(std::span<const uint8_t> bytes);
std::string zstd_error_name(size_t code);

// Level-1 zstd frames: one for inputs up to 4 MiB, else one per 4 MiB run,
// compressed at once on the worker pool (any zstd reader takes frames back
// to back as one stream; this library's reader also decompresses them at once).
Expected<std::vector<uint8_t>, std::string> zstd_compress_level1(std::span<const uint8_t> bytes);
// The same for the concatenation of `pieces`: each piece is cut on its own.
Expected<std::vector<uint8_t>, std::string> zstd_compress_level1(std::span<const std::span<const uint8_t>> pieces);

// One level-3 zstd frame: the files of a disk-graph directory.
Expected<std::vector<uint8_t>, std::string> zstd_compress_level3(std::span<const uint8_t> bytes);

// Builds a graph from the bytes of a file that starts with "RGF" 0x04.
// Column stores map their files from a fresh scratch directory that is
// removed with the last copy of the graph. Every failure is an I/O error text.
Expected<DirGraph, std::string> read_graph_v3(std::span<const uint8_t> bytes);

}  // namespace ombrix
