// DiskReadStep: one step of a read that walks many nodes or edges of a disk
// graph. A disk graph materialises a record for every node_weight /
// edge_weight call and keeps it until the last read scope closes, so a walk
// over the whole graph would hold every record at once. Inside a step, the
// records this thread asks for belong to the step instead and are freed when
// the walk moves on (next()) or the step ends: a record obtained inside a
// step is valid until then, and must not be kept longer.
//
// Records asked for by other threads (a parallel pass inside the step) are
// not the step's: they stay in the graph's arenas as before. Steps nest; the
// innermost one of the thread holds the records. For the memory forms a step
// does nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace ombrix {

class GraphBackend;
struct DiskArenas;
struct NodeData;
struct EdgeData;

class DiskReadStep {
 public:
  explicit DiskReadStep(const GraphBackend& g);
  DiskReadStep(const DiskReadStep&) = delete;
  DiskReadStep& operator=(const DiskReadStep&) = delete;
  ~DiskReadStep();

  // Frees the records of the step so far: the walk moved on to its next item.
  void next();

  // Calls next() when it goes: one per pass of a loop whose iterator makes
  // the next item's record before the pass begins, so the pass's own record
  // is freed at its end rather than at its start.
  class Pass {
   public:
    explicit Pass(DiskReadStep& s) : s_(s) {}
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;
    ~Pass() { s_.next(); }

   private:
    DiskReadStep& s_;
  };

  // The innermost step of this thread that collects records of `arenas`;
  // nullptr when there is none.
  static DiskReadStep* current_for(const DiskArenas* arenas);
  const NodeData* hold(std::unique_ptr<NodeData> d);
  const EdgeData* hold(std::unique_ptr<EdgeData> d);

 private:
  const DiskArenas* arenas_ = nullptr;
  DiskReadStep* outer_ = nullptr;
  std::vector<std::unique_ptr<NodeData>> nodes_;
  std::vector<std::unique_ptr<EdgeData>> edges_;
};

// Materialised disk records alive at once in this process (arenas and steps
// together), and the most there were since the last reset: the figure a walk
// over a disk graph must keep bounded. For tests and measurements.
uint64_t disk_records_held();
uint64_t disk_records_held_peak();
void reset_disk_records_held_peak();

}  // namespace ombrix
