#pragma once
// The adaptive cloud size: at each resampling the cloud is sized by KLD sampling, enough
// particles for the bins the resampled cloud occupies, between a floor and a ceiling (and a
// collision grows it to the ceiling). Off in the group's own defaults, on in recommended().

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "libdrom/localization/config_fields.hpp"
#include "libdrom/localization/records.hpp"

namespace libdrom::localization {

/// How the adaptive cloud is sized.
struct AdaptiveCountOptions {
  /// 1: size the cloud by KLD sampling at each resampling; 0: the configuration's count.
  bool adaptive_count = false;
  /// Bin size on x and y, cm.
  double kld_bin_cm = 2.0;
  /// Bin size on the heading, degrees.
  double kld_bin_deg = 5.0;
  /// The divergence allowed between the sample and the true distribution.
  double kld_error = 0.05;
  /// Probability that the divergence stays within kld_error.
  double kld_quantile = 0.99;
  /// Floor of the cloud's size.
  std::int32_t min_particles = 64;
  /// Ceiling of the cloud's size, and its size after a collision.
  std::int32_t max_particles = 1024;

  bool operator==(const AdaptiveCountOptions&) const = default;

  /// Sized by KLD sampling: few particles while the cloud is tight, many after a collision.
  static constexpr AdaptiveCountOptions recommended() {
    AdaptiveCountOptions o;
    o.adaptive_count = true;
    o.kld_bin_cm = 2.0;
    o.kld_bin_deg = 5.0;
    o.kld_error = 0.025;
    o.kld_quantile = 0.99;
    o.min_particles = 64;
    o.max_particles = 2048;
    return o;
  }

  /// Calls visit(info, field) for each field in order, with how files and tools describe it.
  template <class Self, class Visit>
  static constexpr void forEachField(Self& self, Visit&& visit) {
    visit(ConfigFieldInfo{"adaptive_count", "", true, 0, 1,
                          "1: each resampling sizes the cloud by KLD sampling (enough particles "
                          "for the bins the cloud occupies), between min_particles and "
                          "max_particles, and a collision grows it to max_particles. 0: the "
                          "configuration's particle_count throughout."},
          self.adaptive_count);
    visit(ConfigFieldInfo{"kld_bin_cm", "cm", false, 0.01, 1000.0,
                          "Bin size on x and y for counting the cloud's occupied bins; decrease "
                          "for more particles in a spread cloud."},
          self.kld_bin_cm);
    visit(ConfigFieldInfo{"kld_bin_deg", "deg", false, 0.01, 360.0,
                          "Bin size on the heading; decrease for more particles when the heading "
                          "is uncertain."},
          self.kld_bin_deg);
    visit(ConfigFieldInfo{"kld_error", "", false, 0.001, 1.0,
                          "The KL divergence allowed between the sampled and the true "
                          "distribution; decrease for more particles."},
          self.kld_error);
    visit(ConfigFieldInfo{"kld_quantile", "", false, 0.5, 0.999999,
                          "Probability that the divergence stays within kld_error (the normal "
                          "quantile is derived from it); increase for more particles."},
          self.kld_quantile);
    visit(ConfigFieldInfo{"min_particles", "", true, 1, 1'000'000,
                          "Floor of the adaptive cloud; increase when a converged cloud loses "
                          "track."},
          self.min_particles);
    visit(ConfigFieldInfo{"max_particles", "", true, 1, 1'000'000,
                          "Ceiling of the adaptive cloud, and its size after a collision; at "
                          "least min_particles. Bounds the worst tick cost."},
          self.max_particles);
  }
};

/// The standard normal distribution's quantile: x with Phi(x) = p, for p in (0, 1) (Wichura's
/// AS 241, relative error about 1e-16). Built from + - * / sqrt and log only, so it gives the
/// same bits wherever those do. Throws std::invalid_argument outside (0, 1).
double inverseNormalCdf(double p);

/// KLD sampling's particle count for a cloud occupying `bins` bins: enough that, with
/// probability `quantile`, the divergence between the sample and the true distribution stays
/// below `error` (Fox's bound, the Wilson-Hilferty form; no cube root is taken). One bin needs
/// one particle.
std::size_t kldParticleCount(std::size_t bins, double error, double quantile);

/// The adaptive count of a filter.
class AdaptiveCount {
 public:
  explicit AdaptiveCount(const AdaptiveCountOptions& options) : options_(options) {}

  bool enabled() const { return options_.adaptive_count; }
  /// The cloud's size after a collision.
  std::size_t ceiling() const { return static_cast<std::size_t>(options_.max_particles); }
  /// The size a resampled cloud should have: kldParticleCount of the bins it occupies, within
  /// the floor and the ceiling.
  std::size_t target(std::span<const Particle> resampled);

 private:
  AdaptiveCountOptions options_;
  std::vector<std::uint64_t> bins_;  // reused so that counting does not allocate
};

}  // namespace libdrom::localization
