/*
 * Loads an N-Triples dump into a graph in phases. Parsed blocks of one subject are joined into a
 * pending entity, which flush turns into a node; its edges are buffered, since they may name a
 * subject that comes later. Mapped and disk graphs send properties through a log that becomes
 * column stores, while a memory graph takes them at once. Type names are settled before the
 * columns are built, edges are added once the nodes exist, and a disk graph ends with its CSR
 * build and save. The phases share the Loader's members, so their order matters.
 */
#include "graph/io/ntriples/loader.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "absl/container/btree_map.h"
#include "graph/dir_graph.h"
#include "graph/io/disk_dir.h"
#include "graph/io/graph_file.h"
#include "graph/io/ntriples/build_dir.h"
#include "graph/io/ntriples/column_builder.h"
#include "graph/io/ntriples/entity_block.h"
#include "graph/io/ntriples/parse_pipeline.h"
#include "graph/io/ntriples/property_log.h"
#include "graph/storage/disk/graph.h"
#include "graph/storage/mapped/mmap_vec.h"
#include "graph/io/ntriples/input.h"
#include "graph/io/ntriples/label_journal.h"
#include "graph/io/ntriples/parallel_bz2.h"
#include "graph/io/ntriples/writer.h"

namespace ombrix::ntriples {

namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

constexpr std::string_view kRecordingRefused = "ntriples loader does not run on a Recording-wrapped graph";

// One buffered entity-valued claim of a mapped or disk load, by Q-numbers.
struct PendingEdge {
  uint32_t subject;
  uint32_t object;
  InternedKey connection_type;
};
// The two 4-byte numbers and the key fill the record, so a million buffered claims take 16 MB.
static_assert(sizeof(PendingEdge) == 16);

// A path without a last component, such as one ending in a slash, is shown whole.
std::string file_label(const std::string& path) {
  fs::Path p(path);
  std::string name = p.filename().string();
  return name.empty() ? path : name;
}

// Serves a single load: the counters and buffers are never reset for another run. The path and the
// options are held by reference, so the caller's objects must outlive it.
class Loader {
 public:
  Loader(DirGraph& g, const std::string& path, const NtriplesLoadOptions& opt)
      : g_(g), path_(path), opt_(opt), start_(Clock::now()) {}

  // The input is opened before set_up, so a path that cannot be opened fails before scratch files
  // are made. Type labels are resolved before phase1b, which takes the renamed statistics and
  // keys, and before phase2, which may need the id indices installed by that step. The first phase
  // to fail ends the load with its error text.
  Expected<NtriplesLoadStats, std::string> run() {
    if (g_.graph.form() == GraphBackend::Form::Recording) return unexpected(std::string(kRecordingRefused));
    kind_ = g_.graph.base_form();
    auto input = open_ntriples_input(path_);
    if (!input) return unexpected(input.error());
    if (auto s = set_up(); !s) return unexpected(s.error());
    if (auto s = phase1(std::move(*input)); !s) return unexpected(s.error());
    if (auto s = resolve_type_labels(); !s) return unexpected(s.error());
    if (auto s = phase1_complete(); !s) return unexpected(s.error());
    if (auto s = phase1b(); !s) return unexpected(s.error());
    if (auto s = phase2(); !s) return unexpected(s.error());
    if (auto s = finalise(); !s) return unexpected(s.error());
    stats_.seconds = since(start_);
    if (opt_.verbose) log_line(" [Build] Total elapsed: " + format_elapsed(stats_.seconds) + "\n");
    return stats_;
  }

 private:
  bool memory() const { return kind_ == GraphBackend::Form::Memory; }

  // The result comes from check_cancelled, and callers pass a failure straight up, so the load can
  // be stopped at a phase's start, at its end and at the progress updates between.
  Expected<void, std::string> start_phase(std::string phase, std::string label, std::string unit,
                                          std::optional<uint64_t> total) {
    progress_event::Start st;
    st.total = total;
    st.phase = std::move(phase);
    st.label = std::move(label);
    st.unit = std::move(unit);
    return check_cancelled(opt_.progress, std::move(st));
  }
  // The verbose completion line (when given) and the completion event.
  Expected<void, std::string> complete_phase(std::string phase, double elapsed, std::string line,
                                             ProgressCounters counters = {}) {
    if (opt_.verbose && !line.empty()) log_line(line);
    progress_event::Complete c;
    c.phase = std::move(phase);
    c.elapsed_s = elapsed;
    c.counters = std::move(counters);
    return check_cancelled(opt_.progress, std::move(c));
  }
  bool disk() const { return kind_ == GraphBackend::Form::Disk; }

  // The starting size of qnum_to_idx: 150,000,000 entries of 4 bytes make 600 MB, held in a file
  // if one can be created and on the heap otherwise.
  static constexpr uint64_t kQnumEntries = 150000000;

  // qnum_to_idx: entry q is the node of Q-number q plus one (0: none). It
  // grows on demand, so no Q-number is too large to keep its edges.
  uint64_t qnum_len() const { return qnum_file_ ? qnum_file_->mapped_bytes() / 4 : qnum_heap_.size(); }
  // Growing the table can move it, so a pointer from here must not be kept across a call of
  // qnum_set.
  uint32_t* qnum_data() { return qnum_file_ ? reinterpret_cast<uint32_t*>(qnum_file_->data()) : qnum_heap_.data(); }
  uint32_t qnum_get(uint32_t q) {
    if (q >= qnum_len()) return 0;
    return qnum_data()[q];
  }
  // Grows to at least q + 1 entries, or to double the size up to 2^32 entries if that is more.
  // From 150,000,000 entries, storing Q150000000 gives 300,000,000 and storing Q400000000 gives
  // 400,000,001. The sum is made in 64 bits because q + 1 would wrap to 0 at the largest 32-bit
  // number.
  Expected<void, std::string> qnum_set(uint32_t q, uint32_t value) {
    if (q >= qnum_len()) {
      // The file grows sparse: the new entries are zero without being written.
      uint64_t want = std::max<uint64_t>(uint64_t(q) + 1, std::min<uint64_t>(qnum_len() * 2, uint64_t(UINT32_MAX) + 1));
      if (qnum_file_) {
        if (auto r = qnum_file_->grow(want * 4); !r) return unexpected(r.error().message());
      } else {
        qnum_heap_.resize(want, 0);
      }
    }
    qnum_data()[q] = value;
    return {};
  }

