#include "libdrom/localization/random.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "exact_log.hpp"
#include "random_paths.hpp"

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
// The loops LIBDROM_SCALAR_DRAWS selects stay one word at a time.
#if defined(__GNUC__) && !defined(__clang__)
#define LIBDROM_NO_VECTORISE __attribute__((optimize("no-tree-vectorize")))
#else
#define LIBDROM_NO_VECTORISE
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

[[gnu::always_inline]] inline void twistAndTemper(std::uint32_t* __restrict mt,
                                                  std::uint32_t* __restrict out) {
  for (std::size_t i = 0; i < kN - kM; ++i) mt[i] = twist(mt[i], mt[i + 1], mt[i + kM]);
  for (std::size_t i = kN - kM; i < kN - 1; ++i) mt[i] = twist(mt[i], mt[i + 1], mt[i + kM - kN]);
  mt[kN - 1] = twist(mt[kN - 1], mt[0], mt[kM - 1]);
  for (std::size_t i = 0; i < kN; ++i) out[i] = temper(mt[i]);
}

LIBDROM_VECTOR_CLONES void twistAndTemperVector(std::uint32_t* mt, std::uint32_t* out) {
  twistAndTemper(mt, out);
}

LIBDROM_NO_VECTORISE void twistAndTemperScalar(std::uint32_t* mt, std::uint32_t* out) {
  twistAndTemper(mt, out);
}

bool rejected(double r2) {
  return r2 > 1.0 || r2 == 0.0;
}

// Two packed words (the first in the low half) as the canonical uniform canonicalFromWords
// makes of them. The words' conversions go through the exponent bits, which vectorises where
// an unsigned conversion has no vector instruction; both are exact.
inline double canonicalFromPacked(std::uint64_t words) {
  constexpr std::uint64_t kTwo52Bits = 0x4330000000000000u;
  const double low = std::bit_cast<double>(kTwo52Bits | (words & 0xffffffffu)) - 0x1p52;
  const double high = std::bit_cast<double>(kTwo52Bits | (words >> 32)) - 0x1p52;
  // At most 1, which only a sum rounded up to 2^64 reaches; the cap below 1 is then one step
  // down in the bits, taken without a comparison the vectoriser would not turn into a select.
  const std::uint64_t u = std::bit_cast<std::uint64_t>((low + high * 4294967296.0) * 0x1p-64);
  return std::bit_cast<double>(u - ((u + 0x0010000000000000u) >> 62));
}
static_assert(std::endian::native == std::endian::little,
              "canonicalFromPacked reads words in pairs");

// The generator's block holds 156 whole candidates of four words.
constexpr std::size_t kBlock = kN / 4;

// Candidates c < count from words 4c .. 4c + 3, read in place at any alignment, and whether
// each is kept (1) or rejected (0).
LIBDROM_VECTOR_CLONES void formCandidates(const std::uint32_t* __restrict words, std::size_t count,
                                          double* __restrict xs, double* __restrict ys,
                                          double* __restrict r2s, std::uint64_t* __restrict kept) {
  for (std::size_t c = 0; c < count; ++c) {
    std::uint64_t first, second;
    std::memcpy(&first, words + 4 * c, sizeof first);
    std::memcpy(&second, words + 4 * c + 2, sizeof second);
    const double x = 2.0 * canonicalFromPacked(first) - 1.0;
    const double y = 2.0 * canonicalFromPacked(second) - 1.0;
    const double r2 = x * x + y * y;
    xs[c] = x;
    ys[c] = y;
    r2s[c] = r2;
    kept[c] = static_cast<std::uint64_t>((r2 <= 1.0) & (r2 != 0.0));
  }
}

LIBDROM_VECTOR_CLONES void scalePairs(double* __restrict out, const double* __restrict r2s,
                                      const double* __restrict logs, std::size_t count) {
  for (std::size_t k = 0; k < count; ++k) {
    const double m = std::sqrt(-2.0 * logs[k] / r2s[k]);
    out[2 * k] *= m;
    out[2 * k + 1] *= m;
  }
}

}  // namespace

