// Reading a saved graph file: files are assembled here from the record
// encoders, so that the reader is checked against the layout itself, and
// damaged or cut files fail with a message instead of building a graph.
#include <gtest/gtest.h>
#include <zstd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "graph/io/file_metadata.h"
#include "graph/io/graph_file.h"
#include "graph/io/graph_load.h"
#include "graph/io/graph_records.h"
#include "graph/mutation/node_removal.h"
#include "graph/storage/column_files.h"

namespace ombrix {
namespace {

// Shifting writes the low byte first whatever the host's byte order, and the width follows T:
// put<uint32_t>(out, 2) appends 02 00 00 00. Callers spell out T for literals, whose own type
// would give the wrong width.
template <class T>
void put(std::vector<uint8_t>& out, T v) {
  for (size_t i = 0; i < sizeof v; ++i) out.push_back(static_cast<uint8_t>(uint64_t(v) >> (8 * i)));
}
// An eight-byte length, then the bytes without a terminator: "R" takes nine bytes.
void put_str(std::vector<uint8_t>& out, std::string_view s) {
  put<uint64_t>(out, s.size());
  out.insert(out.end(), s.begin(), s.end());
}
// gtest's fatal assertions need a void function, so a failure is recorded here and an empty blob
// returned, which lets the test run on without reading a missing value.
std::vector<uint8_t> zstd(std::span<const uint8_t> raw) {
  auto z = zstd_compress_level1(raw);
  EXPECT_TRUE(z) << z.error();
  return z ? *z : std::vector<uint8_t>{};
}

// The compressed blobs of a file; sizes in the metadata follow from them.
struct Blobs {
  std::vector<uint8_t> topology;
  // The order here is the order of the sections both in the metadata and in the file. Each
  // section's compressed_size is the caller's to set; assemble copies it unchecked, which lets a
  // test claim bytes that are not there.
  std::vector<std::pair<V3ColumnSection, std::vector<uint8_t>>> sections;
  std::vector<uint8_t> embeddings;  // empty: none
  std::vector<uint8_t> timeseries;
};

// Takes the metadata by value because it overwrites the blob sizes and the section list; the other
// fields are written as passed in.
std::vector<uint8_t> assemble(FileMetadata meta, const Blobs& b) {
  meta.topology_compressed_size = b.topology.size();
  meta.column_sections.clear();
  for (const auto& s : b.sections) meta.column_sections.push_back(s.first);
  meta.embeddings_compressed_size = b.embeddings.size();
  meta.timeseries_compressed_size = b.timeseries.size();
  const std::string json = meta.write_json_compact();
  // The fixed header is 12 bytes: four of magic, four of version and four of metadata length. The
  // JSON starts at offset 12.
  std::vector<uint8_t> out = {'R', 'G', 'F', 0x04};
  put<uint32_t>(out, 2);
  put<uint32_t>(out, static_cast<uint32_t>(json.size()));
  out.insert(out.end(), json.begin(), json.end());
  // Nothing separates the blobs, so their places follow from the sizes in the metadata and this
  // order must match the reader's.
  out.insert(out.end(), b.topology.begin(), b.topology.end());
  for (const auto& s : b.sections) out.insert(out.end(), s.second.begin(), s.second.end());
  out.insert(out.end(), b.embeddings.begin(), b.embeddings.end());
  out.insert(out.end(), b.timeseries.begin(), b.timeseries.end());
  return out;
}

// A file holding only a hand-written topology record.
std::vector<uint8_t> topology_file(const std::vector<uint8_t>& record) {
  return assemble(FileMetadata{}, Blobs{zstd(record), {}, {}, {}});
}

// Ten slots 0..9 of types A and B (a columnar store each, with properties),
// holes at 2 and 5 after removals, a vacant connection slot, an embedding
// store and a timeseries.
struct Saved {
  DirGraph g;
  std::vector<uint8_t> file;