  // Makes the stores that the graph's form needs. Later steps mostly test which of them exist:
  // log_ sends properties through the log, pending_edges_ buffers edges by Q-number, node_edges_
  // buffers them by node, and without either edge buffer they are kept as text.
  Expected<void, std::string> set_up() {
    fs::Path parent = g_.spill_dir ? *g_.spill_dir : fs::temp_directory();
    // With no node before the load, an id names a node of this load or none.
    if (memory() && g_.graph.node_count() == 0) node_edges_.emplace();
    if (!memory()) {
      sweep_stale_build_dirs(parent, fs::Path());
      auto dir = create_build_dir(parent);
      if (!dir) return unexpected("Failed to create spill dir: " + dir.error());
      build_dir_.emplace(std::move(*dir));
      log_path_ = build_dir_->path() / "properties.log.zst";
      if (build_debug_enabled()) log_line("   Property log: " + log_path_.string() + "\n");
      auto log = PropertyLogWriter::create(log_path_);
      if (!log) return unexpected("Failed to create property log: " + log.error());
      log_.emplace(std::move(*log));
      auto edges = MmapVec<PendingEdge>::create(build_dir_->path() / "edges.bin", uint64_t{1} << 20);
      if (!edges) return unexpected("Failed to create edge buffer file: " + fs::error_text(edges.error()));
      pending_edges_.emplace(std::move(*edges));
    }
    if (disk()) {
      DiskGraph* d = g_.graph.as_disk_mut();
      if (!d->csr_dir.empty()) (void)fs::remove_file(d->csr_dir.parent_path() / "_pending_edges.bin");
      auto q = mmap_detail::MappedFile::create(build_dir_->path() / "qnum_to_idx.bin", kQnumEntries * 4);
      if (q) qnum_file_.emplace(std::move(*q));
      else qnum_heap_.assign(kQnumEntries, 0);
    }
    if (opt_.resolve_type_labels) {
      // Mapped and disk loads have their build directory already; a memory load gets one only for
      // the journal.
      if (!build_dir_) {
        auto dir = create_build_dir(parent);
        if (!dir) return unexpected("Failed to create label journal: " + dir.error());
        build_dir_.emplace(std::move(*dir));
      }
      journal_path_ = build_dir_->path() / "labels.bin";
      auto fd = fs::create_new_file(journal_path_);
      if (!fd) return unexpected("Failed to create label journal: " + fs::error_text(fd.error()));
      journal_.emplace(std::move(*fd));
    }
    return {};
  }

  // ---- Phase 1 ----------------------------------------------------------

  Expected<void, std::string> phase1(std::unique_ptr<ByteReader> input) {
    if (opt_.verbose) log_line(" [Phase 1] Streaming and parsing N-triples (" + path_ + ")\n");
    if (auto c = start_phase("phase1", "Phase 1: Streaming N-triples (" + file_label(path_) + ")", "tri",
                             opt_.max_triples);
        !c)
      return c;
    last_rate_line_ = start_;
    ParsePipeline::Config config;
    config.workers = opt_.parse_workers ? *opt_.parse_workers : parse_workers_for(processors_available());
    config.limits.batch_lines = opt_.batch_lines;
    config.limits.chunk_bytes = opt_.batch_bytes;
    config.limits.max_lines = opt_.max_triples;
    if (auto s = pipeline_.start(std::move(input), config); !s) return s;
    // An interval of 0 is raised to 1 here and in updates_through, whose loop would otherwise
    // never move past its line.
    next_update_ = std::max<uint64_t>(opt_.progress_every_lines, 1);
    for (;;) {
      auto msg = pipeline_.next();
      if (!msg) break;
      if (auto* f = std::get_if<ReadFailure>(&*msg)) return unexpected("Read error in " + path_ + ": " + f->error);
      ParsedBatch& batch = std::get<ParsedBatch>(*msg);
      // Each block's first line is where the line-by-line fold would flush
      // the block before it: updates due up to that line come first.
      const uint64_t before = stats_.triples_scanned;
      bool stop = false;
      for (EntityBlock& b : batch.blocks) {
        const uint64_t line = before + b.first_line + 1;
        if (auto c = updates_through(line); !c) return c;
        // pending_ lives on from batch to batch, so a subject whose blocks are split over two
        // batches still becomes one entity. Only a block of another subject or the end of the
        // input flushes it.
        if (pending_ && pending_->qid != b.qid) {
          if (auto f = flush(); !f) return f;
        }
        if (pending_) {
          pending_->absorb(std::move(b));
          continue;
        }
        // Only flush raises the entity count, so the finished entity has to be flushed before this
        // test. At the limit the next block ends the scan even if its subject already has a node,
        // because no lookup is made here.
        if (opt_.max_entities && stats_.entities >= *opt_.max_entities) {
          // The line that would have begun one entity too many is the last one scanned.
          stats_.triples_scanned = line;
          // Only refused lines up to the block that ends the scan are counted, and both lists must
          // be in ascending order for the binary searches. With entries 2, 5 and 9 and first_line
          // 5, the first search counts 1 line; the second, which includes first_line itself, would
          // count 2.
          stats_.lines_skipped += static_cast<uint64_t>(
              std::lower_bound(batch.refused.begin(), batch.refused.end(), b.first_line) - batch.refused.begin());
          stats_.lines_skipped += static_cast<uint64_t>(
              std::upper_bound(batch.refused_other.begin(), batch.refused_other.end(), b.first_line) -
              batch.refused_other.begin());
          stop = true;
          break;
        }
        pending_.emplace(std::move(b));
      }
      if (stop) break;
      if (auto c = updates_through(before + batch.lines); !c) return c;
      // updates_through leaves the counter at the last line it reported, so the true end of the
      // batch is set after it.
      stats_.triples_scanned = before + batch.lines;
      stats_.lines_skipped += batch.refused.size() + batch.refused_other.size();
    }
    pipeline_.stop();
    // The last entity of the input has no following block that would flush it. After a stop at the
    // entity limit nothing is pending, since the flush before that test cleared it.
    if (pending_) {
      if (auto f = flush(); !f) return f;
    }
    return {};
  }

