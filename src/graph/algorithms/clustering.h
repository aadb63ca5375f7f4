// Clustering of points that know nothing of the graph: min-max scaling of
// feature vectors, dense distance matrices (Euclidean, or geodesic metres on
// the WGS84 ellipsoid), DBSCAN over a distance matrix and deterministic
// k-means (farthest-first seeding, then Lloyd iterations).
//
// Callers collect one row per node and map the returned point indices back.
// Everything is deterministic, runs on the calling thread and reports no
// error: empty input gives empty output. Rows are read up to the length of
// the first row; a distance uses the positions both vectors have.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace ombrix::algo {

using FeatureRows = std::vector<std::vector<double>>;
using DistanceMatrix = std::vector<std::vector<double>>;

// (latitude, longitude) in degrees.
struct GeoPoint {
  double latitude;
  double longitude;
};

// Per dimension, (v - min) / (max - min) over the rows (NaN takes no part
// in min and max); 0.0 throughout a dimension whose range is not positive.
void normalize_features(FeatureRows& rows);

// Asked once per matrix row while a matrix is built; true abandons the
// build (a caller's deadline has passed). Empty: never stop.
using StopCheck = std::function<bool()>;

// Symmetric, 0.0 on the diagonal; none when `stop` abandoned the build.
std::optional<DistanceMatrix> feature_distance_matrix(const FeatureRows& rows, const StopCheck& stop);
DistanceMatrix feature_distance_matrix(const FeatureRows& rows);
// Shortest distances on the WGS84 ellipsoid in metres (Karney's inverse
// solution); none when `stop` abandoned the build.
std::optional<DistanceMatrix> geo_distance_matrix(const std::vector<GeoPoint>& points, const StopCheck& stop);
DistanceMatrix geo_distance_matrix(const std::vector<GeoPoint>& points);

// (index, label) in index order: clusters 0, 1, ... in the order of their
// lowest-indexed core point, -1 for noise. A point is a core point with at
// least min_samples other points within eps (inclusive); a border point
// keeps the first cluster that reached it.
std::vector<std::pair<uint64_t, int64_t>> dbscan(const DistanceMatrix& distances, double eps, uint64_t min_samples);

// (index, cluster) in index order; min(k, n) clusters numbered by the order
// their centres were chosen: first the row nearest the mean, then each row
// farthest from the centres so far (ties to the lowest index). Empty for no
// rows or k = 0.
std::vector<std::pair<uint64_t, uint64_t>> kmeans(const FeatureRows& rows, uint64_t k, uint64_t max_iterations);

}  // namespace ombrix::algo
