// Writing the single-file saved graph. Everything that can fail in encoding
// and compression happens before the file is touched; the bytes then go to
// a temporary file beside the target that is synced and renamed over it, so
// the previous file survives a failure or a crash mid-write.
#include <sys/stat.h>
#include <zlib.h>

#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/user_files.h"
#include "graph/columnar.h"
#include "graph/io/connection_columns.h"
#include "graph/io/file_metadata.h"
#include "graph/io/graph_file.h"
#include "graph/io/graph_file_checksum.h"
#include "graph/io/graph_records.h"
#include "graph/io/load_timer.h"
#include "graph/storage/column_files.h"

namespace ombrix {
namespace {

template <class T>
void put_le(std::vector<uint8_t>& out, T v) {
  for (size_t i = 0; i < sizeof v; ++i) out.push_back(static_cast<uint8_t>(uint64_t(v) >> (8 * i)));
}

}  // namespace

void prepare_for_save(DirGraph& graph) {
  graph.library_version = std::string(kLibraryVersion);
  graph.format_version = 2;
  graph.property_index_keys.clear();
  for (const auto& entry : graph.property_indices) graph.property_index_keys.emplace_back(entry.first);
  graph.range_index_keys.clear();
  for (const auto& entry : graph.range_indices) graph.range_index_keys.emplace_back(entry.first);
  graph.composite_index_keys.clear();
  for (const auto& entry : graph.composite_indices) graph.composite_index_keys.emplace_back(entry.first);
}

uint32_t crc32_of(std::span<const uint8_t> bytes, uint32_t crc) {
  // zlib takes at most 4 GiB a call (its length is an unsigned int).
  constexpr size_t kStep = size_t(1) << 30;
  uLong c = crc;
  for (size_t at = 0; at < bytes.size(); at += kStep)
    c = ::crc32_z(c, bytes.data() + at, std::min(kStep, bytes.size() - at));
  return static_cast<uint32_t>(c);
}

uint32_t crc32_combine_of(uint32_t first, uint32_t second, uint64_t second_len) {
  return static_cast<uint32_t>(::crc32_combine(first, second, static_cast<z_off_t>(second_len)));
}

uint32_t crc32_parallel(std::span<const std::span<const uint8_t>> pieces) {
  // Blocks of 4 MiB: a few per thread on a section of some ten MB, and
  // joining one costs a few matrix products, far below reading it.
  constexpr size_t kBlock = size_t(4) << 20;
  std::vector<std::span<const uint8_t>> blocks;
  for (std::span<const uint8_t> piece : pieces)
    for (size_t at = 0; at < piece.size(); at += kBlock) blocks.push_back(piece.subspan(at, std::min(kBlock, piece.size() - at)));
  std::vector<uint32_t> crcs(blocks.size());
  tbb::parallel_for(size_t(0), blocks.size(), [&](size_t i) { crcs[i] = crc32_of(blocks[i]); });
  uint32_t c = 0;  // the CRC of no bytes
  for (size_t i = 0; i < blocks.size(); ++i) c = crc32_combine_of(c, crcs[i], blocks[i].size());
  return c;
}

uint32_t crc32_parallel(std::span<const uint8_t> bytes) { return crc32_parallel(std::span(&bytes, 1)); }

std::vector<std::span<const uint8_t>> crc32_pieces(const std::vector<std::vector<uint8_t>>& blobs) {
  return std::vector<std::span<const uint8_t>>(blobs.begin(), blobs.end());
}

Expected<void, std::string> write_graph_v3(const DirGraph& graph, const fs::Path& path, ConnectionLayout layout) {
  if (graph.graph.is_disk()) return unexpected(std::string("Disk backend does not support serialization"));

  LoadInstant t = load_timer_start();
  std::vector<std::string> types;
  for (const auto& entry : graph.column_stores)
    if (entry.second) types.push_back(entry.first);
  std::sort(types.begin(), types.end());

  // The reader gives row r of a section to the r-th node of its type in
  // ascending node index. A store whose rows left that order (slot reuse,
  // deletes, nodes added after the conversion) is written from a copy laid
  // out in it, so a save never moves properties between nodes.
  const auto type_nodes = columnar::nodes_by_type(graph);
  std::vector<std::optional<ColumnStore>> reordered(types.size());
  auto store_of = [&](size_t i) -> const ColumnStore& {
    return reordered[i] ? *reordered[i] : graph.column_stores.at(types[i])->store.get();
  };

  // The topology and the column sections are encoded and compressed at
  // once; failures are reported in file order.
  const bool columns = layout == ConnectionLayout::Columns;
  std::optional<Expected<std::vector<std::vector<uint8_t>>, std::string>> topology, connections;
  std::vector<std::vector<uint8_t>> section_blobs(types.size());
  std::vector<std::optional<std::string>> section_errors(types.size());
  tbb::parallel_invoke(
      [&] { topology.emplace(compress_topology(graph, !columns)); },
      [&] {
        if (columns) connections.emplace(write_connection_columns(graph));
      },
      [&] {
        tbb::parallel_for(size_t(0), types.size(), [&](size_t i) {
          const SharedStoreCell& cell = graph.column_stores.at(types[i]);
          static const std::vector<uint32_t> kNone;
          auto listed = type_nodes.find(types[i]);
          const std::vector<uint32_t>& nodes = listed == type_nodes.end() ? kNone : listed->second;
          if (!columnar::rows_follow_nodes(graph, cell, nodes)) {
            auto laid_out = columnar::store_in_node_order(graph, types[i], cell->store->layout(), nodes);
            if (!laid_out) {
              section_errors[i] = std::move(laid_out).error();
              return;
            }
            reordered[i].emplace(std::move(*laid_out));
          }
          const ColumnStore& store = store_of(i);
          auto packed = column_files::write_dir(store, graph.interner);
          if (!packed) {
            section_errors[i] = packed.error().message();
            return;
          }
          auto blob = zstd_compress_level1(*packed);
          if (!blob) {
            section_errors[i] = std::move(blob).error();
            return;
          }
          section_blobs[i] = std::move(*blob);
        });
      });
  if (!*topology) return unexpected(std::move(*topology).error());
  if (connections && !*connections) return unexpected(std::move(*connections).error());
  const std::vector<std::vector<uint8_t>>& topology_frames = **topology;
  static const std::vector<std::vector<uint8_t>> kNoPieces;
  const std::vector<std::vector<uint8_t>>& connection_pieces = connections ? **connections : kNoPieces;
  uint64_t topology_size = 0, connections_size = 0;
  for (const auto& frame : topology_frames) topology_size += frame.size();
  for (const auto& piece : connection_pieces) connections_size += piece.size();
  load_timer_report("save.topology_and_columns", t);
  t = load_timer_start();

  std::vector<V3ColumnSection> sections;
  for (size_t i = 0; i < types.size(); ++i) {
    const std::string& type = types[i];
    if (section_errors[i]) return unexpected(std::move(*section_errors[i]));
    const ColumnStore& store = store_of(i);
    V3ColumnSection section;
    section.type_name = type;
    section.compressed_size = section_blobs[i].size();
    section.row_count = store.row_count();
    const auto& keys = store.layout()->keys();
    for (size_t c = 0; c < store.columns().size() && c < keys.size(); ++c)
      section.columns.insert_or_assign(graph.interner.resolve(keys[c]), std::string(store.columns()[c].type_name()));
    sections.push_back(std::move(section));
  }

  std::vector<uint8_t> embeddings_blob, timeseries_blob;
  if (auto encoded = encode_embeddings(graph)) {
    if (!*encoded) return unexpected(encoded->error().message());
    auto blob = zstd_compress_level1(**encoded);
    if (!blob) return unexpected(std::move(blob).error());
    embeddings_blob = std::move(*blob);
  }
  if (auto encoded = encode_timeseries(graph)) {
    if (!*encoded) return unexpected(encoded->error().message());
    auto blob = zstd_compress_level1(**encoded);
    if (!blob) return unexpected(std::move(blob).error());
    timeseries_blob = std::move(*blob);
  }

  FileMetadata meta = FileMetadata::from_graph(graph);
  meta.column_sections = std::move(sections);
  meta.core_data_version = columns ? kCoreDataVersion : kConnectionRecordsCoreVersion;
  meta.topology_compressed_size = topology_size;
  meta.connections_compressed_size = connections_size;
  meta.embeddings_compressed_size = embeddings_blob.size();
  meta.timeseries_compressed_size = timeseries_blob.size();
  const std::string json = meta.write_json_compact();
  if (json.size() > UINT32_MAX) return unexpected(std::string("the metadata document is larger than 4 GiB"));

  std::vector<uint8_t> header(kGraphFileMagic, kGraphFileMagic + 3);
  header.push_back(kGraphFileFormat);
  put_le<uint32_t>(header, meta.core_data_version);
  put_le<uint32_t>(header, static_cast<uint32_t>(json.size()));

  // The trailer: a CRC per part, so that a damaged file fails to load
  // naming the part instead of giving other data.
  std::vector<uint32_t> crcs;
  crcs.push_back(crc32_of(header));
  crcs.push_back(crc32_of(std::span(reinterpret_cast<const uint8_t*>(json.data()), json.size())));
  crcs.push_back(crc32_parallel(crc32_pieces(topology_frames)));
  if (columns) crcs.push_back(crc32_parallel(crc32_pieces(connection_pieces)));
  for (const auto& blob : section_blobs) crcs.push_back(crc32_parallel(blob));
  crcs.push_back(crc32_of(embeddings_blob));
  crcs.push_back(crc32_of(timeseries_blob));
  std::vector<uint8_t> trailer;
  for (uint32_t c : crcs) put_le<uint32_t>(trailer, c);
  put_le<uint32_t>(trailer, static_cast<uint32_t>(crcs.size()));
  put_le<uint32_t>(trailer, crc32_of(trailer));
  trailer.insert(trailer.end(), kChecksumTrailerMagic, kChecksumTrailerMagic + 4);

  load_timer_report("save.rest_encode", t);
  t = load_timer_start();
  // A killed save left its temporary beside the target; it goes now. The
  // file gets the usual permissions of a new file (0666 before the umask),
  // not the private mode of a temporary file.
  fs::remove_stale_temporaries(path);
  auto file = fs::AtomicFile::create(path);
  if (!file) return unexpected(fs::error_text(file.error()));
  if (::fchmod(file->fd(), fs::default_file_mode()) != 0) return unexpected(fs::error_text(fs::errno_error(errno)));
  auto write = [&](const void* data, size_t n) -> Expected<void, std::string> {
    if (n == 0) return {};
    if (auto r = file->write(data, n); !r) return unexpected(fs::error_text(r.error()));
    return {};
  };
  if (auto r = write(header.data(), header.size()); !r) return r;
  if (auto r = write(json.data(), json.size()); !r) return r;
  for (const auto& frame : topology_frames)
    if (auto r = write(frame.data(), frame.size()); !r) return r;
  for (const auto& piece : connection_pieces)
    if (auto r = write(piece.data(), piece.size()); !r) return r;
  for (const auto& blob : section_blobs)
    if (auto r = write(blob.data(), blob.size()); !r) return r;
  if (auto r = write(embeddings_blob.data(), embeddings_blob.size()); !r) return r;
  if (auto r = write(timeseries_blob.data(), timeseries_blob.size()); !r) return r;
  if (auto r = write(trailer.data(), trailer.size()); !r) return r;
  load_timer_report("save.write", t);
  t = load_timer_start();
  if (auto r = file->commit(true); !r) return unexpected(fs::error_text(r.error()));
  load_timer_report("save.commit", t);
  return {};
}

}  // namespace ombrix
