#include "libdrom/localization/random.hpp"

#include <algorithm>
#include <stdexcept>

// Integer twists and exactly rounded double arithmetic give the same bits on every instruction
// set, so x86 builds may pick wider vectors at run time (fused multiply-adds stay off). The
// tests compile this file once more with LIBDROM_NO_VECTOR_CLONES to compare both paths.
// ThreadSanitizer cannot run the resolver that picks a clone: it runs before its runtime is up.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && \
    !defined(LIBDROM_NO_VECTOR_CLONES) && !defined(__SANITIZE_THREAD__)
#define LIBDROM_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define LIBDROM_VECTOR_CLONES
#endif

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

inline std::uint32_t temper(std::uint32_t y) {
  y ^= y >> 11;
  y ^= (y << 7) & 0x9d2c5680u;
  y ^= (y << 15) & 0xefc60000u;
  return y ^ (y >> 18);
}

}  // namespace

Mt19937::Mt19937(std::uint32_t seed) {
  state_[0] = seed;
  for (std::size_t i = 1; i < kN; ++i) {
    state_[i] =
        1812433253u * (state_[i - 1] ^ (state_[i - 1] >> 30)) + static_cast<std::uint32_t>(i);
  }
}

LIBDROM_VECTOR_CLONES void Mt19937::refill() {
  std::uint32_t* mt = state_.data();
  for (std::size_t i = 0; i < kN - kM; ++i) mt[i] = twist(mt[i], mt[i + 1], mt[i + kM]);
  for (std::size_t i = kN - kM; i < kN - 1; ++i) mt[i] = twist(mt[i], mt[i + 1], mt[i + kM - kN]);
  mt[kN - 1] = twist(mt[kN - 1], mt[0], mt[kM - 1]);

  for (std::size_t i = 0; i < kN; ++i) output_[i] = temper(mt[i]);
  index_ = 0;
}

Mt19937 Mt19937::restore(const std::array<std::uint32_t, kStateSize>& state, std::size_t position) {
  if (position > kN) {
    throw std::invalid_argument("Mt19937::restore: position past the end of the state");
  }
  Mt19937 rng;
  rng.state_ = state;
  rng.index_ = position;
  if (position < kN) {
    for (std::size_t i = 0; i < kN; ++i) rng.output_[i] = temper(state[i]);
  }
  return rng;
}

void Mt19937::fill(std::uint32_t* out, std::size_t count) {
  while (count > 0) {
    if (index_ == kStateSize) refill();
    const std::size_t n = std::min(count, kStateSize - index_);
    std::copy_n(output_.data() + index_, n, out);
    index_ += n;
    out += n;
    count -= n;
  }
}

LIBDROM_VECTOR_CLONES void drawPolarPairs(Mt19937& rng, double* out, double* scratch,
                                          std::size_t count) {
  double* r2s = scratch;
  double* logs = scratch + count;
  constexpr std::size_t kChunk = 256;
  std::array<std::uint32_t, 4 * kChunk> words;
  std::array<double, kChunk> xs, ys, rs;
  std::size_t accepted = 0;
  // Every candidate takes four words, accepted or not, so drawing no more candidates than
  // pairs are still missing never takes a word that the one-at-a-time loop would leave.
  while (accepted < count) {
    const std::size_t candidates = std::min(count - accepted, kChunk);
    rng.fill(words.data(), 4 * candidates);
    for (std::size_t c = 0; c < candidates; ++c) {
      const double x = 2.0 * canonicalFromWords(words[4 * c], words[4 * c + 1]) - 1.0;
      const double y = 2.0 * canonicalFromWords(words[4 * c + 2], words[4 * c + 3]) - 1.0;
      xs[c] = x;
      ys[c] = y;
      rs[c] = x * x + y * y;
    }
    // Compacting without a branch: rejections are too frequent to predict.
    for (std::size_t c = 0; c < candidates; ++c) {
      out[2 * accepted] = ys[c];
      out[2 * accepted + 1] = xs[c];
      r2s[accepted] = rs[c];
      accepted += static_cast<std::size_t>(!(rs[c] > 1.0 || rs[c] == 0.0));
    }
  }
  for (std::size_t k = 0; k < count; ++k) logs[k] = std::log(r2s[k]);
  for (std::size_t k = 0; k < count; ++k) {
    const double m = std::sqrt(-2.0 * logs[k] / r2s[k]);
    out[2 * k] *= m;
    out[2 * k + 1] *= m;
  }
}

}  // namespace libdrom::localization