namespace detail {

bool scalarDrawsForced() {
  static const bool forced = [] {
    const char* value = std::getenv("LIBDROM_SCALAR_DRAWS");
    return value != nullptr && *value != '\0' && std::strcmp(value, "0") != 0;
  }();
  return forced;
}

struct GeneratorAccess {
  static const std::uint32_t* words(const Mt19937& rng) { return rng.output_.data(); }
  static std::size_t& position(Mt19937& rng) { return rng.index_; }
  static void refill(Mt19937& rng) { rng.refill(); }
};

}  // namespace detail

Mt19937::Mt19937(std::uint32_t seed) {
  state_[0] = seed;
  for (std::size_t i = 1; i < kN; ++i) {
    state_[i] =
        1812433253u * (state_[i - 1] ^ (state_[i - 1] >> 30)) + static_cast<std::uint32_t>(i);
  }
}

void Mt19937::refill() {
  if (detail::scalarDrawsForced()) {
    twistAndTemperScalar(state_.data(), output_.data());
  } else {
    twistAndTemperVector(state_.data(), output_.data());
  }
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

namespace detail {

void drawPolarPairsBlocked(Mt19937& rng, double* out, double* scratch, std::size_t count) {
  double* r2s = scratch;
  double* logs = scratch + count;
  alignas(64) double xs[kBlock], ys[kBlock], rs[kBlock];
  alignas(64) std::uint64_t kept[kBlock];
  std::size_t& position = GeneratorAccess::position(rng);
  std::size_t accepted = 0;
  while (accepted < count) {
    if (position == kN) GeneratorAccess::refill(rng);
    const std::size_t whole = (kN - position) / 4;
    if (whole == 0) {
      // The next candidate's words straddle a refill.
      const double x = 2.0 * rng.canonical() - 1.0;
      const double y = 2.0 * rng.canonical() - 1.0;
      out[2 * accepted] = y;
      out[2 * accepted + 1] = x;
      r2s[accepted] = x * x + y * y;
      accepted += static_cast<std::size_t>(!rejected(r2s[accepted]));
      continue;
    }
    // Candidates are formed from the words in place, a few more than the missing pairs are
    // likely to need; only those up to the last pair taken are read from the generator, so it
    // stops exactly where the one-at-a-time loop would.
    const std::size_t missing = count - accepted;
    const std::size_t formed = std::min(whole, missing + missing / 3 + 8);
    formCandidates(GeneratorAccess::words(rng) + position, formed, xs, ys, rs, kept);
    std::size_t c = 0;
    // Compacting without a branch, as rejections are too frequent to predict, and with the
    // decisions made beforehand, so that the count's chain is one addition per candidate.
    while (c < formed) {
      out[2 * accepted] = ys[c];
      out[2 * accepted + 1] = xs[c];
      r2s[accepted] = rs[c];
      accepted += kept[c];
      ++c;
      if (accepted == count) break;
    }
    position += 4 * c;
  }
  logExact(r2s, count, logs);
  scalePairs(out, r2s, logs, count);
}

LIBDROM_NO_VECTORISE void drawPolarPairsScalar(Mt19937& rng, double* out, std::size_t count) {
  for (std::size_t k = 0; k < count; ++k) {
    double x, y, r2;
    do {
      x = 2.0 * rng.canonical() - 1.0;
      y = 2.0 * rng.canonical() - 1.0;
      r2 = x * x + y * y;
    } while (rejected(r2));
    const double m = std::sqrt(-2.0 * std::log(r2) / r2);
    out[2 * k] = y * m;
    out[2 * k + 1] = x * m;
  }
}

}  // namespace detail

void drawPolarPairs(Mt19937& rng, double* out, double* scratch, std::size_t count) {
  if (detail::scalarDrawsForced()) {
    detail::drawPolarPairsScalar(rng, out, count);
  } else {
    detail::drawPolarPairsBlocked(rng, out, scratch, count);
  }
}

}  // namespace libdrom::localization