  // The Phase 1 updates due at item lines up to `line` (counted from 1), each
  // with the counters as they stood before that line.
  Expected<void, std::string> updates_through(uint64_t line) {
    while (next_update_ <= line) {
      stats_.triples_scanned = next_update_;
      next_update_ += std::max<uint64_t>(opt_.progress_every_lines, 1);
      if (auto c = phase1_update(); !c) return c;
    }
    return {};
  }

  // The progress event goes out on each call, the verbose line at most once a minute and only when
  // an update is due. The rate is in thousands since the start of the load: 12,000,000 triples
  // after 60 seconds print as 200k triples/s.
  Expected<void, std::string> phase1_update() {
    if (opt_.verbose && since(last_rate_line_) >= 60.0) {
      last_rate_line_ = Clock::now();
      double secs = since(start_);
      double rate = secs > 0 ? double(stats_.triples_scanned) / secs / 1000.0 : 0.0;
      char r[32];
      std::snprintf(r, sizeof r, "%.0f", rate);
      log_line(" [Phase 1] " + format_count_si(stats_.triples_scanned) + " triples, " +
               format_count_si(stats_.entities) + " entities, " + format_count_si(edges_buffered()) +
               " edges buffered \u2014 " + r + "k triples/s\n");
    }
    progress_event::Update u;
    u.phase = "phase1";
    u.current = stats_.triples_scanned;
    u.counters = {{"entities", stats_.entities}, {"edges_buffered", edges_buffered()}};
    return check_cancelled(opt_.progress, std::move(u));
  }

  // For class Q5, an entry for Q5 in node_types wins. Without one the type is called Q5 for now if
  // labels are to be resolved after parsing, and Entity if not.
  std::string type_name_for(const EntityBlock& e) const {
    if (!e.klass) return "Entity";
    if (auto it = opt_.node_types.find(*e.klass); it != opt_.node_types.end()) return it->second;
    return opt_.resolve_type_labels ? *e.klass : std::string("Entity");
  }

