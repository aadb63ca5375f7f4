/*
 * Turns rows of numbers or coordinates into distances and cluster labels. Both matrix builders
 * pass a distance function to one shared template, which fills the matrix and polls the stop
 * check. dbscan then works on a finished matrix alone, while kmeans computes its distances from
 * the rows as it goes. Scaling changes rows in place, so a caller who wants it runs it before
 * either path.
 */
#include "graph/algorithms/clustering.h"

#include <GeographicLib/Geodesic.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

namespace ombrix::algo {

namespace {

double euclidean(const std::vector<double>& a, const std::vector<double>& b) {
  const size_t len = std::min(a.size(), b.size());
  double s = 0.0;
  for (size_t t = 0; t < len; ++t) {
    const double d = a[t] - b[t];
    s += d * d;
  }
  return std::sqrt(s);
}

// Calls distance only for i < j and writes both halves, so 4 rows cost 6 calls and distance must
// not depend on argument order. A stop discards the rows already filled.
template <class Distance>
std::optional<DistanceMatrix> symmetric_matrix(size_t n, const StopCheck& stop, Distance&& distance) {
  DistanceMatrix m(n, std::vector<double>(n, 0.0));
  for (size_t i = 0; i < n; ++i) {
    if (stop && stop()) return std::nullopt;
    for (size_t j = i + 1; j < n; ++j) m[i][j] = m[j][i] = distance(i, j);
  }
  return m;
}

constexpr int64_t kUnvisited = -2;
constexpr int64_t kNoise = -1;

}  // namespace

// Works in place, one column at a time: 2, 4, 6 become 0, 0.5, 1. r[d] is unchecked, so no row may
// be shorter than the first.
void normalize_features(FeatureRows& rows) {
  if (rows.empty()) return;
  const size_t dim = rows.front().size();
  for (size_t d = 0; d < dim; ++d) {
    double lo = std::numeric_limits<double>::infinity(), hi = -std::numeric_limits<double>::infinity();
    for (const auto& r : rows) {
      if (r[d] < lo) lo = r[d];
      if (r[d] > hi) hi = r[d];
    }
    const double range = hi - lo;
    // The test prevents 0 / 0 in a constant column. A column of NaN alone keeps lo = +infinity and
    // hi = -infinity, so it becomes 0.0 too.
    for (auto& r : rows) r[d] = range > 0.0 ? (r[d] - lo) / range : 0.0;
  }
}

std::optional<DistanceMatrix> feature_distance_matrix(const FeatureRows& rows, const StopCheck& stop) {
  return symmetric_matrix(rows.size(), stop, [&](size_t i, size_t j) { return euclidean(rows[i], rows[j]); });
}

// An empty check cannot stop the build, so the optional holds a matrix here.
DistanceMatrix feature_distance_matrix(const FeatureRows& rows) { return *feature_distance_matrix(rows, {}); }

DistanceMatrix geo_distance_matrix(const std::vector<GeoPoint>& points) { return *geo_distance_matrix(points, {}); }

std::optional<DistanceMatrix> geo_distance_matrix(const std::vector<GeoPoint>& points, const StopCheck& stop) {
  // One process-wide ellipsoid, built once on first use (a function-local
  // static) and read concurrently afterwards.
  const GeographicLib::Geodesic& wgs84 = GeographicLib::Geodesic::WGS84();
  return symmetric_matrix(points.size(), stop, [&](size_t i, size_t j) {
    double s12 = 0.0;
    wgs84.Inverse(points[i].latitude, points[i].longitude, points[j].latitude, points[j].longitude, s12);
    return s12;
  });
}

// Grows one cluster at a time. For points at 0, 1, 2 with eps 1 and min_samples 2, point 0 has one
// neighbour and is marked noise; point 1 has two, opens cluster 0, reclaims point 0 and adds point
// 2.
std::vector<std::pair<uint64_t, int64_t>> dbscan(const DistanceMatrix& distances, double eps, uint64_t min_samples) {
  const size_t n = distances.size();
  std::vector<std::vector<size_t>> neighbours(n);
  for (size_t i = 0; i < n; ++i)
    for (size_t j = 0; j < n; ++j)
      if (j != i && distances[i][j] <= eps) neighbours[i].push_back(j);
  auto core = [&](size_t i) { return !neighbours[i].empty() && neighbours[i].size() >= min_samples; };
  std::vector<int64_t> label(n, kUnvisited);
  std::vector<uint8_t> seeded(n, 0);
  int64_t next = 0;
  std::vector<size_t> seeds;
  for (size_t i = 0; i < n; ++i) {
    if (label[i] != kUnvisited) continue;
    if (neighbours[i].size() < min_samples) {
      label[i] = kNoise;
      continue;
    }
    const int64_t cluster = next++;
    label[i] = cluster;
    seeds = neighbours[i];
    for (size_t s : seeds) seeded[s] = 1;
    // Walked by index because seeds grows inside the loop and push_back may invalidate iterators.
    for (size_t at = 0; at < seeds.size(); ++at) {
      const size_t p = seeds[at];
      // Noise has already failed the neighbour count, so it joins as a border point and is not
      // expanded.
      if (label[p] == kNoise) {
        label[p] = cluster;
        continue;
      }
      if (label[p] != kUnvisited) continue;
      label[p] = cluster;
      if (!core(p)) continue;
      for (size_t q : neighbours[p])
        if ((label[q] == kUnvisited || label[q] == kNoise) && !seeded[q]) {
          seeded[q] = 1;
          seeds.push_back(q);
        }
    }
    for (size_t s : seeds) seeded[s] = 0;
  }
  std::vector<std::pair<uint64_t, int64_t>> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = {i, label[i]};
  return out;
}

// For rows 0, 1, 10 and k = 2 the mean is 3.67, so row 1 is the first centre and row 2, at
// distance 9, the second. Rows 0 and 1 join cluster 0, whose centre moves to 0.5; the next pass
// changes nothing and ends the loop.
std::vector<std::pair<uint64_t, uint64_t>> kmeans(const FeatureRows& rows, uint64_t k_arg, uint64_t max_iterations) {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  const size_t n = rows.size();
  if (n == 0 || k_arg == 0) return out;
  const size_t k = static_cast<size_t>(std::min<uint64_t>(k_arg, n));
  const size_t dim = rows.front().size();

  std::vector<double> mean(dim, 0.0);
  for (const auto& r : rows)
    for (size_t d = 0; d < dim; ++d) mean[d] += r[d];
  for (double& x : mean) x /= static_cast<double>(n);

  FeatureRows centres;
  centres.reserve(k);
  {
    size_t first = 0;
    double best = euclidean(rows[0], mean);
    for (size_t i = 1; i < n; ++i) {
      const double dist = euclidean(rows[i], mean);
      if (dist < best) best = dist, first = i;
    }
    centres.push_back(std::vector<double>(rows[first].begin(), rows[first].begin() + static_cast<ptrdiff_t>(dim)));
  }
  while (centres.size() < k) {
    size_t pick = 0;
    double farthest = -1.0;
    for (size_t i = 0; i < n; ++i) {
      double nearest = std::numeric_limits<double>::infinity();
      for (const auto& c : centres) {
        const double dist = euclidean(rows[i], c);
        if (dist < nearest) nearest = dist;  // a NaN distance never wins
      }
      // If each row coincides with a centre, pick stays 0 and row 0 is repeated, so the loop still
      // reaches k centres.
      if (nearest > farthest && nearest > 0.0) farthest = nearest, pick = i;
    }
    centres.push_back(std::vector<double>(rows[pick].begin(), rows[pick].begin() + static_cast<ptrdiff_t>(dim)));
  }

  std::vector<size_t> assigned(n, 0);
  for (uint64_t it = 0; it < max_iterations; ++it) {
    bool changed = false;
    for (size_t i = 0; i < n; ++i) {
      size_t best = 0;
      double best_dist = euclidean(rows[i], centres[0]);
      for (size_t c = 1; c < k; ++c) {
        const double dist = euclidean(rows[i], centres[c]);
        if (dist < best_dist) best_dist = dist, best = c;
      }
      if (best != assigned[i]) assigned[i] = best, changed = true;
    }
    if (!changed) break;
    std::vector<std::vector<double>> sum(k, std::vector<double>(dim, 0.0));
    std::vector<size_t> members(k, 0);
    for (size_t i = 0; i < n; ++i) {
      ++members[assigned[i]];
      for (size_t d = 0; d < dim; ++d) sum[assigned[i]][d] += rows[i][d];
    }
    for (size_t c = 0; c < k; ++c) {
      // A cluster without members keeps its centre, which avoids dividing by 0.
      if (members[c] == 0) continue;
      for (size_t d = 0; d < dim; ++d) centres[c][d] = sum[c][d] / static_cast<double>(members[c]);
    }
  }
  out.resize(n);
  for (size_t i = 0; i < n; ++i) out[i] = {i, assigned[i]};
  return out;
}

}  // namespace ombrix::algo
