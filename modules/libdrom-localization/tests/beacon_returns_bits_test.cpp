// The beam model's blocks of particles scored side by side, and its shortcuts, give the bits of
// the plain sum: every gated post's term beam by beam, the clutter's, each detection's sum of
// exps about its largest term, the sums multiplied and one log taken, computed here the slow
// way.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "libdrom/localization/sensors/beacon_returns.hpp"

namespace libdrom::localization {
namespace {

using Detection = BeaconReturnsScorer::Detection;
using Post = BeaconReturnsScorer::Post;

double plainLogLikelihood(std::span<const Detection> detections, std::span<const LidarBeam> beams,
                          std::span<const Post> posts, double x, double y, double sine,
                          double cosine) {
  double score = 0.0;
  double product = 1.0;
  for (const Detection& d : detections) {
    const double cx = x + (cosine * d.x_cm - sine * d.y_cm);
    const double cy = y + (sine * d.x_cm + cosine * d.y_cm);
    double terms[16];
    std::size_t count = 0;
    std::size_t top = 0;
    terms[count++] = d.log_clutter;
    for (const Post& post : posts) {
      if (count == std::size(terms)) break;
      const double gx = cx - post.x_cm;
      const double gy = cy - post.y_cm;
      if (gx * gx + gy * gy > 30.0 * 30.0) continue;
      const double dx = post.x_cm - x;
      const double dy = post.y_cm - y;
      const double px = cosine * dx + sine * dy;
      const double py = cosine * dy - sine * dx;
      const double r = post.radius_cm;
      double along = 0.0, beside = 0.0, passes = 0.0;
      for (std::uint32_t k = 0; k < d.count; ++k) {
        const LidarBeam& b = beams[d.first + k];
        const double wx = px - b.ox, wy = py - b.oy;
        const double t = wx * b.ux + wy * b.uy;
        const double a = std::abs(wx * b.uy - wy * b.ux);
        if (a <= r) {
          const double e = b.range - (t - std::sqrt(r * r - a * a));
          along += e * e;
        } else {
          const double e = b.range - t;
          along += e * e;
          beside += (a - r) * (a - r);
        }
      }
      for (std::uint32_t k = 0; k < d.passing; ++k) {
        const LidarBeam& b = beams[d.pass + k];
        const double wx = px - b.ox, wy = py - b.oy;
        const double a = std::abs(wx * b.uy - wy * b.ux);
        const double inside = wx * b.ux + wy * b.uy > 0.0 ? std::max(r - a, 0.0) : 0.0;
        passes += std::min(inside * inside * d.lateral_inverse_variance, d.pass_cap);
      }
      const double term =
          d.log_hit -
          0.5 * ((along * d.range_inverse_variance + beside * d.lateral_inverse_variance) + passes);
      if (term > terms[top]) top = count;
      terms[count++] = term;
    }
    // Every share, however small; a NaN share is left out as the model leaves it.
    double sum = 1.0;
    for (std::size_t k = 0; k < count; ++k) {
      const double share = terms[k] - terms[top];
      if (k != top && !std::isnan(share)) sum += std::exp(share);
    }
    score += terms[top];
    product *= sum;
    if (product > 1e280) {
      score += std::log(product);
      product = 1.0;
    }
  }
  return product == 1.0 ? score : score + std::log(product);
}

struct Layout {
  const char* name;
  std::vector<Post> posts;
  std::uint32_t most_beams;  // per detection
  double sigma_cm;
  double clutter_offset;  // added to the clutter's log: near the posts' terms, or far below
};

// Posts far apart (one in a detection's gate at most), posts crowded within each other's gates,
// more than fit a detection's sixteen terms, more than a gate's word holds, and the clutter's
// log near the posts' terms or far below them.
std::vector<Layout> layouts() {
  const std::vector<Post> apart{{-6.0, 6.0, 4.0}, {-6.0, 194.0, 4.0}, {306.0, 100.0, 4.0}};
  std::vector<Post> crowded, many, most;
  for (int k = 0; k < 5; ++k) crowded.push_back({100.0 + 6.0 * k, 100.0 - 4.0 * k, 4.0});
  for (int k = 0; k < 20; ++k) many.push_back({100.0 + 2.0 * k, 100.0 + (k % 3), 3.0});
  for (int k = 0; k < 70; ++k) most.push_back({60.0 + 3.0 * k, 40.0 + 5.0 * (k % 7), 4.0});
  return {{"apart", apart, 3, 1.5, 0.0},
          {"apart, many beams", apart, 24, 1.0, 0.0},
          {"apart, clutter near", apart, 3, 1.0, 12.0},
          {"crowded", crowded, 6, 2.0, 0.0},
          {"crowded, clutter far below", crowded, 6, 2.0, -80.0},
          {"many posts", many, 5, 3.0, 0.0},
          {"more posts than a word", most, 4, 2.0, 0.0},
          {"sharp", apart, 12, 0.05, 0.0}};
}

// A robot at the origin's view of each post, and of a few places near none: returns whose
// beams cross the post's width (the outer ones missing it by a little) with noisy ranges,
// then the beams just beside it and one pointing away.
void observe(const Layout& layout, std::mt19937_64& rng, std::vector<Detection>& detections,
             std::vector<LidarBeam>& beams) {
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  for (std::size_t j = 0; j < layout.posts.size() + 2; ++j) {
    const Post& post = layout.posts[j % layout.posts.size()];
    const double off = j >= layout.posts.size() ? 60.0 : 0.0;
    const double cx = post.x_cm + off + unit(rng), cy = post.y_cm + unit(rng);
    const double range = std::hypot(cx, cy);
    const double bearing = std::atan2(cy, cx);
    const double half = 1.3 * post.radius_cm / range;
    Detection d{};
    d.x_cm = cx;
    d.y_cm = cy;
    d.first = static_cast<std::uint32_t>(beams.size());
    d.count = 1 + static_cast<std::uint32_t>(rng() % layout.most_beams);
    const auto beam = [&](double angle, double measured) {
      beams.push_back(
          {0.3 * unit(rng), 0.3 * unit(rng), std::cos(angle), std::sin(angle), measured});
    };
    for (std::uint32_t k = 0; k < d.count; ++k) {
      const double share = d.count == 1 ? 0.0 : 2.0 * k / (d.count - 1) - 1.0;
      beam(bearing + half * share, range - post.radius_cm + 2.0 * unit(rng));
    }
    d.pass = static_cast<std::uint32_t>(beams.size());
    beam(bearing - 1.6 * half, 0.0);
    beam(bearing + 1.6 * half, 0.0);
    beam(bearing + 3.0, 0.0);
    d.passing = 3;
    const double width = 0.003 * range;
    const double m = static_cast<double>(d.count);
    d.range_inverse_variance = 1.0 / (layout.sigma_cm * layout.sigma_cm);
    d.lateral_inverse_variance = 1.0 / (width * width);
    d.pass_cap = -2.0 * std::log(0.1);
    d.log_hit = std::log(0.3) - m * (std::log(layout.sigma_cm) + 0.91893853320467274);
    d.log_clutter = std::log(0.1) - m * std::log(1200.0) + layout.clutter_offset;
    detections.push_back(d);
  }
}

::testing::AssertionResult sameBits(double actual, double expected) {
  if (std::bit_cast<std::uint64_t>(actual) == std::bit_cast<std::uint64_t>(expected)) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << std::hexfloat << actual << " instead of " << expected;
}

TEST(BeaconReturnsBits, BlocksAndShortcutsGiveThePlainSumsBits) {
  std::mt19937_64 rng(20270102);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  for (const Layout& layout : layouts()) {
    SCOPED_TRACE(layout.name);
    std::vector<Detection> detections;
    std::vector<LidarBeam> beams;
    observe(layout, rng, detections, beams);
    const BeaconReturnsScorer scorer(detections, beams, layout.posts);
    // Particles within a few centimetres of the origin, every eighth far enough that its gates
    // differ from its block's, in blocks of every size up to nine.
    std::vector<Pose> poses(96);
    for (std::size_t i = 0; i < poses.size(); ++i) {
      const double reach = i % 8 == 7 ? 40.0 : 4.0;
      poses[i] = Pose{{static_cast<float>(0.01 * reach * unit(rng)),
                       static_cast<float>(0.01 * reach * unit(rng))},
                      static_cast<float>(0.03 * unit(rng))};
    }
    for (std::size_t size = 1, from = 0; from + size <= poses.size();
         from += size, size = size % 9 + 1) {
      std::vector<SensedPose> at;
      std::vector<double> scores, expected;
      for (std::size_t i = from; i < from + size; ++i) {
        const double heading = static_cast<double>(poses[i].heading);
        at.push_back({poses[i], std::sin(heading), std::cos(heading)});
        scores.push_back(-3.25 * static_cast<double>(i));
        expected.push_back(scores.back() +
                           plainLogLikelihood(detections, beams, layout.posts,
                                              static_cast<double>(poses[i].position.x * 100.0f),
                                              static_cast<double>(poses[i].position.y * 100.0f),
                                              at.back().sine, at.back().cosine));
      }
      scorer.addToBlock(scores.data(), at.data(), size);
      for (std::size_t j = 0; j < size; ++j) {
        EXPECT_TRUE(sameBits(scores[j], expected[j])) << "block of " << size << ", particle " << j;
      }
    }
  }
}

TEST(BeaconReturnsBits, TiesAndValuesThatAreNotFinite) {
  // One post and one detection: the clutter's log set to tie the post's term, lie just beside
  // it, far below, or be infinite or NaN, and a beam's range NaN.
  const std::vector<Post> posts{{100.0, 0.0, 4.0}};
  const std::vector<LidarBeam> clean{{0.0, 0.0, 1.0, 0.0, 95.5},
                                     {0.0, 0.0, std::cos(0.05), std::sin(0.05), 96.0},
                                     {0.0, 0.0, std::cos(0.06), std::sin(0.06), 0.0}};
  Detection d{100.0, 0.0, 0, 2, 2, 1, 0.25, 1.0 / 0.09, 4.6, -6.0, 0.0};
  const double post = plainLogLikelihood(std::span(&d, 1), clean, posts, 0.0, 0.0, 0.0, 1.0);
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (const double range : {95.5, nan}) {
    std::vector<LidarBeam> beams = clean;
    beams[0].range = range;
    for (const double clutter : {post, std::nextafter(post, 0.0), std::nextafter(post, -inf),
                                 post - 36.0, post - 41.0, -inf, inf, nan}) {
      SCOPED_TRACE(::testing::Message() << "range " << range << ", clutter " << clutter);
      d.log_clutter = clutter;
      const BeaconReturnsScorer scorer(std::span(&d, 1), beams, posts);
      const double expected =
          plainLogLikelihood(std::span(&d, 1), beams, posts, 0.0, 0.0, 0.0, 1.0);
      // All eight at the origin, and with the last one far enough that its gate holds no post.
      for (const bool apart : {false, true}) {
        std::vector<Pose> poses(8);
        if (apart) poses.back().position.y = 0.5f;
        std::vector<SensedPose> at;
        for (const Pose& p : poses) at.push_back({p, 0.0, 1.0});
        std::vector<double> scores(8, 0.0);
        scorer.addToBlock(scores.data(), at.data(), at.size());
        for (std::size_t j = 0; j < at.size(); ++j) {
          const double wanted =
              j + 1 < at.size() || !apart
                  ? expected
                  : plainLogLikelihood(std::span(&d, 1), beams, posts, 0.0, 50.0, 0.0, 1.0);
          if (std::isnan(wanted)) {
            EXPECT_TRUE(std::isnan(scores[j])) << scores[j];
          } else {
            EXPECT_TRUE(sameBits(scores[j], wanted)) << "particle " << j;
          }
        }
      }
      EXPECT_TRUE(std::isnan(expected) ||
                  sameBits(scorer.logLikelihood(0.0, 0.0, 0.0, 1.0), expected));
    }
  }
}

}  // namespace
}  // namespace libdrom::localization