  // Turns the pending entity into a node (or merges it into the node of the
  // same subject seen earlier in the dump) and buffers its edges.
  Expected<void, std::string> flush() {
    // The entity is moved out and pending_ cleared first, so phase1 can begin the next one
    // whichever way this method returns.
    EntityBlock e = std::move(*pending_);
    pending_.reset();
    const std::optional<uint32_t> qnum = e.number;
    // A disk load finds its nodes by Q-number and uses that number as their id, so a subject
    // without one gets no node and its edges are dropped.
    if (disk() && !qnum) return {};
    std::string title = e.label ? *e.label : e.qid;
    // Keeps the subject's text as a property, because the id of a disk node holds only the number.
    e.set_property("nid", Value::string(e.qid));
    if (e.description) e.set_property("description", Value::string(*e.description));
    if (e.klass) e.set_property("P31", Value::string(*e.klass));

    std::optional<uint32_t> seen_node;
    if (disk()) {
      if (uint32_t v = qnum_get(*qnum)) seen_node = v - 1;
    } else {
      seen_node = seen_node_of(e);
    }
    uint32_t node = 0;
    if (seen_node) {
      node = *seen_node;
      merge_into(*seen_node, e, title);
    } else {
      // Without a label the title written here is the Q-id. If a later block brings the label,
      // merge_into writes a second record, and the reader keeps the later one: Q5 first gives Q5
      // and then human.
      if (journal_ && qnum) journal_->write(*qnum, title);
      std::string type = type_name_for(e);
      InternedKey type_key = g_.interner.get_or_intern(type);
      Value id = disk() ? Value::unique_id(*qnum) : Value::string(e.qid);
      uint32_t idx;
      if (log_) {
        // The node is created empty; its id, title and properties go to the
        // log and reach it through its column store after Phase 1b.
        pairs_.clear();
        for (auto& [k, v] : e.properties) pairs_.emplace_back(g_.interner.get_or_intern(k), std::move(v));
        auto added = g_.graph.add_node(NodeData(type_key, Value::null(), Value::null(), PropertyStorage()));
        if (!added) return unexpected(added.error().message());
        idx = *added;
        Value title_value = Value::string(title);
        if (auto w = log_->write(type_key, idx, id, title_value, pairs_); !w)
          return unexpected("Property log write failed: " + w.error());
        // The statistics are fed the same id, title and pairs as the log, because
        // build_columnar_storage receives both and they have to describe the same records.
        type_stats_[type].add(id, title_value, pairs_);
      } else {
        PropertyMap props;
        props.reserve(e.properties.size());
        for (auto& [k, v] : e.properties) props[g_.interner.get_or_intern(k)] = std::move(v);
        NodeData node(type_key, id, Value::string(title), PropertyStorage::from_map(std::move(props)));
        auto added = g_.graph.add_node(std::move(node));
        if (!added) return unexpected(added.error().message());
        idx = *added;
      }
      g_.type_indices.get_mut_or_insert(type).push_back(idx);
      if (e.label) mark_labelled(idx);
      // A disk load finds a repeated subject through qnum_to_idx and gets its id indices in
      // finalise_disk. The other forms fill the id index and the map of seen subjects here; the id
      // is moved away, so this must stay its last use.
      if (disk()) {
        if (auto q = qnum_set(*qnum, idx + 1); !q) return unexpected(q.error());
      } else {
        id_index_for(type).insert(std::move(id), idx);
        remember_node(e, idx);
      }
      if (track_created_) created_.push_back(idx);
      ++stats_.entities;
      node = idx;
    }
    if (pending_edges_) {
      // The buffered record holds only Q-numbers, so a claim is left out when its subject or its
      // target has none. Such claims do not count as skipped edges.
      if (!qnum) return {};
      for (BlockEdge& edge : e.edges) {
        if (!edge.target_number) continue;
        // PendingEdge carries just the key; the name has to be in the interner by the time
        // resolve_pending_edges turns the key back into text.
        g_.interner.insert_if_absent(edge.connection_key, edge.connection_type);
        PendingEdge pe{*qnum, *edge.target_number, edge.connection_key};
        if (auto p = pending_edges_->try_push(pe); !p) return unexpected(p.error().message());
      }
      return {};
    }
    if (node_edges_) {
      for (BlockEdge& edge : e.edges) {
        InternedKey key = edge.connection_key;
        // Remembering the last key saves a map lookup for each further claim of the same
        // connection type in a row.
        if (key != last_connection_) {
          connection_names_.try_emplace(key, edge.connection_type);
          last_connection_ = key;
        }
        std::optional<uint32_t> q = edge.target_canonical;
        // A target that is no canonical Q-id is marked with kOddTarget, and its text joins
        // odd_targets_ in the same order: the third marked edge belongs to the third text. Neither
        // list may be sorted or filtered without the other.
        node_edges_->push_back(NodeEdge{key, node, q ? *q : kOddTarget});
        if (!q) odd_targets_.push_back(std::move(edge.target));
      }
      return {};
    }
    // This graph held nodes before the load, and a target may be one of them, so both ends stay as
    // text until the id indices are complete.
    for (BlockEdge& edge : e.edges)
      string_edges_.push_back(StringTriple{e.qid, std::move(edge.target), std::move(edge.connection_type)});
    return {};
  }

  // The node this load made for a subject, by its exact text.
  std::optional<uint32_t> seen_node_of(const EntityBlock& e) const {
    // Q7 is looked up by the number 7, but Q007 by its text, so the two stay separate nodes.
    // remember_node chooses the map by the same test; if the two methods differed, a repeated
    // subject would get a second node.
    if (e.canonical) {
      if (auto it = seen_by_number_.find(*e.canonical); it != seen_by_number_.end()) return it->second;
    } else if (auto it = seen_.find(e.qid); it != seen_.end()) {
      return it->second;
    }
    return std::nullopt;
  }
  void remember_node(const EntityBlock& e, uint32_t node) {
    if (e.canonical) seen_by_number_.emplace(*e.canonical, node);
    else seen_.emplace(e.qid, node);
  }

  // A subject seen again: new properties join the node, values it has stay;
  // a label replaces a title that was only the Q-id.
  void merge_into(uint32_t idx, EntityBlock& e, const std::string& title) {
    // Only a node's first label counts: once its bit is set, a later label changes neither the
    // title nor the journal.
    bool new_label = e.label && !is_labelled(idx);
    if (new_label) {
      mark_labelled(idx);
      if (journal_) {
        if (e.number) journal_->write(*e.number, title);
      }
    }
    if (log_) {
      // Its first block is in the log; the rest joins the node once its
      // column store exists (after Phase 1b).
      for (auto& [k, v] : e.properties) late_props_.push_back({idx, g_.interner.get_or_intern(k), std::move(v)});
      if (new_label) late_titles_.push_back({idx, title});
      return;
    }
    NodeData* n = g_.graph.node_weight_mut(idx);
    if (!n) return;
    for (auto& [k, v] : e.properties) {
      InternedKey key = g_.interner.get_or_intern(k);
      if (!n->properties.get(key)) (void)n->properties.insert(key, std::move(v));
    }
    if (new_label) n->set_title(Value::string(title));
    if (track_created_) created_.push_back(idx);
  }

  // Whether the node of the load got its title from a label (one bit per
  // node index).
  bool is_labelled(uint32_t idx) const { return idx < labelled_.size() && labelled_[idx]; }
  void mark_labelled(uint32_t idx) {
    if (idx >= labelled_.size()) labelled_.resize(size_t(idx) + 1, false);
    labelled_[idx] = true;
  }

  // Starts from a copy of the type's present index, so ids from before the load are still there
  // when install_id_indices puts the result in its place.
  IdIndex& id_index_for(const std::string& type) {
    auto it = id_build_.find(type);
    if (it != id_build_.end()) return it->second;
    IdIndex idx;
    if (const IdIndex* old = g_.id_indices.get(type)) idx = *old;
    return id_build_.emplace(type, std::move(idx)).first->second;
  }

