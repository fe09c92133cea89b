// The low lidar's wall likelihood. Per particle the cost is one rotation, one bilinear lookup
// and one table interpolation per scored return, so the mixture's exp and log are taken once
// per scan, on the table's entries, and never per return.

#include "libdrom/localization/sensors/lidar_walls.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <type_traits>

#if defined(__x86_64__) && defined(__GNUC__)
#define LIBDROM_LIDAR_WALLS_AVX2 1
#include <immintrin.h>
#else
#define LIBDROM_LIDAR_WALLS_AVX2 0
#endif

#include "../exact_sincos.hpp"
#include "deskew.hpp"
#include "lidar_walls_paths.hpp"

namespace libdrom::localization {
namespace {

constexpr double kSqrtTwoPi = 2.5066282746310002;
// Table entries per sigma: the log's linear interpolation then errs by at most
// (1 / 16)^2 / 8 on the Gaussian's exponent, far below the returns' own noise.
constexpr double kEntriesPerSigma = 16.0;
constexpr std::size_t kMaxTableEntries = 1 << 16;
// Returns are placed and looked up this many at a time, in buffers on the stack.
constexpr std::size_t kChunk = 64;

}  // namespace

void validateLidarWallOptions(const LidarWallOptions& options) {
  LidarWallOptions::forEachField(options, [](const ConfigFieldInfo& info, const auto& field) {
    const double value = static_cast<double>(field);
    if (!(value >= info.low && value <= info.high)) {
      throw std::invalid_argument(fmt::format("LidarWallOptions {} must be within [{}, {}], not {}",
                                              info.name, info.low, info.high, value));
    }
  });
}

LidarWallLikelihood::LidarWallLikelihood(const LidarScan& scan, const RevolutionMotion& motion,
                                         const map::DistanceField* field,
                                         const LidarWallOptions& options)
    : field_(field) {
  validateLidarScan(scan);
  detail::validateRevolutionMotion(motion);
  validateLidarWallOptions(options);
  if (field == nullptr || options.lidar_wall_stride == 0) return;

  // Every stride-th return, with the angles whose sines the de-skew needs, in one batch.
  const detail::Deskewer deskew(scan, motion);
  std::vector<std::size_t> chosen;
  std::size_t returns = 0;
  for (std::size_t k = 0; k < scan.size(); ++k) {
    if (!scan.hasReturn(k)) continue;
    if (returns++ % options.lidar_wall_stride == 0) chosen.push_back(k);
  }
  const std::size_t n = chosen.size();
  std::vector<float> angles(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    angles[2 * i] = static_cast<float>(wrapAngle(scan.angle(chosen[i])));
    angles[2 * i + 1] = static_cast<float>(scan.sweepFraction(chosen[i]) * deskew.turn());
  }
  std::vector<double> sines(2 * n);
  std::vector<double> cosines(2 * n);
  detail::sinCosExact(angles.data(), angles.size(), sines.data(), cosines.data());
  reservePoints(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t k = chosen[i];
    const detail::FramePoint p =
        deskew.toRobot(deskew.place(scan.ranges_cm[k], scan.sweepFraction(k), sines[2 * i],
                                    cosines[2 * i], sines[2 * i + 1], cosines[2 * i + 1]));
    x_[i] = p.x;
    y_[i] = p.y;
  }
  buildTable(options);
}

LidarWallLikelihood::LidarWallLikelihood(const LidarScan& scan,
                                         std::span<const ScanPoint> robotPoints,
                                         const map::DistanceField* field,
                                         const LidarWallOptions& options)
    : field_(field) {
  validateLidarScan(scan);
  validateLidarWallOptions(options);
  if (robotPoints.size() != scan.size()) {
    throw std::invalid_argument(
        fmt::format("LidarWallLikelihood: {} de-skewed points for a scan of {}", robotPoints.size(),
                    scan.size()));
  }
  if (field == nullptr || options.lidar_wall_stride == 0) return;
  std::vector<std::size_t> chosen;
  std::size_t returns = 0;
  for (std::size_t k = 0; k < scan.size(); ++k) {
    const ScanPoint& p = robotPoints[k];
    if (!scan.hasReturn(k) || !std::isfinite(p.x_cm) || !std::isfinite(p.y_cm)) continue;
    if (returns++ % options.lidar_wall_stride == 0) chosen.push_back(k);
  }
  reservePoints(chosen.size());
  for (std::size_t i = 0; i < chosen.size(); ++i) {
    x_[i] = robotPoints[chosen[i]].x_cm;
    y_[i] = robotPoints[chosen[i]].y_cm;
  }
  buildTable(options);
}

void LidarWallLikelihood::reservePoints(std::size_t count) {
  count_ = count;
  x_.assign((count + 3) / 4 * 4, 0.0);
  y_.assign(x_.size(), 0.0);
}

void LidarWallLikelihood::buildTable(const LidarWallOptions& options) {
  const double sigma = options.lidar_wall_sigma_cm;
  const double reach = options.lidar_wall_max_distance_cm;
  const double clutter = options.lidar_wall_clutter_share;
  const double hit = (1.0 - clutter) / (sigma * kSqrtTwoPi);
  const double floor = clutter / reach;
  const auto entries = std::min<std::size_t>(
      kMaxTableEntries, static_cast<std::size_t>(std::ceil(reach / sigma * kEntriesPerSigma)));
  const double step = reach / static_cast<double>(entries);
  inv_step_ = 1.0 / step;
  const double logHit = std::log(hit);
  log_table_.resize(entries + 2);
  for (std::size_t k = 0; k <= entries; ++k) {
    const double e = static_cast<double>(k) * step / sigma;
    const double exponent = -0.5 * (e * e);
    // Without clutter the log is the Gaussian's own, where exp would underflow to log(0).
    log_table_[k] = floor > 0.0 ? std::log(hit * std::exp(exponent) + floor) : logHit + exponent;
  }
  log_table_[entries + 1] = log_table_[entries];
}

double LidarWallLikelihood::logLikelihoodAt(double distance_cm) const {
  const double t = distance_cm * inv_step_;
  const std::size_t last = log_table_.size() - 2;
  // Past the table, beyond the grid (+inf) and NaN all count as the largest distance.
  if (!(t < static_cast<double>(last))) return log_table_[last];
  const auto k = static_cast<std::size_t>(t);
  const double share = t - static_cast<double>(k);
  return log_table_[k] + share * (log_table_[k + 1] - log_table_[k]);
}

namespace {

struct Grid {
  const float* values;
  double x0, y0, inv_resolution, last_x, last_y;
  std::int32_t columns, last_i, last_j;
};

struct LogTable {
  const double* log;
  double inv_step, last;
};

// One chunk's returns on their way through the lookups. The work runs in passes, arithmetic
// apart from loads: the loads of a whole chunk are then independent of each other and overlap,
// where one return at a time would wait on each of its own.
struct Stage {
  double fx[kChunk], fy[kChunk], inside[kChunk], share[kChunk];
  std::int32_t node[kChunk], entry[kChunk];
  float v00[kChunk], v10[kChunk], v01[kChunk], v11[kChunk];
  double t0[kChunk], t1[kChunk];
};

// Where each return lands in the grid: its cell, the fractions across it, and whether it lies
// on the grid at all (off it, cell 0 stands in and the largest distance is taken later).
void placeScalar(const Grid& g, double x, double y, double sine, double cosine, const double* px,
                 const double* py, std::size_t begin, std::size_t end, Stage& st) {
  for (std::size_t i = begin; i < end; ++i) {
    const double tx = x + (cosine * px[i] - sine * py[i]);
    const double ty = y + (sine * px[i] + cosine * py[i]);
    const double gx = (tx - g.x0) * g.inv_resolution;
    const double gy = (ty - g.y0) * g.inv_resolution;
    const bool inside = (gx >= 0.0) & (gy >= 0.0) & (gx <= g.last_x) & (gy <= g.last_y);
    const double cx = inside ? gx : 0.0;
    const double cy = inside ? gy : 0.0;
    const std::int32_t ci = std::min(static_cast<std::int32_t>(cx), g.last_i);
    const std::int32_t cj = std::min(static_cast<std::int32_t>(cy), g.last_j);
    st.fx[i] = cx - static_cast<double>(ci);
    st.fy[i] = cy - static_cast<double>(cj);
    st.inside[i] = inside ? 1.0 : 0.0;
    st.node[i] = cj * g.columns + ci;
  }
}

void loadNodes(const Grid& g, std::size_t count, Stage& st) {
  const float* v = g.values;
  const std::int32_t c = g.columns;
  for (std::size_t i = 0; i < count; ++i) {
    const std::int32_t k = st.node[i];
    st.v00[i] = v[k];
    st.v10[i] = v[k + 1];
    st.v01[i] = v[k + c];
    st.v11[i] = v[k + c + 1];
  }
}

// The distance between the four nodes, bilinearly, and where it falls in the log table (the
// table's last entry is repeated once past it, so the largest distance needs no branch).
void interpolateScalar(const LogTable& t, std::size_t begin, std::size_t end, Stage& st) {
  for (std::size_t i = begin; i < end; ++i) {
    const double v00 = st.v00[i];
    const double v10 = st.v10[i];
    const double v01 = st.v01[i];
    const double v11 = st.v11[i];
    const double low = v00 + st.fx[i] * (v10 - v00);
    const double high = v01 + st.fx[i] * (v11 - v01);
    const double d = low + st.fy[i] * (high - low);
    const double scaled = d * t.inv_step;
    const double at = std::min(st.inside[i] != 0.0 ? scaled : t.last, t.last);
    const auto k = static_cast<std::int32_t>(at);
    st.share[i] = at - static_cast<double>(k);
    st.entry[i] = k;
  }
}

void loadEntries(const LogTable& t, std::size_t count, Stage& st) {
  for (std::size_t i = 0; i < count; ++i) {
    st.t0[i] = t.log[st.entry[i]];
    st.t1[i] = t.log[st.entry[i] + 1];
  }
}

// Return i's log likelihood into sums[i % 4], in order.
void sumScalar(std::size_t begin, std::size_t end, const Stage& st, double* sums) {
  for (std::size_t i = begin; i < end; ++i) {
    sums[i % 4] += st.t0[i] + st.share[i] * (st.t1[i] - st.t0[i]);
  }
}

void chunkScalar(const Grid& g, const LogTable& t, double x, double y, double sine, double cosine,
                 const double* px, const double* py, std::size_t count, Stage& st, double* sums) {
  placeScalar(g, x, y, sine, cosine, px, py, 0, count, st);
  loadNodes(g, count, st);
  interpolateScalar(t, 0, count, st);
  loadEntries(t, count, st);
  sumScalar(0, count, st, sums);
}

#if LIBDROM_LIDAR_WALLS_AVX2
// The arithmetic passes four returns at a time. Every lane takes the scalar passes' operations
// in their order (truncating conversions, no fused multiply-add), so both give the same bits;
// the loads stay scalar, which beats the gather instructions on the CPUs we run on.
__attribute__((target("avx2"))) void chunkAvx2(const Grid& g, const LogTable& t, double x, double y,
                                               double sine, double cosine, const double* px,
                                               const double* py, std::size_t count, Stage& st,
                                               double* sums) {
  // The returns are padded with zeros to a multiple of 4, which a chunk of kChunk holds; the
  // padding's lanes are left out of the sum.
  const std::size_t whole = (count + 3) / 4 * 4;
  const __m256d zero = _mm256_setzero_pd();
  {
    const __m256d vx = _mm256_set1_pd(x);
    const __m256d vy = _mm256_set1_pd(y);
    const __m256d vs = _mm256_set1_pd(sine);
    const __m256d vc = _mm256_set1_pd(cosine);
    const __m256d x0 = _mm256_set1_pd(g.x0);
    const __m256d y0 = _mm256_set1_pd(g.y0);
    const __m256d inv = _mm256_set1_pd(g.inv_resolution);
    const __m256d lastX = _mm256_set1_pd(g.last_x);
    const __m256d lastY = _mm256_set1_pd(g.last_y);
    const __m256d one = _mm256_set1_pd(1.0);
    const __m128i lastI = _mm_set1_epi32(g.last_i);
    const __m128i lastJ = _mm_set1_epi32(g.last_j);
    const __m128i columns = _mm_set1_epi32(g.columns);
    for (std::size_t i = 0; i < whole; i += 4) {
      const __m256d ax = _mm256_loadu_pd(px + i);
      const __m256d ay = _mm256_loadu_pd(py + i);
      const __m256d tx =
          _mm256_add_pd(vx, _mm256_sub_pd(_mm256_mul_pd(vc, ax), _mm256_mul_pd(vs, ay)));
      const __m256d ty =
          _mm256_add_pd(vy, _mm256_add_pd(_mm256_mul_pd(vs, ax), _mm256_mul_pd(vc, ay)));
      const __m256d gx = _mm256_mul_pd(_mm256_sub_pd(tx, x0), inv);
      const __m256d gy = _mm256_mul_pd(_mm256_sub_pd(ty, y0), inv);
      const __m256d inside = _mm256_and_pd(
          _mm256_and_pd(_mm256_cmp_pd(gx, zero, _CMP_GE_OQ), _mm256_cmp_pd(gy, zero, _CMP_GE_OQ)),
          _mm256_and_pd(_mm256_cmp_pd(gx, lastX, _CMP_LE_OQ),
                        _mm256_cmp_pd(gy, lastY, _CMP_LE_OQ)));
      const __m256d cx = _mm256_and_pd(gx, inside);
      const __m256d cy = _mm256_and_pd(gy, inside);
      const __m128i ci = _mm_min_epi32(_mm256_cvttpd_epi32(cx), lastI);
      const __m128i cj = _mm_min_epi32(_mm256_cvttpd_epi32(cy), lastJ);
      _mm256_storeu_pd(st.fx + i, _mm256_sub_pd(cx, _mm256_cvtepi32_pd(ci)));
      _mm256_storeu_pd(st.fy + i, _mm256_sub_pd(cy, _mm256_cvtepi32_pd(cj)));
      _mm256_storeu_pd(st.inside + i, _mm256_and_pd(one, inside));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(st.node + i),
                       _mm_add_epi32(_mm_mullo_epi32(cj, columns), ci));
    }
  }
  loadNodes(g, whole, st);
  {
    const __m256d invStep = _mm256_set1_pd(t.inv_step);
    const __m256d last = _mm256_set1_pd(t.last);
    for (std::size_t i = 0; i < whole; i += 4) {
      const __m256d v00 = _mm256_cvtps_pd(_mm_loadu_ps(st.v00 + i));
      const __m256d v10 = _mm256_cvtps_pd(_mm_loadu_ps(st.v10 + i));
      const __m256d v01 = _mm256_cvtps_pd(_mm_loadu_ps(st.v01 + i));
      const __m256d v11 = _mm256_cvtps_pd(_mm_loadu_ps(st.v11 + i));
      const __m256d fx = _mm256_loadu_pd(st.fx + i);
      const __m256d fy = _mm256_loadu_pd(st.fy + i);
      const __m256d low = _mm256_add_pd(v00, _mm256_mul_pd(fx, _mm256_sub_pd(v10, v00)));
      const __m256d high = _mm256_add_pd(v01, _mm256_mul_pd(fx, _mm256_sub_pd(v11, v01)));
      const __m256d d = _mm256_add_pd(low, _mm256_mul_pd(fy, _mm256_sub_pd(high, low)));
      const __m256d scaled = _mm256_mul_pd(d, invStep);
      const __m256d inside = _mm256_cmp_pd(_mm256_loadu_pd(st.inside + i), zero, _CMP_NEQ_OQ);
      // min(a, b) takes b when they are equal, std::min a: the same value, as neither is NaN.
      const __m256d at = _mm256_min_pd(_mm256_blendv_pd(last, scaled, inside), last);
      const __m128i k = _mm256_cvttpd_epi32(at);
      _mm256_storeu_pd(st.share + i, _mm256_sub_pd(at, _mm256_cvtepi32_pd(k)));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(st.entry + i), k);
    }
  }
  loadEntries(t, whole, st);
  // Lane j of the running sum holds sums[j]: return i still lands in sums[i % 4], in order.
  __m256d acc = _mm256_loadu_pd(sums);
  const __m256d lane = _mm256_set_pd(3.0, 2.0, 1.0, 0.0);
  for (std::size_t i = 0; i < whole; i += 4) {
    const __m256d t0 = _mm256_loadu_pd(st.t0 + i);
    const __m256d t1 = _mm256_loadu_pd(st.t1 + i);
    const __m256d share = _mm256_loadu_pd(st.share + i);
    const __m256d sum =
        _mm256_add_pd(acc, _mm256_add_pd(t0, _mm256_mul_pd(share, _mm256_sub_pd(t1, t0))));
    const __m256d real =
        _mm256_cmp_pd(lane, _mm256_set1_pd(static_cast<double>(count - i)), _CMP_LT_OQ);
    acc = _mm256_blendv_pd(acc, sum, real);
  }
  _mm256_storeu_pd(sums, acc);
}

