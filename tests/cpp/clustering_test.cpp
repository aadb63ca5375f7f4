// Clustering has no Python method of its own (the Cypher procedure and the
// fluent comparison reach it), so its rules are checked here against
// hand-computed values.
#include "graph/algorithms/clustering.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <utility>
#include <vector>

namespace ombrix::algo {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The labels of (index, label) pairs, checking the indices run 0, 1, ...
template <class Label>
std::vector<Label> labels_of(const std::vector<std::pair<uint64_t, Label>>& pairs) {
  std::vector<Label> out;
  uint64_t i = 0;
  for (const auto& [index, label] : pairs) {
    EXPECT_EQ(index, i++);
    out.push_back(label);
  }
  return out;
}

std::vector<int64_t> dbscan_labels(const DistanceMatrix& m, double eps, uint64_t min_samples) {
  return labels_of(dbscan(m, eps, min_samples));
}

std::vector<uint64_t> kmeans_labels(const FeatureRows& rows, uint64_t k, uint64_t iterations) {
  return labels_of(kmeans(rows, k, iterations));
}

// n points 5.0 apart except the listed pairs, which are 0.5 apart.
DistanceMatrix near_pairs(size_t n, const std::vector<std::pair<size_t, size_t>>& near) {
  DistanceMatrix m(n, std::vector<double>(n, 5.0));
  for (size_t i = 0; i < n; ++i) m[i][i] = 0.0;
  for (auto [a, b] : near) m[a][b] = m[b][a] = 0.5;
  return m;
}

TEST(NormalizeFeatures, ScalesEachDimensionToItsRange) {
  FeatureRows rows = {{2, 10, kNaN}, {4, 10, 1}, {6, 10, 3}};
  normalize_features(rows);
  EXPECT_EQ(rows[0][0], 0.0);
  EXPECT_EQ(rows[1][0], 0.5);
  EXPECT_EQ(rows[2][0], 1.0);
  // A constant dimension becomes 0.0; NaN takes no part in the range.
  for (const auto& r : rows) EXPECT_EQ(r[1], 0.0);
  EXPECT_TRUE(std::isnan(rows[0][2]));
  EXPECT_EQ(rows[1][2], 0.0);
  EXPECT_EQ(rows[2][2], 1.0);
  FeatureRows none;
  normalize_features(none);
  EXPECT_TRUE(none.empty());
}

TEST(DistanceMatrices, EuclideanOverTheCommonPrefix) {
  const DistanceMatrix m = feature_distance_matrix({{0, 0}, {3, 4}, {6, 8}, {3}});
  const std::vector<std::vector<double>> want = {{0, 5, 10, 3}, {5, 0, 5, 0}, {10, 5, 0, 3}, {3, 0, 3, 0}};
  EXPECT_EQ(m, want);
  EXPECT_TRUE(feature_distance_matrix({}).empty());
}

TEST(DistanceMatrices, GeodesicMetresOnTheEllipsoid) {
  const DistanceMatrix m = geo_distance_matrix({{0.0, 0.0}, {0.0, 1.0}, {0.0, 0.0}});
  // One degree of longitude on the equator: the ellipsoid's equatorial
  // radius times pi / 180, not the sphere's.
  EXPECT_NEAR(m[0][1], 111319.49, 0.005);
  EXPECT_NEAR(m[0][1], 6378137.0 * M_PI / 180.0, 1e-6);
  EXPECT_EQ(m[1][0], m[0][1]);
  EXPECT_EQ(m[0][2], 0.0);
  EXPECT_EQ(m[1][1], 0.0);
  EXPECT_TRUE(geo_distance_matrix({}).empty());
}

TEST(Dbscan, CorePointsNeedMinSamplesOthersWithinEps) {
  const DistanceMatrix three = near_pairs(3, {{0, 1}, {0, 2}, {1, 2}});
  EXPECT_EQ(dbscan_labels(three, 0.5, 3), (std::vector<int64_t>{-1, -1, -1}));
  EXPECT_EQ(dbscan_labels(three, 0.5, 2), (std::vector<int64_t>{0, 0, 0}));
  // Just below the distance nothing is near; eps equal to it is inclusive.
  EXPECT_EQ(dbscan_labels(three, 0.4999, 2), (std::vector<int64_t>{-1, -1, -1}));
  // min_samples 0: every point is a core point, a lone one its own cluster.
  EXPECT_EQ(dbscan_labels(near_pairs(3, {{1, 2}}), 0.5, 0), (std::vector<int64_t>{0, 1, 1}));
  EXPECT_TRUE(dbscan({}, 1.0, 1).empty());
}

TEST(Dbscan, NoisePointReachedLaterBecomesABorderPoint) {
  // On a line at 0, 1, 2 and 3.5: 0 is not a core point and is first
  // marked noise; the cluster started at 1 takes it, and 3.5 through 2.
  const std::vector<double> x = {0, 1, 2, 3.5};
  DistanceMatrix m(4, std::vector<double>(4));
  for (size_t i = 0; i < 4; ++i)
    for (size_t j = 0; j < 4; ++j) m[i][j] = std::fabs(x[i] - x[j]);
  EXPECT_EQ(dbscan_labels(m, 1.5, 2), (std::vector<int64_t>{0, 0, 0, 0}));
  EXPECT_EQ(dbscan_labels(m, 1.0, 2), (std::vector<int64_t>{0, 0, 0, -1}));
}

TEST(Dbscan, BorderOfTwoClustersKeepsTheFirstAndNaNIsNeverNear) {
  // Clusters {0, 1, 2, 3} and {5, 6, 7, 8}; 4 is near 3 and 5 only.
  std::vector<std::pair<size_t, size_t>> near;
  for (size_t a = 0; a < 4; ++a)
    for (size_t b = a + 1; b < 4; ++b) near.emplace_back(a, b), near.emplace_back(a + 5, b + 5);
  near.emplace_back(3, 4);
  near.emplace_back(4, 5);
  DistanceMatrix m = near_pairs(9, near);
  EXPECT_EQ(dbscan_labels(m, 0.5, 3), (std::vector<int64_t>{0, 0, 0, 0, 0, 1, 1, 1, 1}));
  m[3][4] = m[4][3] = kNaN;
  EXPECT_EQ(dbscan_labels(m, 0.5, 3), (std::vector<int64_t>{0, 0, 0, 0, 1, 1, 1, 1, 1}));
}

TEST(Kmeans, FarthestFirstSeedsThenLloyd) {
  EXPECT_EQ(kmeans_labels({{0}, {1}, {10}, {11}}, 2, 100), (std::vector<uint64_t>{0, 0, 1, 1}));
  // The first centre is the row nearest the mean (2), not row 0.
  EXPECT_EQ(kmeans_labels({{100}, {0}, {1}, {2}}, 2, 100), (std::vector<uint64_t>{1, 0, 0, 0}));
  // k above n uses n clusters; identical rows all stay in cluster 0.
  EXPECT_EQ(kmeans_labels({{0}, {5}}, 5, 100), (std::vector<uint64_t>{0, 1}));
  EXPECT_EQ(kmeans_labels({{3, 3}, {3, 3}, {3, 3}}, 3, 100), (std::vector<uint64_t>{0, 0, 0}));
  // No iteration: every row in cluster 0.
  EXPECT_EQ(kmeans_labels({{0}, {1}, {10}, {11}}, 2, 0), (std::vector<uint64_t>{0, 0, 0, 0}));
  EXPECT_TRUE(kmeans({}, 3, 100).empty());
  EXPECT_TRUE(kmeans({{1}}, 0, 100).empty());
}

TEST(Kmeans, RawAndNormalisedRowsGroupByDifferentDimensions) {
  // Raw, the wide second dimension decides; scaled to [0, 1], the first.
  FeatureRows rows = {{0, 0}, {1, 40}, {10, 10}, {11, 50}};
  EXPECT_EQ(kmeans_labels(rows, 2, 100), (std::vector<uint64_t>{1, 0, 1, 0}));
  normalize_features(rows);
  EXPECT_EQ(kmeans_labels(rows, 2, 100), (std::vector<uint64_t>{0, 0, 1, 1}));
  // The same input gives the same labels every time.
  EXPECT_EQ(kmeans_labels(rows, 2, 100), kmeans_labels(rows, 2, 100));
}

}  // namespace
}  // namespace ombrix::algo