  uint64_t edges_buffered() const {
    if (pending_edges_) return pending_edges_->size();
    return node_edges_ ? node_edges_->size() : string_edges_.size();
  }

  // ---- type labels -------------------------------------------------------

  Expected<void, std::string> resolve_type_labels() {
    // The id indices are installed on this way out too, since phase2 reads them whether or not
    // labels are resolved.
    if (!opt_.resolve_type_labels || !journal_) {
      install_id_indices();
      return {};
    }
    // The newest records may still be in the writer's buffer, and the reader opens the file by its
    // path, so it would miss them without this flush.
    uint64_t size = journal_->flush();
    if (build_debug_enabled()) log_line("   Label journal: " + format_count_si(size) + " bytes on disk\n");
    // Sorted by name, so the renames run in the same order on each load. That order matters when
    // the label of one class is the present name of another type.
    absl::btree_map<std::string, uint32_t> qtypes;
    absl::flat_hash_set<uint32_t> wanted;
    // Goes through the types of the whole graph, including those from before the load. A name that
    // does not read as a Q-number, such as Entity, is left as it is.
    for (const std::string& name : g_.type_indices.type_names()) {
      if (auto q = q_number(name)) {
        qtypes.emplace(name, *q);
        wanted.insert(*q);
      }
    }
    absl::flat_hash_map<uint32_t, std::string> labels;
    if (!wanted.empty()) {
      auto read = read_label_journal(journal_path_, wanted);
      // A journal that cannot be read does not fail the load: labels stays empty and the types
      // keep their Q-code names.
      if (read) labels = std::move(*read);
      else log_line("   WARN: failed to read label journal: " + read.error() + "\n");
    }
    std::vector<std::pair<std::string, std::string>> renames;
    for (const auto& [name, q] : qtypes) {
      auto it = labels.find(q);
      // A class that was not a subject of the dump has no record, and one without a label has its
      // Q-id as title; neither is renamed.
      if (it != labels.end() && it->second != name) renames.emplace_back(name, it->second);
    }
    if (!renames.empty()) {
      auto t = Clock::now();
      if (build_debug_enabled())
        log_line("   Resolving " + std::to_string(renames.size()) + " Q-code type names to labels...\n");
      for (const auto& [from, to] : renames) rename_type(from, to);
      g_.graph.clear_node_type_cache();
      if (build_debug_enabled())
        log_line("   Resolved " + std::to_string(renames.size()) + " Q-code types (" + format_elapsed(since(t)) + ")\n");
    }
    install_id_indices();
    return {};
  }

  // Moves the type's nodes and its entries in the metadata, schemas, statistics and id index to
  // the new name. If that name is in use, the two are merged, so two classes with the same label
  // end as one type. These tables have to change together, since later phases look them up by the
  // new name.
  void rename_type(const std::string& from, const std::string& to) {
    InternedKey from_key = g_.interner.get_or_intern(from);
    InternedKey to_key = g_.interner.get_or_intern(to);
    TypeIndices::NodeList moved = g_.type_indices.take(from);
    if (DiskGraph* dg = g_.graph.as_disk_mut()) {
      auto& slots = dg->change(dg->node_slots);
      for (uint32_t n : moved) {
        if (n >= slots.len()) continue;
        DiskNodeSlot slot = slots.get(n);
        // The slot is a copy, so the change reaches the graph only through the set below.
        if (slot.node_type == from_key) {
          slot.node_type = to_key;
          slots.set(n, slot);
        }
      }
    } else {
      for (uint32_t n : moved) {
        if (NodeData* d = g_.graph.node_weight_mut(n); d && d->node_type == from_key) d->node_type = to_key;
      }
    }
    auto& dest = g_.type_indices.get_mut_or_insert(to);
    dest.insert(dest.end(), moved.begin(), moved.end());
    if (auto m = g_.node_type_metadata.find(from); m != g_.node_type_metadata.end()) {
      TypeNameMap props = std::move(m->second);
      g_.node_type_metadata.erase(m);
      auto& into = g_.node_type_metadata[to];
      // A property that the target type already lists keeps its entry; only names it lacks are
      // added.
      for (auto& [k, v] : props) into.try_emplace(k, std::move(v));
    }
    if (auto s = g_.type_schemas.find(from); s != g_.type_schemas.end()) {
      SharedSlots layout = std::move(s->second);
      g_.type_schemas.erase(s);
      // If the target type has a layout of its own, that layout stays and takes up the keys it
      // lacks.
      auto [it, fresh] = g_.type_schemas.try_emplace(to, layout);
      if (!fresh) {
        PropertySlots& merged = it->second.make_mut();
        for (InternedKey k : layout->keys()) (void)merged.slot_or_insert(k);
      }
    }
    if (auto st = type_stats_.find(from); st != type_stats_.end()) {
      TypeColumnStats moved_stats = std::move(st->second);
      type_stats_.erase(st);
      type_stats_[to].merge(moved_stats);
    }
    // Log records carry the type key of the time they were written, so each old key has to lead to
    // the final one in a single step. If Q5 was renamed to Q7 and Q7 now becomes animal, the entry
    // for Q5 is turned to animal here, before Q7 gets its own.
    for (auto& [old_key, new_key] : renamed_keys_)
      if (new_key == from_key) new_key = to_key;
    renamed_keys_[from_key] = to_key;
    // The id index moves with its type: lookups by the new name find the
    // loaded ids.
    if (auto idx = id_build_.find(from); idx != id_build_.end()) {
      IdIndex moved_index = std::move(idx->second);
      id_build_.erase(idx);
      // A fresh entry means this load has built no index for the new name yet, so it begins with
      // the graph's own. An entry that exists was begun that way already and only takes the moved
      // ids.
      auto [it, fresh] = id_build_.try_emplace(to);
      if (fresh) {
        if (const IdIndex* old = g_.id_indices.get(to)) it->second = *old;
      }
      for (auto& [id, node] : moved_index.pairs()) it->second.insert(id, node);
      (void)g_.id_indices.remove(from);
    }
  }