  Saved() {
    const InternedKey age = g.interner.get_or_intern("age");
    for (int i = 0; i < 10; ++i) {
      // Slots 0 to 5 get type A and 6 to 9 the other. Ids equal slot numbers and ages are 100 plus
      // the slot, so a test can work out the expected values from the index.
      const std::string type = i < 6 ? "A" : "../B";  // a type name that is not a safe file name
      PropertyMap props;
      props.insert_or_assign(age, Value::int64(100 + i));
      uint32_t n = *g.graph.add_node(NodeData(g.interner.get_or_intern(type), Value::int64(i),
                                              Value::string("n" + std::to_string(i)),
                                              PropertyStorage::from_map(std::move(props))));
      // The type index is a structure of its own beside the graph and is filled by hand here.
      g.type_indices.get_mut_or_insert(type).push_back(n);
    }
    const InternedKey r = g.interner.get_or_intern("R");
    (void)g.graph.add_edge(0, 6, EdgeData(r, {}));
    const uint32_t gone = *g.graph.add_edge(1, 7, EdgeData(r, {}));
    (void)g.graph.add_edge(3, 8, EdgeData(g.interner.get_or_intern("S"), {}));
    (void)g.graph.remove_edge(gone);
    (void)g.graph.add_edge(9, 4, EdgeData(r, {}));
    // No connection touches slots 2 or 5, so this removal takes none along and three connections
    // remain: 0 to 6, 3 to 8 and 9 to 4.
    remove_nodes(g, {2, 5});
    // Must come before the section loop below, which takes its types from column_stores.
    g.enable_columnar();

    // Slots 3 and 4, used for the embedding and the timeseries, lie past the hole at 2. A reader
    // that closed up the holes would attach this data to the wrong nodes.
    EmbeddingStore store(2, std::string("cosine"));
    EXPECT_TRUE(store.set(3, std::vector<float>{1.0f, 2.0f}));
    g.embeddings.insert_or_assign(EmbeddingKey{"A", "text"}, std::move(store));
    g.timeseries_store[4] = NodeTimeseries{{Date::from_ymd(2024, 1, 1).value()}, {{"v", {1.5}}}};

    Blobs b;
    auto topo = encode_topology(g);
    EXPECT_TRUE(topo);
    b.topology = zstd(*topo);
    std::vector<std::string> types;
    for (const auto& kv : g.column_stores) types.push_back(kv.first);
    // Sorting makes the order of the sections independent of the map's iteration order. "../B"
    // comes before "A", as a dot sorts below letters.
    std::sort(types.begin(), types.end());
    for (const std::string& t : types) {
      const ColumnStore& cs = *g.column_stores.at(t)->store;
      auto pack = column_files::write_dir(cs, g.interner);
      EXPECT_TRUE(pack);
      V3ColumnSection sec;
      sec.type_name = t;
      sec.row_count = cs.row_count();
      for (auto& [name, kind] : column_files::pack_columns(cs, g.interner)) sec.columns[name] = kind;
      auto z = zstd(*pack);
      // The size has to be read before the next line moves the blob away.
      sec.compressed_size = z.size();
      b.sections.emplace_back(std::move(sec), std::move(z));
    }
    b.embeddings = zstd(**encode_embeddings(g));
    b.timeseries = zstd(**encode_timeseries(g));
    file = assemble(FileMetadata::from_graph(g), b);
  }
};

TEST(GraphFileReader, RebuildsSlotsPropertiesAndSections) {
  Saved s;
  // Both outlive the block below, so the loaded graph is destroyed first and the copy is left as
  // the last user of the scratch directory.
  std::optional<DirGraph> copy;
  fs::Path root;
  {
  auto loaded = read_graph_v3(s.file);
  ASSERT_TRUE(loaded) << loaded.error();
  DirGraph& g = *loaded;

  std::vector<uint32_t> live;
  for (uint32_t n = 0; n < 10; ++n)
    if (g.node_weight(n)) live.push_back(n);
  // Slots keep their numbers: 2 and 5 stay empty instead of the later nodes moving down.
  EXPECT_EQ(live, (std::vector<uint32_t>{0, 1, 3, 4, 6, 7, 8, 9}));
  ASSERT_EQ(g.graph.edge_count(), 3u);

  for (uint32_t n : live) {
    const NodeData* node = g.node_weight(n);
    // The properties must be served from the column store, not from a map rebuilt on loading. Slot
    // 7, for example, has to give age 107 and id 7.
    ASSERT_TRUE(node->properties.is_columnar()) << n;
    auto v = node->get_field("age");
    ASSERT_TRUE(v) << n;
    EXPECT_TRUE(Value::eq(v->get(), Value::int64(100 + n))) << n;
    EXPECT_TRUE(Value::eq(node->id_view().get(), Value::int64(n))) << n;
  }

  // Connectivity is counted from the connections, one row per real triple.
  auto conn = g.get_type_connectivity();
  ASSERT_TRUE(conn);
  std::vector<std::string> rows;
  for (const auto& t : *conn) rows.push_back(t.src + " " + t.conn + " " + t.tgt + " " + std::to_string(t.count));
  std::sort(rows.begin(), rows.end());
  // Slot 0 to 6 and 3 to 8 give the two rows that start at A, and 9 to 4 gives the reverse one.
  // Had the removed connection from 1 to 7 survived, the count of "A R ../B" would be 2.
  EXPECT_EQ(rows, (std::vector<std::string>{"../B R A 1", "A R ../B 1", "A S ../B 1"}));

  EXPECT_TRUE(g.embeddings.contains(EmbeddingKey{"A", "text"}));
  EXPECT_EQ(g.timeseries_store.at(4), s.g.timeseries_store.at(4));

  // The section directories sit inside one scratch root of the graph.
  ASSERT_TRUE(g.temp_dirs);
  auto roots = g.temp_dirs->paths();
  ASSERT_EQ(roots.size(), 1u);
  root = roots[0];
  // The encoded name is "%2E%2E%2FB", a single component. Joined as it stands, the type name would
  // lead to "B" beside the root, which the next line rules out.
  EXPECT_TRUE(std::filesystem::is_directory(root / fs::encode_name_component("../B")));
  EXPECT_FALSE(std::filesystem::exists(root.parent_path() / "B"));

  // The freed slots are reused by the next node, as after a removal.
  auto n = g.graph.add_node(NodeData(g.interner.get_or_intern("A"), Value::int64(99), Value(), PropertyStorage()));
  ASSERT_TRUE(n);
  // Either hole will do, as the order of reuse is not part of what is promised. A result of 10
  // would mean that the holes were lost on loading.
  EXPECT_TRUE(*n == 2 || *n == 5) << *n;

  copy.emplace(g);
  }
  EXPECT_TRUE(std::filesystem::exists(root));  // the copy still uses it
  // Destroys the last graph that refers to the directory, and only then may it disappear.
  copy.reset();
  EXPECT_FALSE(std::filesystem::exists(root));
}

// Works because the assembled file ends exactly with its last blob, so even a cut of one byte
// damages something. With padding at the end the longest prefixes would load, since bytes after
// the last blob are ignored.
TEST(GraphFileReader, CutAtEveryOffsetFailsCleanly) {
  Saved s;
  for (size_t cut = 0; cut < s.file.size(); ++cut)
    EXPECT_FALSE(read_graph_v3(std::span(s.file.data(), cut))) << cut;
}

TEST(GraphFileReader, DamagedFilesNameWhatIsWrong) {
  Saved s;
  // Writes the 12-byte header and then forces the total length. A total of 11 cuts into the length
  // field, and a larger one pads with zeros.
  auto with_version = [](uint32_t version, uint32_t meta_len, size_t total) {
    std::vector<uint8_t> b = {'R', 'G', 'F', 0x04};
    put(b, version);
    put(b, meta_len);
    b.resize(total, 0);
    return b;
  };
  // Thirteen bytes: the header declares one byte of metadata, and offset 12 holds it, a lone brace
  // that is not complete JSON.
  std::vector<uint8_t> bad_json = with_version(2, 1, 13);
  bad_json[12] = '{';

  // Topology records (N, nodes, H, holes, edge kind, edge bound, slots).
  std::vector<uint8_t> holes_unordered;
  // No nodes and two holes give a bound of 2. The holes are listed as 1, then 0; both are in
  // range, so the descending order is what gets slot 0 refused.
  put<uint64_t>(holes_unordered, 0);
  put<uint64_t>(holes_unordered, 2);
  put<uint32_t>(holes_unordered, 1);
  put<uint32_t>(holes_unordered, 0);
  put<uint32_t>(holes_unordered, 1);
  put<uint64_t>(holes_unordered, 0);
  // Ten holes and no nodes give a node bound of 10 with every slot vacant. The one connection runs
  // from 0 to the target: 20 lies beyond the bound, while 3 is within it but the ends are vacant,
  // and the source 0 is reported. Kind 1 means directed and 0 undirected.
  auto edge_record = [](uint32_t kind, uint32_t target) {
    std::vector<uint8_t> r;
    put<uint64_t>(r, 0);
    put<uint64_t>(r, 10);
    for (uint32_t h = 0; h < 10; ++h) put(r, h);
    put(r, kind);
    put<uint64_t>(r, 1);
    r.push_back(1);
    put<uint32_t>(r, 0);
    put(r, target);
    put_str(r, "R");
    put<uint64_t>(r, 0);
    return r;
  };

  // The topology is the last blob of this file, so the dropped byte is its own, while the metadata
  // still states the full size.
  auto short_topology = topology_file(holes_unordered);
  short_topology.pop_back();
  auto cut_section = s.file;
  cut_section.resize(cut_section.size() - 1);
  auto garbage = std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9};
  // The garbage is compressed properly, so it unpacks without complaint and the error has to come
  // from decoding the section. The topology is valid, which lets the reader get that far.
  auto damaged = [&](bool embeddings) {
    Saved t;
    FileMetadata meta = FileMetadata::from_graph(t.g);
    Blobs b;
    b.topology = zstd(*encode_topology(t.g));
    (embeddings ? b.embeddings : b.timeseries) = zstd(garbage);
    return assemble(meta, b);
  };
  auto oversized_section = [&] {
    Blobs b;
    b.topology = zstd(*encode_topology(s.g));
    V3ColumnSection sec;
    sec.type_name = "A";
    // Claims 1000 bytes while the blob is empty and nothing follows it.
    sec.compressed_size = 1000;
    b.sections.emplace_back(sec, std::vector<uint8_t>{});
    return assemble(FileMetadata::from_graph(s.g), b);
  };
  auto embeddings_past_end = [&] {
    auto f = damaged(true);
    // Claim one byte more than the file holds by dropping its last byte.
    f.pop_back();
    return f;
  };

