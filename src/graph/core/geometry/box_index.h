// A static R-tree over bounding rectangles (GEOS's STRtree, bulk-built once
// from every entry). After construction it is only read, so several threads
// may probe it at once.
#pragma once

#include <cstddef>
#include <vector>

#include "graph/core/geometry/geometry.h"

namespace ombrix::geo {

class BoxIndex {
 public:
  explicit BoxIndex(const std::vector<BBox>& boxes);
  ~BoxIndex();
  BoxIndex(const BoxIndex&) = delete;
  BoxIndex& operator=(const BoxIndex&) = delete;

  // Positions (in `boxes`) of the rectangles that hold (x, y), borders
  // included, in the tree's order.
  void query_point(double x, double y, std::vector<size_t>& out) const;

 private:
  void* tree_ = nullptr;  // GEOSSTRtree, kept out of this header
  std::vector<size_t> ids_;
};

}  // namespace ombrix::geo