  void install_id_indices() {
    for (auto& [type, idx] : id_build_) g_.id_indices.set_type(type, std::move(idx));
    id_build_.clear();
  }

  Expected<void, std::string> phase1_complete() {
    double elapsed = since(start_);
    // Statistics are gathered only along with the property log, so a memory load reports 0 types
    // and 0 columns.
    types_ = type_stats_.size();
    columns_ = 0;
    for (const auto& [name, st] : type_stats_) columns_ += st.properties.size();
    if (opt_.verbose) {
      log_line(" [Phase 1] Complete: " + format_count_si(stats_.entities) + " entities, " + std::to_string(types_) +
               " types (" + std::to_string(columns_) + " columns), " + format_count_si(edges_buffered()) +
               " edges buffered in " + format_elapsed(elapsed) + "\n");
      if (stats_.lines_skipped > 0)
        log_line(" [Phase 1] " + std::to_string(stats_.lines_skipped) + " malformed lines skipped\n");
    }
    return complete_phase("phase1", elapsed, "",
                          {{"entities", stats_.entities},
                           {"edges_buffered", edges_buffered()},
                           {"types", uint64_t(types_)},
                           {"columns", uint64_t(columns_)},
                           {"triples_scanned", stats_.triples_scanned},
                           {"lines_skipped", stats_.lines_skipped}});
  }

  // ---- Phase 1b ----------------------------------------------------------

  Expected<void, std::string> phase1b() {
    // Without a log the properties are on the nodes already and there are no columns to build.
    if (!log_) return {};
    auto t = Clock::now();
    std::string label = "Phase 1b: Building columnar storage (" + format_count_si(log_->records()) + " entities, " +
                        std::to_string(type_stats_.size()) + " types)";
    if (opt_.verbose) log_line(" [Phase 1b] " + label + "\n");
    if (auto c = start_phase("phase1b", label, "ent", log_->records()); !c) return c;
    // The log has to be finished before build_columnar_storage reads it. The record count is
    // copied before the writer is destroyed, for the completion event.
    if (auto f = log_->finish(); !f) return unexpected("Failed to finish property log: " + f.error());
    uint64_t records = log_->records();
    log_.reset();
    if (auto b = build_columnar_storage(g_, log_path_, type_stats_, renamed_keys_, build_dir_->path(), opt_.progress); !b)
      return unexpected("Failed to build columns: " + b.error());
    (void)fs::remove_file(log_path_);
    if (disk()) g_.sync_disk_column_stores();
    // Applied in the order of the input and only where the node has no value. The logged value
    // therefore beats one from a second block, and that one beats a value from a third.
    for (auto& lp : late_props_) {
      if (NodeData* d = g_.graph.node_weight_mut(lp.node); d && !d->properties.get(lp.key))
        (void)d->properties.insert(lp.key, std::move(lp.value));
    }
    // There is at most one late title per node, because merge_into accepts only the first label.
    for (auto& lt : late_titles_) {
      if (NodeData* d = g_.graph.node_weight_mut(lt.node)) d->set_title(Value::string(lt.title));
    }
    late_props_.clear();
    late_titles_.clear();
    double elapsed = since(t);
    return complete_phase("phase1b", elapsed, " [Phase 1b] Complete in " + format_elapsed(elapsed) + "\n",
                          {{"entities", records}});
  }

  // Path B: the buffered Q-number edges of a mapped graph, through a scratch
  // Q-number index built from the id indices.
  Expected<void, std::string> create_pending_edges() {
    // A disk load filled its index while parsing; the rest of this method builds one for a mapped
    // graph.
    if (disk()) {
      std::span<const uint32_t> index =
          std::span<const uint32_t>(qnum_data(), qnum_len());
      return resolve_pending_edges(index);
    }
    // The pairs are collected first because the index is sized by the largest number, h. If Q7 is
    // node 9 and Q007 is node 3, index[7] becomes 10 and then 4; in the other order it is 4 at
    // once and stays so.
    std::vector<std::pair<uint32_t, uint32_t>> ids;  // (Q-number, node)
    uint32_t h = 0;
    // These indices also hold the ids that the types had before the load, so a new edge can end at
    // an older node.
    for (const std::string& type : g_.type_indices.type_names()) {
      auto it = g_.id_indices.iter_type(type);
      while (auto e = it.next()) {
        std::optional<uint32_t> q;
        if (e->first.is(ValueTag::String)) q = q_number(e->first.as_string());
        else if (e->first.is(ValueTag::UniqueId)) q = e->first.as_unique_id();
        if (!q) continue;
        ids.emplace_back(*q, e->second);
        h = std::max(h, *q);
      }
    }
    fs::Path qpath = build_dir_->path() / "qnum_to_idx.bin";
    std::optional<MmapVec<uint32_t>> file_index;
    std::vector<uint32_t> heap_index;
    // h + 1 entries make index[h] valid, and with no ids there is a single zero entry. If the
    // scratch file cannot be made, the same table is built on the heap.
    if (auto f = MmapVec<uint32_t>::create_zeroed(qpath, uint64_t(h) + 1)) file_index.emplace(std::move(*f));
    else heap_index.assign(size_t(h) + 1, 0);
    std::span<uint32_t> index = file_index ? file_index->as_mut_slice() : std::span<uint32_t>(heap_index);
    // Spellings of one Q-number ("Q7", "Q007") are separate nodes of a
    // mapped graph; the edges of that number go to the first of them, the
    // node made first, whatever order the id indices list them in.
    for (auto [q, node] : ids)
      if (index[q] == 0 || node + 1 < index[q]) index[q] = node + 1;
    auto status = resolve_pending_edges(index);
    // The mapping is let go before its file is removed.
    file_index.reset();
    (void)fs::remove_file(qpath);
    return status;
  }

