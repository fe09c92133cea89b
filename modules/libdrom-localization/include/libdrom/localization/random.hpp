#pragma once
// The filter's random source. Written for speed, it produces exactly the values of
// std::mt19937 (standard seeding), std::generate_canonical<double, 53> over it, and the GNU
// std::normal_distribution<double> (Marsaglia polar method, keeping x*m as the spare), so seeded
// runs stay bit-identical with the standard-library formulation.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace libdrom::localization {

namespace detail {
struct GeneratorAccess;
}

/// The canonical uniform of two consecutive words a, b: (a + b * 2^32) * 2^-64, capped just
/// below 1 (min() does what the comparison does, without a branch).
inline double canonicalFromWords(std::uint32_t a, std::uint32_t b) {
  const double u = (static_cast<double>(a) + static_cast<double>(b) * 4294967296.0) * 0x1p-64;
  return std::min(u, 0x1.fffffffffffffp-1);
}

class Mt19937 {
 public:
  static constexpr std::size_t kStateSize = 624;

  explicit Mt19937(std::uint32_t seed = 5489u);

  std::uint32_t operator()() {
    if (index_ == kStateSize) refill();
    return output_[index_++];
  }

  double canonical() {
    const std::uint32_t a = (*this)();
    return canonicalFromWords(a, (*this)());
  }

  /// The next `count` words, as that many calls would return them.
  void fill(std::uint32_t* out, std::size_t count);

  void discard(std::size_t count) {
    while (count-- > 0) (*this)();
  }

  /// The twisted state and the read position in it: enough to save a generator and restore it.
  const std::array<std::uint32_t, kStateSize>& state() const { return state_; }
  std::size_t position() const { return index_; }
  /// Throws std::invalid_argument for a position past the end of the state.
  static Mt19937 restore(const std::array<std::uint32_t, kStateSize>& state, std::size_t position);

  /// The outputs follow from the state wherever they are still to be read.
  friend bool operator==(const Mt19937& a, const Mt19937& b) {
    return a.index_ == b.index_ && a.state_ == b.state_;
  }

 private:
  /// The polar pairs read the tempered words in place.
  friend struct detail::GeneratorAccess;

  /// Twists the whole state, then tempers it into output_ in one pass each, which the compiler
  /// can vectorise; the words come out in the standard order.
  void refill();

  std::array<std::uint32_t, kStateSize> state_{};
  std::array<std::uint32_t, kStateSize> output_{};
  std::size_t index_ = kStateSize;
};

/// Normal draws with mean 0 and a fixed deviation; one cached spare per object.
class Gaussian {
 public:
  explicit Gaussian(double sigma) : sigma_(sigma) {}

  double operator()(Mt19937& rng) {
    double value;
    if (hasSpare_) {
      hasSpare_ = false;
      value = spare_;
    } else {
      double x, y, r2;
      do {
        x = 2.0 * rng.canonical() - 1.0;
        y = 2.0 * rng.canonical() - 1.0;
        r2 = x * x + y * y;
      } while (r2 > 1.0 || r2 == 0.0);
      const double m = std::sqrt(-2.0 * std::log(r2) / r2);
      spare_ = x * m;
      hasSpare_ = true;
      value = y * m;
    }
    return value * sigma_ + 0.0;  // + mean, which turns -0.0 into +0.0 like the library does
  }

 private:
  double sigma_;
  double spare_ = 0.0;
  bool hasSpare_ = false;
};

/// The next `count` accepted polar pairs, unscaled: out[2k] is what a fresh draw returns (y*m)
/// and out[2k + 1] the spare it keeps (x*m). Handing pair k to axis k % 3 reproduces three
/// Gaussian objects drawn in turn from one generator, each starting without a spare, and leaves
/// the generator where they leave it. Candidates are formed a generator block at a time and their
/// logarithms, divisions and square roots many side by side, with the same bits as one pair at a
/// time. `scratch` holds 2*count. With the environment variable LIBDROM_SCALAR_DRAWS set (to
/// anything but 0) when the process starts, every draw and refill takes the one-at-a-time loops
/// instead: the same bits, for checking that.
void drawPolarPairs(Mt19937& rng, double* out, double* scratch, std::size_t count);

}  // namespace libdrom::localization
