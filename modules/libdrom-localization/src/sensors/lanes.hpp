#pragma once
// Two lanes of doubles for the beacon models' side-by-side scoring: each operation is the scalar
// one lane by lane, rounded alike, so a pair of particles keeps the bits each would get alone.

#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#elif defined(__aarch64__)
#include <arm_neon.h>
#endif

namespace libdrom::localization::detail::lanes {

using Pair = double __attribute__((vector_size(16)));
using PairBits = std::int64_t __attribute__((vector_size(16)));

inline double sqrtOf(double v) {
  return std::sqrt(v);
}
inline Pair sqrtOf(Pair v) {
#if defined(__SSE2__)
  return reinterpret_cast<Pair>(_mm_sqrt_pd(reinterpret_cast<__m128d>(v)));
#elif defined(__aarch64__)
  return reinterpret_cast<Pair>(vsqrtq_f64(reinterpret_cast<float64x2_t>(v)));
#else
  return Pair{std::sqrt(v[0]), std::sqrt(v[1])};
#endif
}
inline double absOf(double v) {
  return std::abs(v);
}
inline Pair absOf(Pair v) {
  return reinterpret_cast<Pair>(reinterpret_cast<PairBits>(v) &
                                std::numeric_limits<std::int64_t>::max());
}
// when ? v : +0, and when ? +0 : v, lane by lane (when: a comparison of pairs).
inline double keep(bool when, double v) {
  return when ? v : 0.0;
}
template <class Mask>
inline Pair keep(Mask when, Pair v) {
  return reinterpret_cast<Pair>(reinterpret_cast<PairBits>(when) & reinterpret_cast<PairBits>(v));
}
inline double drop(bool when, double v) {
  return when ? 0.0 : v;
}
template <class Mask>
inline Pair drop(Mask when, Pair v) {
  return reinterpret_cast<Pair>(~reinterpret_cast<PairBits>(when) & reinterpret_cast<PairBits>(v));
}
// when ? a : b, lane by lane.
template <class Mask>
inline Pair pick(Mask when, Pair a, Pair b) {
  return reinterpret_cast<Pair>(reinterpret_cast<PairBits>(keep(when, a)) |
                                reinterpret_cast<PairBits>(drop(when, b)));
}
// std::min(v, cap) and std::max(v, 0.0) lane by lane, NaNs and zeros' signs alike.
inline double minOf(double v, double cap) {
  return std::min(v, cap);
}
inline Pair minOf(Pair v, Pair cap) {
#if defined(__SSE2__)
  return reinterpret_cast<Pair>(
      _mm_min_pd(reinterpret_cast<__m128d>(cap), reinterpret_cast<__m128d>(v)));
#else
  const PairBits m = reinterpret_cast<PairBits>(cap < v);
  return reinterpret_cast<Pair>((m & reinterpret_cast<PairBits>(cap)) |
                                (~m & reinterpret_cast<PairBits>(v)));
#endif
}
inline double maxOfZero(double v) {
  return std::max(v, 0.0);
}
inline Pair maxOfZero(Pair v) {
#if defined(__SSE2__)
  return reinterpret_cast<Pair>(_mm_max_pd(_mm_setzero_pd(), reinterpret_cast<__m128d>(v)));
#else
  return drop(v < 0.0, v);
#endif
}
template <class V>
V splat(double v) {
  if constexpr (std::is_same_v<V, double>) {
    return v;
  } else {
    return V{v, v};
  }
}

}  // namespace libdrom::localization::detail::lanes