  // Just the start of a message is compared, so details that follow it, such as the JSON parser's
  // own text, are left open. The file of version 5 has no metadata at all, yet the version is what
  // must be reported.
  const struct {
    const char* what;
    std::vector<uint8_t> bytes;
    std::string message;  // a prefix of the error
  } cases[] = {
      {"short header", with_version(2, 0, 11), "v4 file is truncated — header incomplete."},
      {"newer version", with_version(5, 0, 12),
       "File uses core data version 5 but this library only supports up to version 4. Please upgrade ombrix."},
      {"short metadata", with_version(2, 10, 12), "v4 file is truncated — metadata incomplete."},
      {"bad metadata", bad_json, "Failed to parse v3 metadata: "},
      {"short topology", short_topology, "v4 file is truncated — topology section incomplete."},
      {"unordered holes", topology_file(holes_unordered),
       "binrec deserialization failed: invalid value: node hole `0` is not allowed."},
      {"target beyond bound", topology_file(edge_record(1, 20)),
       "binrec deserialization failed: invalid value: node index `20` does not exist in graph with node bound 10"},
      {"undirected", topology_file(edge_record(0, 1)),
       "binrec deserialization failed: graph edge property mismatch, expected Directed, found Undirected"},
      {"connection at a hole", topology_file(edge_record(1, 3)),
       "binrec deserialization failed: invalid value: connection 0 ends at the vacant node slot `0`"},
      {"column section past the end", oversized_section(), "v3 file truncated — column section 'A' incomplete."},
      {"damaged embeddings", damaged(true), "embeddings section: "},
      {"damaged timeseries", damaged(false), "timeseries section: "},
      {"embeddings past the end", embeddings_past_end(), "embeddings section: "},
      {"timeseries cut", cut_section, "timeseries section: "},
  };
  for (const auto& c : cases) {
    auto r = read_graph_v3(c.bytes);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().substr(0, c.message.size()), c.message) << c.what << ": " << r.error();
  }
}

