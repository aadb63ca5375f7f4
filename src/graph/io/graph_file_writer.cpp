// Writing the single-file saved graph. Everything that can fail in encoding
// and compression happens before the file is touched; the bytes then go to
// a temporary file beside the target that is synced and renamed over it, so
// the previous file survives a failure or a crash mid-write.
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "graph/io/file_metadata.h"
#include "graph/io/graph_file.h"
#include "graph/io/graph_records.h"
#include "graph/storage/column_files.h"

namespace ombrix {
namespace {

template <class T>
void put_le(std::vector<uint8_t>& out, T v) {
  for (size_t i = 0; i < sizeof v; ++i) out.push_back(static_cast<uint8_t>(uint64_t(v) >> (8 * i)));
}

// The files a save creates get the usual permissions of a new file (0666
// before the umask), not the private mode of a temporary file.
mode_t default_file_mode() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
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

Expected<void, std::string> write_graph_v3(const DirGraph& graph, const fs::Path& path) {
  if (graph.graph.is_disk()) return unexpected(std::string("Disk backend does not support serialization"));

  auto topology = encode_topology_pieces(graph);
  if (!topology) return unexpected(topology.error().message());
  std::vector<std::span<const uint8_t>> topology_pieces(topology->begin(), topology->end());
  auto topology_blob = zstd_compress_level1(topology_pieces);
  if (!topology_blob) return unexpected(std::move(topology_blob).error());

  std::vector<std::string> types;
  for (const auto& entry : graph.column_stores)
    if (entry.second) types.push_back(entry.first);
  std::sort(types.begin(), types.end());
  std::vector<std::vector<uint8_t>> section_blobs;
  std::vector<V3ColumnSection> sections;
  for (const std::string& type : types) {
    const ColumnStore& store = graph.column_stores.at(type)->store.get();
    auto packed = column_files::write_dir(store, graph.interner);
    if (!packed) return unexpected(packed.error().message());
    auto blob = zstd_compress_level1(*packed);
    if (!blob) return unexpected(std::move(blob).error());
    V3ColumnSection section;
    section.type_name = type;
    section.compressed_size = blob->size();
    section.row_count = store.row_count();
    const auto& keys = store.layout()->keys();
    for (size_t i = 0; i < store.columns().size() && i < keys.size(); ++i)
      section.columns.insert_or_assign(graph.interner.resolve(keys[i]), std::string(store.columns()[i].type_name()));
    sections.push_back(std::move(section));
    section_blobs.push_back(std::move(*blob));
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
  meta.topology_compressed_size = topology_blob->size();
  meta.embeddings_compressed_size = embeddings_blob.size();
  meta.timeseries_compressed_size = timeseries_blob.size();
  const std::string json = meta.write_json_compact();
  if (json.size() > UINT32_MAX) return unexpected(std::string("the metadata document is larger than 4 GiB"));

  std::vector<uint8_t> header(kGraphFileMagic, kGraphFileMagic + 3);
  header.push_back(kGraphFileFormat);
  put_le<uint32_t>(header, kCoreDataVersion);
  put_le<uint32_t>(header, static_cast<uint32_t>(json.size()));

  auto file = fs::AtomicFile::create(path);
  if (!file) return unexpected(file.error().message());
  if (::fchmod(file->fd(), default_file_mode()) != 0) return unexpected(fs::errno_error(errno).message());
  auto write = [&](const void* data, size_t n) -> Expected<void, std::string> {
    if (n == 0) return {};
    if (auto r = file->write(data, n); !r) return unexpected(r.error().message());
    return {};
  };
  if (auto r = write(header.data(), header.size()); !r) return r;
  if (auto r = write(json.data(), json.size()); !r) return r;
  if (auto r = write(topology_blob->data(), topology_blob->size()); !r) return r;
  for (const auto& blob : section_blobs)
    if (auto r = write(blob.data(), blob.size()); !r) return r;
  if (auto r = write(embeddings_blob.data(), embeddings_blob.size()); !r) return r;
  if (auto r = write(timeseries_blob.data(), timeseries_blob.size()); !r) return r;
  if (auto r = file->commit(true); !r) return unexpected(r.error().message());
  return {};
}

}  // namespace ombrix