bool useAvx2 = __builtin_cpu_supports("avx2");
#endif

}  // namespace

void detail::useLidarWallVectors(bool on) {
#if LIBDROM_LIDAR_WALLS_AVX2
  useAvx2 = on && __builtin_cpu_supports("avx2");
#else
  static_cast<void>(on);
#endif
}

double LidarWallLikelihood::logLikelihood(double x_cm, double y_cm, double sine,
                                          double cosine) const {
  if (!active()) return 0.0;
  const map::DistanceField& f = *field_;
  const Grid grid{f.values().data(),
                  f.x0(),
                  f.y0(),
                  f.inverseResolution(),
                  static_cast<double>(f.columns() - 1),
                  static_cast<double>(f.rows() - 1),
                  static_cast<std::int32_t>(f.columns()),
                  static_cast<std::int32_t>(f.columns() - 2),
                  static_cast<std::int32_t>(f.rows() - 2)};
  const LogTable table{log_table_.data(), inv_step_, static_cast<double>(log_table_.size() - 2)};
  // Four running sums, return i into sum i % 4 (chunks hold a multiple of 4), joined in one
  // order: the same bits every time, without one long chain of dependent additions.
  double sums[4] = {0.0, 0.0, 0.0, 0.0};
  Stage stage;
  const std::size_t n = count_;
  for (std::size_t start = 0; start < n; start += kChunk) {
    const std::size_t count = std::min(kChunk, n - start);
    const double* px = x_.data() + start;
    const double* py = y_.data() + start;
#if LIBDROM_LIDAR_WALLS_AVX2
    if (useAvx2) {
      chunkAvx2(grid, table, x_cm, y_cm, sine, cosine, px, py, count, stage, sums);
      continue;
    }
#endif
    chunkScalar(grid, table, x_cm, y_cm, sine, cosine, px, py, count, stage, sums);
  }
  return (sums[0] + sums[1]) + (sums[2] + sums[3]);
}

void scoreLidarWalls(const LidarScan& scan, const RevolutionMotion& motion,
                     const map::DistanceField& field, std::span<const Particle> particles,
                     std::span<double> logWeightsOut, const LidarWallOptions& options) {
  if (particles.size() != logWeightsOut.size()) {
    throw std::invalid_argument(fmt::format("scoreLidarWalls: {} particles but {} log weights",
                                            particles.size(), logWeightsOut.size()));
  }
  const LidarWallLikelihood model(scan, motion, &field, options);
  if (!model.active()) return;
  const std::size_t n = particles.size();
  std::vector<float> headings(n);
  for (std::size_t i = 0; i < n; ++i) headings[i] = particles[i].pose.heading;
  std::vector<double> sines(n);
  std::vector<double> cosines(n);
  detail::sinCosExact(headings.data(), n, sines.data(), cosines.data());
  for (std::size_t i = 0; i < n; ++i) {
    logWeightsOut[i] = model.addTo(logWeightsOut[i], {particles[i].pose, sines[i], cosines[i]});
  }
}

}  // namespace libdrom::localization