TEST(GraphFileReader, ZstdStreamsOfSeveralFramesAndCutFrames) {
  std::vector<uint8_t> big(300000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7 % 251);
  std::vector<uint8_t> two = zstd(big);
  // Taken before the second frame is appended, this is also the offset at which that frame starts.
  const size_t one_frame = two.size();
  auto tail = zstd(std::vector<uint8_t>{'x', 'y'});
  two.insert(two.end(), tail.begin(), tail.end());

  auto whole = zstd_decompress_to_vec(two);
  ASSERT_TRUE(whole) << whole.error();
  ASSERT_EQ(whole->size(), big.size() + 2);
  EXPECT_TRUE(std::equal(big.begin(), big.end(), whole->begin()));
  EXPECT_EQ(whole->back(), 'y');

  // The cuts fall inside the first frame's magic number, in its middle, one byte before its end,
  // and one byte before the end of the second frame. For the one-byte input any error will do, so
  // the wording is not checked.
  for (size_t cut : {size_t{1}, one_frame / 2, one_frame - 1, two.size() - 1}) {
    auto r = zstd_decompress_to_vec(std::span(two.data(), cut));
    ASSERT_FALSE(r) << cut;
    if (cut > 20) {
      // The error names the frame that was cut short.
      const size_t at = cut > one_frame ? one_frame : 0;
      EXPECT_EQ(r.error(), "zstd frame at byte " + std::to_string(at) + ": incomplete frame") << cut;
    }
  }
  // No input means no frames, which is a valid stream of length zero and not a truncated one.
  auto empty = zstd_decompress_to_vec({});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_FALSE(zstd_decompress_to_vec(std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
}

// Large inputs become several level-1 frames that any zstd reader takes as
// one stream; frames that all state their size are decompressed at once,
// any other stream (here one frame without a size) goes the streaming way.
TEST(GraphFileReader, LargeInputsBecomeFramesThatComeBackWhole) {
  // 9 MiB plus 12345 bytes do not divide evenly into 4 MiB frames, so the last frame is a short
  // one of 1 MiB plus 12345.
  std::vector<uint8_t> big((size_t(9) << 20) + 12345);
  uint64_t x = 88172645463325252ull;
  for (size_t i = 0; i < big.size(); ++i) {
    // The commas make the three shifts one statement under the condition, so the state changes
    // once every 64 bytes. Within such a run the shift cycles through 0 to 56, giving an
    // eight-byte pattern eight times over: data that compresses but is not uniform. The start
    // value must not be zero, or the state would stay zero.
    if (i % 64 == 0) x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    big[i] = static_cast<uint8_t>((x >> (i % 8 * 8)) % 13);
  }
  auto blob = zstd_compress_level1(big);
  ASSERT_TRUE(blob) << blob.error();
  std::vector<unsigned long long> frame_sizes;
  for (size_t at = 0; at < blob->size();) {
    // Gives the length of the frame that starts at this offset, and adding it leads to the next
    // one. Errors come back as very large sizes, so the check must precede the addition.
    const size_t n = ZSTD_findFrameCompressedSize(blob->data() + at, blob->size() - at);
    ASSERT_FALSE(ZSTD_isError(n));
    frame_sizes.push_back(ZSTD_getFrameContentSize(blob->data() + at, n));
    at += n;
  }
  EXPECT_EQ(frame_sizes, (std::vector<unsigned long long>{4u << 20, 4u << 20, (1u << 20) + 12345}));
  auto back = zstd_decompress_to_vec(*blob);
  ASSERT_TRUE(back) << back.error();
  EXPECT_TRUE(*back == big);

  // Pieces are cut on their own; the stream is their concatenation.
  const std::vector<uint8_t> small{'a', 'b', 'c'};
  // The empty piece must add nothing, and the big one is still split into frames of its own. The
  // result has the bytes of big plus six.
  const std::span<const uint8_t> pieces[] = {small, big, {}, small};
  auto joined = zstd_compress_level1(std::span<const std::span<const uint8_t>>(pieces));
  ASSERT_TRUE(joined) << joined.error();
  std::vector<uint8_t> want = small;
  want.insert(want.end(), big.begin(), big.end());
  want.insert(want.end(), small.begin(), small.end());
  auto joined_back = zstd_decompress_to_vec(*joined);
  ASSERT_TRUE(joined_back) << joined_back.error();
  EXPECT_TRUE(*joined_back == want);

  // A frame that does not state its size, between sized ones.
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ASSERT_NE(cctx, nullptr);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0);
  // The bound covers the worst case, so the compression cannot fail for lack of room. The vector
  // is cut to the real size afterwards.
  std::vector<uint8_t> unsized(ZSTD_compressBound(small.size()));
  const size_t n = ZSTD_compress2(cctx, unsized.data(), unsized.size(), small.data(), small.size());
  // Freed before the next assertion, which could leave the test and leak the context.
  ZSTD_freeCCtx(cctx);
  ASSERT_FALSE(ZSTD_isError(n));
  unsized.resize(n);
  // Confirms the premise: if the frame did state its size, the mixed stream would merely repeat
  // the sized case.
  ASSERT_EQ(ZSTD_getFrameContentSize(unsized.data(), unsized.size()), ZSTD_CONTENTSIZE_UNKNOWN);
  std::vector<uint8_t> mixed = *blob;
  mixed.insert(mixed.end(), unsized.begin(), unsized.end());
  auto mixed_back = zstd_decompress_to_vec(mixed);
  ASSERT_TRUE(mixed_back) << mixed_back.error();
  std::vector<uint8_t> mixed_want = big;
  mixed_want.insert(mixed_want.end(), small.begin(), small.end());
  EXPECT_TRUE(*mixed_back == mixed_want);
  // Cut inside the last frame: the sized path declines, the stream reports it.
  auto cut = zstd_decompress_to_vec(std::span(blob->data(), blob->size() - 10));
  ASSERT_FALSE(cut);
  // The offset in the message depends on the compressed sizes of the earlier frames, so only the
  // text around it is checked.
  EXPECT_TRUE(cut.error().starts_with("zstd frame at byte ") && cut.error().ends_with(": incomplete frame"))
      << cut.error();
}

TEST(GraphFileLoad, RecognisesTheFileByItsFirstBytes) {
  auto dir = fs::ScratchDir::create_in_temp("loadtest");
  ASSERT_TRUE(dir);
  auto write = [&](const std::string& name, const std::vector<uint8_t>& bytes) {
    fs::Path p = dir->path() / name;
    // The temporary stream is closed at the end of this statement, so the bytes are in the file
    // before the path is returned and loaded.
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return p;
  };
  const std::string too_small = "File is too small to be a valid ombrix file.";
  const std::string unrecognized = "Unrecognized file format. This file was saved with an older version of ombrix.";
  // Fewer than four bytes are too small to judge. Exactly four with the right magic pass that test
  // and fail on the missing header instead. A fourth byte of 3 has a message of its own, while 5
  // counts as unrecognized.
  const struct {
    std::vector<uint8_t> bytes;
    std::string message;
  } cases[] = {
      {{}, too_small},
      {{'R', 'G', 'F'}, too_small},
      {{'R', 'G', 'F', 0x03, 0, 0}, "ombrix .obq file format v3 is not supported by this binary."},
      {{'R', 'G', 'F', 0x05, 0, 0}, unrecognized},
      {{'X', 'Y', 'Z', 0x04}, unrecognized},
      {{'R', 'G', 'F', 0x04}, "v4 file is truncated — header incomplete."},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    auto r = load_graph_path(write("f" + std::to_string(i), cases[i].bytes));
    ASSERT_FALSE(r) << i;
    EXPECT_EQ(r.error().substr(0, cases[i].message.size()), cases[i].message) << i << ": " << r.error();
  }
  auto missing = load_graph_path(dir->path() / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  // A directory is taken for a graph stored on disk, so the complaint is about its missing
  // metadata file and not about file bytes.
  auto is_dir = load_graph_path(dir->path());
  ASSERT_FALSE(is_dir);
  EXPECT_EQ(is_dir.error(), "Directory does not contain a valid disk graph (missing disk_graph_meta.json)");

  // Read whole below 64 KiB, mapped above: both load alike (bytes after the
  // last blob are ignored).
  Saved s;
  for (size_t size : {size_t{kLoadMapThreshold - 1}, size_t{kLoadMapThreshold + 1}}) {
    auto bytes = s.file;
    // The resize must lengthen the file; were the saved graph larger than the threshold, it would
    // cut off real data.
    ASSERT_LT(bytes.size(), size);
    bytes.resize(size, 0);
    auto r = load_graph_path(write("g" + std::to_string(size), bytes));
    ASSERT_TRUE(r) << r.error();
    // Ten slots less the two holes: the count is of live nodes, not of slots.
    EXPECT_EQ(r->graph.node_count(), 8u);
    EXPECT_EQ(r->graph.edge_count(), 3u);
  }
}

}  // namespace
}  // namespace ombrix
