#include "libdrom/localization/random.hpp"

namespace libdrom::localization {
namespace {

constexpr std::size_t kN = Mt19937::kStateSize;
constexpr std::size_t kM = 397;
constexpr std::uint32_t kMatrixA = 0x9908b0dfu;
constexpr std::uint32_t kUpper = 0x80000000u;
constexpr std::uint32_t kLower = 0x7fffffffu;

inline std::uint32_t twist(std::uint32_t current, std::uint32_t next, std::uint32_t far) {
  const std::uint32_t y = (current & kUpper) | (next & kLower);
  return far ^ (y >> 1) ^ ((y & 1u) * kMatrixA);
}

}  // namespace

Mt19937::Mt19937(std::uint32_t seed) {
  state_[0] = seed;
  for (std::size_t i = 1; i < kN; ++i) {
    state_[i] =
        1812433253u * (state_[i - 1] ^ (state_[i - 1] >> 30)) + static_cast<std::uint32_t>(i);
  }
}

void Mt19937::refill() {
  std::uint32_t* mt = state_.data();
  for (std::size_t i = 0; i < kN - kM; ++i) mt[i] = twist(mt[i], mt[i + 1], mt[i + kM]);
  for (std::size_t i = kN - kM; i < kN - 1; ++i) mt[i] = twist(mt[i], mt[i + 1], mt[i + kM - kN]);
  mt[kN - 1] = twist(mt[kN - 1], mt[0], mt[kM - 1]);

  for (std::size_t i = 0; i < kN; ++i) {
    std::uint32_t y = mt[i];
    y ^= y >> 11;
    y ^= (y << 7) & 0x9d2c5680u;
    y ^= (y << 15) & 0xefc60000u;
    y ^= y >> 18;
    output_[i] = y;
  }
  index_ = 0;
}

void drawPolarPairs(Mt19937& rng, double* out, double* scratch, std::size_t count) {
  double* r2s = scratch;
  double* logs = scratch + count;
  for (std::size_t k = 0; k < count; ++k) {
    double x, y, r2;
    do {
      x = 2.0 * rng.canonical() - 1.0;
      y = 2.0 * rng.canonical() - 1.0;
      r2 = x * x + y * y;
    } while (r2 > 1.0 || r2 == 0.0);
    out[2 * k] = y;
    out[2 * k + 1] = x;
    r2s[k] = r2;
  }
  for (std::size_t k = 0; k < count; ++k) logs[k] = std::log(r2s[k]);
  for (std::size_t k = 0; k < count; ++k) {
    const double m = std::sqrt(-2.0 * logs[k] / r2s[k]);
    out[2 * k] *= m;
    out[2 * k + 1] *= m;
  }
}

}  // namespace libdrom::localization
