// The beacon likelihood's shortcuts, and blocks of particles scored side by side, give the
// bits of the plain mixture: every post's term, the clutter's, and log-sum-exp over them summed
// in order, computed here the slow way.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "libdrom/localization/sensors/beacon_likelihood.hpp"

namespace libdrom::localization {
namespace {

using Detection = BeaconLikelihood::Detection;
using Post = BeaconLikelihood::Post;

double plainLogLikelihood(std::span<const Detection> detections, std::span<const ScanPoint> points,
                          std::span<const Post> posts, double x, double y, double sine,
                          double cosine) {
  double score = 0.0;
  for (const Detection& d : detections) {
    const double cx = x + (cosine * d.x_cm - sine * d.y_cm);
    const double cy = y + (sine * d.x_cm + cosine * d.y_cm);
    double terms[16];
    std::size_t count = 0;
    terms[count++] = d.log_clutter;
    double largest = d.log_clutter;
    for (const Post& post : posts) {
      if (count == std::size(terms)) break;
      const double gx = cx - post.x_cm;
      const double gy = cy - post.y_cm;
      if (gx * gx + gy * gy > 30.0 * 30.0) continue;
      double squares = 0.0;
      for (std::uint32_t k = 0; k < d.count; ++k) {
        const ScanPoint& q = points[d.first + k];
        const double px = x + (cosine * q.x_cm - sine * q.y_cm) - post.x_cm;
        const double py = y + (sine * q.x_cm + cosine * q.y_cm) - post.y_cm;
        const double e = std::sqrt(px * px + py * py) - post.radius_cm;
        squares += e * e;
      }
      const double term = d.log_hit - 0.5 * (squares * d.inverse_variance);
      terms[count++] = term;
      largest = std::max(largest, term);
    }
    double sum = 0.0;
    for (std::size_t k = 0; k < count; ++k) sum += std::exp(terms[k] - largest);
    score += largest + std::log(sum);
  }
  return score;
}

struct Layout {
  const char* name;
  std::vector<Post> posts;
  std::uint32_t most_points;  // per detection
  double sigma_cm;
  double clutter_offset;  // added to the clutter's log: ties, near ties, far below
};

// Posts far apart (one in a detection's gate at most), posts crowded within each other's gates,
// many posts (past the sixteen terms), and the clutter's log shifted so it ties a post's term
// or lies far below it.
std::vector<Layout> layouts() {
  const std::vector<Post> apart{{-6.0, 6.0, 4.0}, {-6.0, 194.0, 4.0}, {306.0, 100.0, 4.0}};
  std::vector<Post> crowded, many;
  for (int k = 0; k < 5; ++k) crowded.push_back({100.0 + 6.0 * k, 100.0 - 4.0 * k, 4.0});
  for (int k = 0; k < 20; ++k) many.push_back({100.0 + 2.0 * k, 100.0 + (k % 3), 3.0});
  return {
      {"apart", apart, 3, 1.5, 0.0},        {"apart, many points", apart, 40, 1.0, 0.0},
      {"crowded", crowded, 8, 2.0, 0.0},    {"crowded, clutter far below", crowded, 8, 2.0, -80.0},
      {"many posts", many, 6, 3.0, 0.0},    {"sharp", apart, 24, 0.05, 0.0},
      {"clutter high", apart, 3, 1.0, 60.0}};
}

TEST(BeaconLikelihoodBits, ShortcutsAndBlocksGiveThePlainMixturesBits) {
  std::mt19937_64 rng(20270102);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  for (const Layout& layout : layouts()) {
    SCOPED_TRACE(layout.name);
    // Detections at and around the posts (as a robot at the origin sees them), each with its
    // points on the post's circle plus noise, and a few lying nowhere near a post.
    std::vector<Detection> detections;
    std::vector<ScanPoint> points;
    for (std::size_t j = 0; j < layout.posts.size() + 2; ++j) {
      const Post& post = layout.posts[j % layout.posts.size()];
      const double off = j >= layout.posts.size() ? 60.0 : 0.0;
      Detection d{};
      d.x_cm = post.x_cm + off + unit(rng);
      d.y_cm = post.y_cm + unit(rng);
      d.first = static_cast<std::uint32_t>(points.size());
      d.count = 1 + static_cast<std::uint32_t>(rng() % layout.most_points);
      for (std::uint32_t k = 0; k < d.count; ++k) {
        const double a = 2.5 + 0.3 * unit(rng);
        points.push_back({d.x_cm + post.radius_cm * std::cos(a) + 0.5 * unit(rng),
                          d.y_cm + post.radius_cm * std::sin(a) + 0.5 * unit(rng)});
      }
      const double m = static_cast<double>(d.count);
      d.inverse_variance = 1.0 / (layout.sigma_cm * layout.sigma_cm);
      d.log_hit = std::log(0.3) - m * (std::log(layout.sigma_cm) + 0.91893853320467274);
      d.log_clutter = std::log(0.1) - m * std::log(1200.0) + layout.clutter_offset;
      detections.push_back(d);
    }
    const BeaconLikelihood scorer(detections, points, layout.posts);
    // Blocks of particles, some a little apart so their gates differ, in blocks of every size
    // up to nine (whole blocks of four and what is left).
    std::vector<Pose> poses(48);
    for (std::size_t i = 0; i < poses.size(); ++i) {
      const double reach = i % 8 == 7 ? 40.0 : 3.0;
      poses[i] = Pose{{static_cast<float>(0.01 * reach * unit(rng)),
                       static_cast<float>(0.01 * reach * unit(rng))},
                      static_cast<float>(0.02 * unit(rng))};
    }
    for (std::size_t size = 1, from = 0; from + size <= poses.size();
         from += size, size = size % 9 + 1) {
      std::vector<double> sines, cosines, scores, expected;
      for (std::size_t i = from; i < from + size; ++i) {
        sines.push_back(std::sin(static_cast<double>(poses[i].heading)));
        cosines.push_back(std::cos(static_cast<double>(poses[i].heading)));
        scores.push_back(-3.25 * static_cast<double>(i));
        expected.push_back(scores.back() +
                           plainLogLikelihood(detections, points, layout.posts,
                                              static_cast<double>(poses[i].position.x * 100.0f),
                                              static_cast<double>(poses[i].position.y * 100.0f),
                                              sines.back(), cosines.back()));
      }
      std::vector<SensedPose> at;
      for (std::size_t j = 0; j < size; ++j) at.push_back({poses[from + j], sines[j], cosines[j]});
      scorer.addToBlock(scores.data(), at.data(), size);
      for (std::size_t j = 0; j < size; ++j) {
        EXPECT_EQ(std::bit_cast<std::uint64_t>(scores[j]),
                  std::bit_cast<std::uint64_t>(expected[j]))
            << "block of " << size << ", particle " << j << ": " << std::hexfloat << scores[j]
            << " instead of " << expected[j];
      }
    }
    int mismatches = 0;
    for (int i = 0; i < 4000 && mismatches < 3; ++i) {
      // Poses within a few centimetres and degrees of the origin, and some at ties: the
      // clutter's log set to a post's term, seen from the origin.
      const double x = 3.0 * unit(rng) * (i % 4);
      const double y = 3.0 * unit(rng) * (i % 4);
      const double heading = 0.02 * unit(rng) * (i % 4);
      const double sine = std::sin(heading), cosine = std::cos(heading);
      const double expected =
          plainLogLikelihood(detections, points, layout.posts, x, y, sine, cosine);
      const double actual = scorer.logLikelihood(x, y, sine, cosine);
      if (std::bit_cast<std::uint64_t>(actual) != std::bit_cast<std::uint64_t>(expected)) {
        ++mismatches;
        ADD_FAILURE() << "at (" << x << ", " << y << ", " << heading << "): " << std::hexfloat
                      << actual << " instead of " << expected;
      }
    }
  }
}

TEST(BeaconLikelihoodBits, TiesAndValuesThatAreNotFinite) {
  // One detection, two posts at the same distance from it: their terms tie, and the clutter's
  // log is set to tie them too, lie just below, far below, or be infinite or NaN.
  const std::vector<Post> posts{{10.0, 5.0, 4.0}, {10.0, -5.0, 4.0}};
  const std::vector<ScanPoint> points{{6.0, 1.0}, {6.0, -1.0}};
  Detection d{12.0, 0.0, 0, 2, 0.25, -6.0, 0.0};
  double squares = 0.0;
  for (const ScanPoint& q : points) {
    const double dx = q.x_cm - 10.0, dy = q.y_cm - 5.0;
    const double e = std::sqrt(dx * dx + dy * dy) - 4.0;
    squares += e * e;
  }
  const double tie = d.log_hit - 0.5 * (squares * d.inverse_variance);
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (const double clutter : {tie, std::nextafter(tie, 0.0), tie - 36.0, tie - 38.0, tie - 41.0,
                               tie - 800.0, -inf, inf, nan}) {
    SCOPED_TRACE(clutter);
    d.log_clutter = clutter;
    for (const std::size_t used : {std::size_t{1}, std::size_t{2}}) {
      const std::span<const Post> some(posts.data(), used);
      const double expected =
          plainLogLikelihood(std::span(&d, 1), points, some, 0.0, 0.0, 0.0, 1.0);
      const double actual =
          BeaconLikelihood(std::span(&d, 1), points, some).logLikelihood(0.0, 0.0, 0.0, 1.0);
      if (std::isnan(expected)) {
        EXPECT_TRUE(std::isnan(actual)) << actual;
      } else {
        EXPECT_EQ(std::bit_cast<std::uint64_t>(actual), std::bit_cast<std::uint64_t>(expected))
            << std::hexfloat << actual << " instead of " << expected;
      }
    }
  }
}

}  // namespace
}  // namespace libdrom::localization
