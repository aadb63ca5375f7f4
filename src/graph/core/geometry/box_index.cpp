/*
 * Finds the rectangles that cover a point by querying a GEOS STRtree and gathering the hits
 * through a C callback. Each item in the tree is a pointer into ids_, whose element is the box's
 * position. That vector must therefore not be resized while the tree is in use.
 */
#include "graph/core/geometry/box_index.h"

#include "graph/core/geometry/geos_bridge.h"

namespace ombrix::geo {

using detail::geos_ctx;

namespace {

GEOSSTRtree* as_tree(void* p) { return static_cast<GEOSSTRtree*>(p); }

struct Probe {
  const std::vector<size_t>* ids;
  std::vector<size_t>* out;
};

void collect(void* item, void* userdata) {
  auto* probe = static_cast<Probe*>(userdata);
  probe->out->push_back(*static_cast<const size_t*>(item));
}

}  // namespace

BoxIndex::BoxIndex(const std::vector<BBox>& boxes) : ids_(boxes.size()) {
  GEOSContextHandle_t h = geos_ctx();
  GEOSSTRtree* tree = GEOSSTRtree_create_r(h, 10);
  for (size_t i = 0; i < boxes.size(); ++i) {
    ids_[i] = i;
    const BBox& b = boxes[i];
    detail::GeosPtr env(GEOSGeom_createRectangle_r(h, b.min_x, b.min_y, b.max_x, b.max_y));
    // A rectangle that GEOS cannot create is left out of the tree; the other boxes keep their
    // positions.
    if (env) GEOSSTRtree_insert_r(h, tree, env.get(), &ids_[i]);
  }
  tree_ = tree;
  // The tree is built on its first query; doing that here leaves later
  // (concurrent) probes read-only.
  std::vector<size_t> warm;
  query_point(0, 0, warm);
}

BoxIndex::~BoxIndex() {
  if (tree_) GEOSSTRtree_destroy_r(geos_ctx(), as_tree(tree_));
}

// Hits are appended, so what out already holds stays.
void BoxIndex::query_point(double x, double y, std::vector<size_t>& out) const {
  GEOSContextHandle_t h = geos_ctx();
  detail::GeosPtr point(GEOSGeom_createPointFromXY_r(h, x, y));
  if (!point) return;
  Probe probe{&ids_, &out};
  GEOSSTRtree_query_r(h, as_tree(tree_), point.get(), &collect, &probe);
}

}  // namespace ombrix::geo