  // Adds the buffered edges in the order they were read. An end that lies outside the index or has
  // entry 0 has no node, and the edge counts as skipped. A failure leaves the loop instead of
  // returning, so the connection types of the edges already added are still registered.
  Expected<void, std::string> resolve_pending_edges(std::span<const uint32_t> index) {
    absl::flat_hash_set<InternedKey> seen_types;
    Expected<void, std::string> status;
    uint64_t processed = 0;
    for (const PendingEdge& pe : pending_edges_->as_slice()) {
      uint32_t s = pe.subject < index.size() ? index[pe.subject] : 0;
      uint32_t o = pe.object < index.size() ? index[pe.object] : 0;
      if (s == 0 || o == 0) {
        ++stats_.edges_skipped;
      } else {
        // Index entries are node numbers plus one: entry 4 stands for node 3.
        if (auto a = g_.graph.add_edge(s - 1, o - 1, EdgeData(pe.connection_type, {})); !a) {
          status = unexpected(a.error().message());
          break;
        }
        seen_types.insert(pe.connection_type);
        ++stats_.edges_created;
      }
      ++processed;
      if (auto c = edge_progress(opt_.progress, processed, stats_); !c) {
        status = c;
        break;
      }
    }
    g_.ensure_connection_types();
    for (InternedKey k : seen_types) {
      g_.connection_types.insert(k);
      const std::string& name = g_.interner.resolve(k);
      g_.connection_type_metadata.try_emplace(name);
    }
    // Counts cached before the load would leave out the edges added here.
    g_.invalidate_edge_type_counts();
    return status;
  }

  // ---- Phase 2 -----------------------------------------------------------

  Expected<void, std::string> phase2() {
    auto t = Clock::now();
    if (opt_.verbose) log_line(" [Phase 2] Creating edges\n");
    if (auto c = start_phase("phase2", "Phase 2: Creating edges", "edge", edges_buffered()); !c) return c;
    // The buffer chosen in set_up decides the way: Q-numbers for a mapped or disk graph, node
    // records for a memory graph that began empty, and texts for one that held nodes. Each way
    // frees its buffer once its edges are made, before the finalising steps need memory.
    if (pending_edges_) {
      if (auto r = create_pending_edges(); !r) return r;
      pending_edges_.reset();
      (void)fs::remove_file(build_dir_->path() / "edges.bin");
      if (disk()) {
        // create_pending_edges was the last user of the table, so both its file and its heap form
        // can go now.
        qnum_file_.reset();
        qnum_heap_ = {};
        (void)fs::remove_file(build_dir_->path() / "qnum_to_idx.bin");
      }
    } else if (node_edges_) {
      EdgeTargets targets{seen_by_number_, seen_, odd_targets_, connection_names_};
      if (auto r = create_node_edges(g_, *node_edges_, targets, stats_, opt_.progress); !r) return r;
      node_edges_.reset();
      odd_targets_ = {};
    } else {
      if (auto r = create_edges_via_id_indices(g_, string_edges_, stats_, opt_.progress); !r) return r;
      string_edges_.clear();
      string_edges_.shrink_to_fit();
    }
    double elapsed = since(t);
    return complete_phase("phase2", elapsed,
                          " [Phase 2] Complete: " + format_count_si(stats_.edges_created) + " edges created (" +
                              format_count_si(stats_.edges_skipped) + " skipped) in " + format_elapsed(elapsed) + "\n",
                          {{"edges_created", stats_.edges_created}, {"edges_skipped", stats_.edges_skipped}});
  }

  // ---- Finalising ----------------------------------------------------------

  Expected<void, std::string> phase3() {
    auto t = Clock::now();
    if (opt_.verbose) log_line(" [Phase 3] Building CSR edge index\n");
    if (auto c = start_phase("phase3", "Phase 3: Building CSR edge index", "step", std::nullopt); !c) return c;
    // Has to follow phase2, whose edges it indexes, and come before the save in finalise_disk.
    g_.graph.as_disk_mut()->rebuild_csr();
    double elapsed = since(t);
    return complete_phase("phase3", elapsed, " [Phase 3] Complete in " + format_elapsed(elapsed) + "\n");
  }

  // The disk graph's directory is written through the directory writer, so
  // that it reopens with ombrix.load; a write that fails fails the load.
  Expected<void, std::string> finalise_disk() {
    if (opt_.verbose) log_line(" [Finalising] Building auxiliary indexes + saving metadata\n");
    if (auto c = start_phase("finalising", "Finalising: Auxiliary indexes + metadata", "step", std::nullopt); !c)
      return c;
    DiskGraph* d = g_.graph.as_disk_mut();
    auto step = Clock::now();
    g_.rebuild_type_indices();
    const std::vector<std::string> types = g_.type_indices.type_names();
    if (build_debug_enabled())
      log_line("   Rebuilt " + std::to_string(types.size()) + " type indices (" + format_elapsed(since(step)) + ")\n");
    step = Clock::now();
    // Parsing filled no id index for a disk graph. An index from before the load would lack the
    // new nodes, so it is removed and built again for each type.
    for (const std::string& type : types) {
      (void)g_.id_indices.remove(type);
      g_.build_id_index_for_type(type);
    }
    if (build_debug_enabled())
      log_line("   Built " + std::to_string(types.size()) + " id indices (" + format_elapsed(since(step)) + ")\n");
    // Without a CSR directory there is no place to save to, and the remaining steps are left out.
    if (d->csr_dir.empty()) return {};
    fs::Path dir = d->csr_dir.parent_path();
    prepare_for_save(g_);
    if (auto saved = save_disk(g_, dir); !saved) return unexpected(saved.error());
    // The CSR build counted the edges of every connection type; keeping the
    // counts saves the first statistics query a pass over all edges.
    // (The save may have replaced the storage, so it is looked up again.)
    DiskGraph* saved_graph = g_.graph.as_disk_mut();
    if (!saved_graph) return {};
    if (std::optional<absl::flat_hash_map<uint64_t, uint64_t>> counts = std::move(saved_graph->conn_type_edge_counts)) {
      // Moving out of an optional leaves it engaged with a moved-from map, so it is emptied
      // explicitly.
      saved_graph->conn_type_edge_counts.reset();
      EdgeTypeCounts by_name;
      by_name.reserve(counts->size());
      for (const auto& [key, count] : *counts) by_name.insert_or_assign(g_.interner.resolve(key), count);
      const size_t n = by_name.size();
      g_.edge_type_counts.set(std::move(by_name));
      if (build_debug_enabled()) log_line("   Cached " + std::to_string(n) + " edge type counts from CSR build\n");
    }
    return {};
  }

  Expected<void, std::string> finalise() {
    auto t = Clock::now();
    if (disk()) {
      if (auto p = phase3(); !p) return p;
      // Started again so that the time reported for finalising leaves out the CSR build, which
      // phase3 has reported itself.
      t = Clock::now();
      if (auto f = finalise_disk(); !f) return f;
    }
    // The property indices are brought up to date only now, when late properties and titles are in
    // place; done while parsing, they would miss those values.
    if (!created_.empty()) g_.index_nodes_changed(created_);
    if (kind_ == GraphBackend::Form::Mapped && build_dir_) {
      // The column stores map columns.bin: the directory lives as long as
      // the graph (and its copies) do.
      if (!g_.temp_dirs) g_.temp_dirs = std::make_shared<TempDirs>();
      g_.temp_dirs->add(std::move(*build_dir_));
      build_dir_.reset();
    }
    double elapsed = since(t);
    return complete_phase("finalising", elapsed, " [Finalising] Complete in " + format_elapsed(elapsed) + "\n");
  }

  DirGraph& g_;
  const std::string& path_;
  const NtriplesLoadOptions& opt_;
  Clock::time_point start_, last_rate_line_;
  GraphBackend::Form kind_ = GraphBackend::Form::Memory;
  NtriplesLoadStats stats_;
  // Members are initialised in the order of declaration, so opt_ must stay above pipeline_ and g_
  // above track_created_, whose initialisers read them.
  ParsePipeline pipeline_{opt_};
  uint64_t next_update_ = 0;
  // Declared before the journal, the log, the edge buffer and the Q-number file. Members are
  // destroyed in reverse order, so those let go of their files before the directory object goes.
  std::optional<fs::ScratchDir> build_dir_;
  fs::Path journal_path_;
  std::optional<LabelJournalWriter> journal_;
  std::optional<EntityBlock> pending_;
  fs::Path log_path_;
  std::optional<PropertyLogWriter> log_;
  std::optional<MmapVec<PendingEdge>> pending_edges_;
  std::optional<mmap_detail::MappedFile> qnum_file_;
  // Used only when the file for qnum_to_idx could not be created.
  std::vector<uint32_t> qnum_heap_;
  TypeStatsMap type_stats_;
  absl::flat_hash_map<InternedKey, InternedKey> renamed_keys_;
  // A member rather than a local, so that its memory is reused from one logged entity to the next.
  std::vector<std::pair<InternedKey, Value>> pairs_;
  struct LateProperty {
    uint32_t node;
    InternedKey key;
    Value value;
  };
  std::vector<LateProperty> late_props_;
  struct LateTitle {
    uint32_t node;
    std::string title;
  };
  std::vector<bool> labelled_;
  std::vector<LateTitle> late_titles_;
  // The nodes made by this load, by subject: canonical Q-ids by number, other
  // texts as they are.
  absl::flat_hash_map<uint32_t, uint32_t> seen_by_number_;
  absl::flat_hash_map<std::string, uint32_t> seen_;
  // The edges of a memory graph that held no nodes before the load; without
  // them, StringTriple records resolved through the id indices.
  std::optional<std::vector<NodeEdge>> node_edges_;
  std::vector<std::string> odd_targets_;
  absl::flat_hash_map<InternedKey, std::string> connection_names_;
  std::optional<InternedKey> last_connection_;
  absl::flat_hash_map<std::string, IdIndex> id_build_;
  std::vector<StringTriple> string_edges_;
  size_t types_ = 0, columns_ = 0;
  // Without such indices there is nothing to update at the end, and the list of created nodes
  // stays empty.
  bool track_created_ = !g_.property_indices.empty() || !g_.composite_indices.empty() || !g_.range_indices.empty();
  std::vector<uint32_t> created_;
};

}  // namespace

Expected<NtriplesLoadStats, std::string> run_ntriples_load(DirGraph& graph, const std::string& path,
                                                           const NtriplesLoadOptions& options) {
  // The loader lives only for this call, which keeps its references to the path and the options
  // valid.
  Loader loader(graph, path, options);
  return loader.run();
}

}  // namespace ombrix::ntriples
