/*
 * Checks the spherical-harmonic fit of HRTF filters against a measured KEMAR database. An impulse
 * is encoded at a direction and binauralized with the fitted filters, and the rendered ears are
 * compared with the measured pair at that direction by interaural time and level differences.
 * Further tests cover left/right mirror symmetry, bounded level at unmeasured low elevations,
 * independence from the signal's normalisation, the fit cache, and the limits on fit order. The
 * database is loaded once per process. Tests that render copy it first, because rendering stores
 * the fitted filters and their normalisation on the record. Tests needing the file skip when it is
 * absent.
 */
#include "core/qiro/codec/hrtf_fit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <filesystem>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/qiro/codec/binauralizer.h"
#include "core/qiro/codec/convolution.h"
#include "core/qiro/codec/encoders.h"

namespace qiro::codec {
namespace {

constexpr double kPi = std::numbers::pi;
constexpr const char* kKemarPath = "/usr/share/libmysofa/default.sofa";
// The rate handed to the loader, and the rate the time-difference search assumes for both measured
// and rendered ears.
constexpr int kRate = 48000;

double degrees(double radians) { return radians * 180.0 / kPi; }

// The free KEMAR set, read once for the whole program; null when the system lacks it.
std::shared_ptr<const HRTFData> kemar() {
  // A function-local static, initialised once even under concurrent first calls. Both outcomes are
  // remembered, so a missing file is checked only once.
  static const std::shared_ptr<const HRTFData> db = []() -> std::shared_ptr<const HRTFData> {
    if (!std::filesystem::exists(kKemarPath)) return nullptr;
    return std::make_shared<const HRTFData>(load_hrtf_database(kKemarPath, kRate));
  }();
  return db;
}

// GTEST_SKIP returns from the enclosing function, so the macro must be used directly in a test
// body.
#define SKIP_WITHOUT_KEMAR() \
  if (!kemar()) GTEST_SKIP() << kKemarPath << " is missing (Debian's libmysofa1 ships it); skipped"

struct Ears {
  std::vector<double> left;
  std::vector<double> right;
};

// Finds the nearest measurement by great-circle angle, using position[0] as azimuth and
// position[1] as elevation. The start value of 10 exceeds pi, so the first entry always becomes
// the candidate. The test fails unless the match lies within 1e-4 rad.
const HRTFEntry& measured_entry(const HRTFData& db, double azimuth, double elevation) {
  const HRTFEntry* best = nullptr;
  double best_angle = 10.0;
  for (const auto& entry : db.hrtf_dict) {
    const double cosine = std::sin(elevation) * std::sin(entry.position[1]) +
                          std::cos(elevation) * std::cos(entry.position[1]) * std::cos(azimuth - entry.position[0]);
    // The clamp keeps acos defined when rounding pushes the cosine slightly past +-1.
    const double angle = std::acos(std::clamp(cosine, -1.0, 1.0));
    if (angle < best_angle) {
      best_angle = angle;
      best = &entry;
    }
  }
  EXPECT_LT(best_angle, 1e-4) << "no measurement at " << degrees(azimuth) << ", " << degrees(elevation);
  return *best;
}

// An impulse from (azimuth, elevation), encoded at `order` and rendered with the database's fitted filters.
Ears render_impulse(const std::shared_ptr<HRTFData>& db, double azimuth, double elevation, int order,
                    AmbisonicNormalization normalization = AmbisonicNormalization::SN3D) {
  // A 2048-sample unit impulse at radius 1, with no distance gain requested.
  std::vector<double> impulse(2048, 0.0);
  impulse[0] = 1.0;
  const AmbisonicSignal signal =
      encode_mono_source(std::span<const double>(impulse), {azimuth, elevation, 1.0}, order, normalization);
  const StereoSignal out = binauralize_ambisonics(signal, db, false, HRTFInterpolationMethod::SPHERICAL, normalization);
  Ears ears;
  ears.left.assign(out.row(0).data(), out.row(0).data() + out.cols());
  ears.right.assign(out.row(1).data(), out.row(1).data() + out.cols());
  return ears;
}

// Interaural time difference in seconds (positive: the left ear hears later),
// from the cross-spectrum below 1.5 kHz, the lag searched within +-1 ms.
double interaural_time_difference(const std::vector<double>& left, const std::vector<double>& right, int rate) {
  // The smallest power of two at least twice the longer input: 2048 samples gives 4096.
  std::size_t size = 1;
  while (size < 2 * std::max(left.size(), right.size())) size <<= 1;
  const auto l = real_spectrum(left, size);
  const auto r = real_spectrum(right, size);
  std::vector<std::complex<double>> cross;
  std::vector<double> omega;
  // DC is skipped. At 48 kHz and size 4096, bins are 11.71875 Hz apart and bin 128 is exactly 1500
  // Hz, so bins 1 to 127 are kept.
  for (std::size_t k = 1; k < l.size(); ++k) {
    const double frequency = static_cast<double>(k) * rate / static_cast<double>(size);
    if (frequency >= 1500.0) break;
    cross.push_back(l[k] * std::conj(r[k]));
    omega.push_back(2 * kPi * frequency);
  }
  double best_lag = 0.0;
  double best = -1e300;
  // A brute-force search over 2001 lags in 1 us steps. Each value is the real part of the
  // band-limited cross-spectrum rotated by the lag, i.e. the low-passed cross-correlation. The
  // strict > keeps the earliest lag on ties.
  for (int step = -1000; step <= 1000; ++step) {
    const double lag = step * 1e-6;
    double value = 0.0;
    for (std::size_t k = 0; k < cross.size(); ++k) value += (cross[k] * std::polar(1.0, omega[k] * lag)).real();
    if (value > best) {
      best = value;
      best_lag = lag;
    }
  }
  return best_lag;
}

double energy(const std::vector<double>& x) {
  double sum = 0.0;
  for (double v : x) sum += v * v;
  return sum;
}

// Broadband interaural level difference, dB (positive: left louder).
double interaural_level_difference(const std::vector<double>& left, const std::vector<double>& right) {
  // The ratio of total ear energies, expressed in dB.
  return 10.0 * std::log10(energy(left) / energy(right));
}

struct Direction {
  double azimuth_degrees;
  double elevation_degrees;
};

// 24 directions: 8 azimuths 45 degrees apart at elevations 0, +40 and -40. Each must exist in the
// database, or measured_entry fails.
std::vector<Direction> test_directions() {
  std::vector<Direction> out;
  for (double elevation : {0.0, 40.0, -40.0})
    for (int k = 0; k < 8; ++k) out.push_back({45.0 * k, elevation});
  return out;
}

class MeasuredFitAccuracy : public ::testing::TestWithParam<int> {};

TEST_P(MeasuredFitAccuracy, InterauralTimeAndLevelFollowTheMeasuredHead) {
  SKIP_WITHOUT_KEMAR();
  const int order = GetParam();
  // A private copy, so filters fitted during rendering are not stored on the shared record.
  const auto db = std::make_shared<HRTFData>(*kemar());
  std::vector<double> ild_errors;
  double worst_itd = 0.0;
  for (const auto& d : test_directions()) {
    const double azimuth = d.azimuth_degrees * kPi / 180.0;
    const double elevation = d.elevation_degrees * kPi / 180.0;
    const HRTFEntry& measured = measured_entry(*db, azimuth, elevation);
    const Ears rendered = render_impulse(db, azimuth, elevation, order);
    const double itd_measured = interaural_time_difference(measured.left, measured.right, kRate);
    const double itd_rendered = interaural_time_difference(rendered.left, rendered.right, kRate);
    const double ild_measured = interaural_level_difference(measured.left, measured.right);
    const double ild_rendered = interaural_level_difference(rendered.left, rendered.right);
    const double itd_error = std::abs(itd_rendered - itd_measured);
    const double ild_error = std::abs(ild_rendered - ild_measured);
    SCOPED_TRACE(fmt::format(
        "azimuth {}, elevation {}: ITD {:+.3f} ms (measured {:+.3f}), ILD {:+.2f} dB (measured {:+.2f})",
        d.azimuth_degrees, d.elevation_degrees, itd_rendered * 1e3, itd_measured * 1e3, ild_rendered, ild_measured));
    // Each direction must match within 0.1 ms of ITD and 2 dB of ILD.
    EXPECT_LE(itd_error, 1e-4);
    EXPECT_LE(ild_error, 2.0);
    worst_itd = std::max(worst_itd, itd_error);
    ild_errors.push_back(ild_error);
  }
  std::sort(ild_errors.begin(), ild_errors.end());
  // With 24 errors, the median is the mean of sorted indices 11 and 12. Order 3 may reach 1 dB,
  // order 7 only 0.5 dB.
  const double median = (ild_errors[ild_errors.size() / 2 - 1] + ild_errors[ild_errors.size() / 2]) / 2;
  EXPECT_LE(median, order <= 3 ? 1.0 : 0.5);
  std::cout << fmt::format("order {}: worst ITD error {:.3f} ms, ILD error median {:.2f} dB, worst {:.2f} dB\n", order,
                           worst_itd * 1e3, median, ild_errors.back());
}

INSTANTIATE_TEST_SUITE_P(Kemar, MeasuredFitAccuracy, ::testing::Values(3, 7),
                         [](const ::testing::TestParamInfo<int>& info) { return fmt::format("Order{}", info.param); });

TEST(MeasuredFit, MirroredDirectionsGiveMirroredEars) {
  SKIP_WITHOUT_KEMAR();
  const auto db = std::make_shared<HRTFData>(*kemar());
  for (int order : {3, 7}) {
    for (const auto& d : test_directions()) {
      SCOPED_TRACE(fmt::format("order {}, azimuth {}, elevation {}", order, d.azimuth_degrees, d.elevation_degrees));
      const double azimuth = d.azimuth_degrees * kPi / 180.0;
      const double elevation = d.elevation_degrees * kPi / 180.0;
      const Ears ears = render_impulse(db, azimuth, elevation, order);
      // Azimuth a and 2pi - a should swap the ears. At 0 and 180 degrees the direction maps to
      // itself, so left must equal right there. The tolerance is relative to the original render's
      // peak.
      const Ears mirrored = render_impulse(db, 2 * kPi - azimuth, elevation, order);
      double peak = 0.0;
      double difference = 0.0;
      for (std::size_t i = 0; i < ears.left.size(); ++i) {
        peak = std::max({peak, std::abs(ears.left[i]), std::abs(ears.right[i])});
        difference = std::max(
            {difference, std::abs(ears.left[i] - mirrored.right[i]), std::abs(ears.right[i] - mirrored.left[i])});
      }
      EXPECT_LE(difference, 1e-6 * peak);
    }
  }
}

TEST(MeasuredFit, UnmeasuredDirectionsStayWithinTheMeasuredLevels) {
  SKIP_WITHOUT_KEMAR();
  // Nothing was measured below -40 deg: the fit must not blow up there.
  const auto db = std::make_shared<HRTFData>(*kemar());
  // The reference is the loudest ear energy over 8 azimuths at -40 degrees, taken per order. Lower
  // elevations may reach twice that, about +3.01 dB.
  for (int order : {1, 3, 7}) {
    double loudest_measured = 0.0;
    for (double azimuth = 0.0; azimuth < 2 * kPi; azimuth += kPi / 4) {
      const Ears ears = render_impulse(db, azimuth, -40.0 * kPi / 180.0, order);
      loudest_measured = std::max({loudest_measured, energy(ears.left), energy(ears.right)});
    }
    for (double elevation_degrees : {-60.0, -75.0, -90.0}) {
      for (double azimuth = 0.0; azimuth < 2 * kPi; azimuth += kPi / 4) {
        SCOPED_TRACE(fmt::format("order {}, azimuth {}, elevation {}", order, degrees(azimuth), elevation_degrees));
        const Ears ears = render_impulse(db, azimuth, elevation_degrees * kPi / 180.0, order);
        EXPECT_LE(std::max(energy(ears.left), energy(ears.right)), 2.0 * loudest_measured);  // +3 dB
      }
    }
  }
}

TEST(MeasuredFit, RenderedEarsDoNotDependOnTheSignalsNormalisation) {
  SKIP_WITHOUT_KEMAR();
  const auto db = std::make_shared<HRTFData>(*kemar());
  // The same direction rendered in SN3D, N3D and FuMa must give ears within 1e-9. The record's
  // sh_normalization follows the last signal rendered.
  const Ears sn3d = render_impulse(db, 1.0, 0.3, 3, AmbisonicNormalization::SN3D);
  for (auto normalization : {AmbisonicNormalization::N3D, AmbisonicNormalization::FUMA}) {
    SCOPED_TRACE(normalization_name(normalization));
    const Ears other = render_impulse(db, 1.0, 0.3, 3, normalization);
    EXPECT_EQ(db->sh_normalization, normalization);
    for (std::size_t i = 0; i < sn3d.left.size(); ++i) {
      ASSERT_NEAR(other.left[i], sn3d.left[i], 1e-9) << "sample " << i;
      ASSERT_NEAR(other.right[i], sn3d.right[i], 1e-9) << "sample " << i;
    }
  }
  // The filters themselves differ: SN3D's m != 0 channels carry sqrt 2 against N3D's.
  const auto sn3d_filters = cached_sh_hrtfs(*db, 3, AmbisonicNormalization::SN3D);
  const auto n3d_filters = cached_sh_hrtfs(*db, 3, AmbisonicNormalization::N3D);
  // Row 1 of the first fitted matrix differs by sqrt 2 between the normalisations, while row 2 is
  // unchanged.
  EXPECT_NEAR((*n3d_filters)[0].row(1).norm() / (*sn3d_filters)[0].row(1).norm(), std::sqrt(2.0), 1e-12);
  EXPECT_NEAR((*n3d_filters)[0].row(2).norm() / (*sn3d_filters)[0].row(2).norm(), 1.0, 1e-12);
}

TEST(MeasuredFit, FitsAreCachedPerFileRateOrderAndNormalisation) {
  SKIP_WITHOUT_KEMAR();
  const HRTFData& db = *kemar();
  // The cache returns the same shared pointer for an equal key, even for a copy of the record.
  // Another order, normalisation or sample rate gives a different pointer. After
  // clear_sh_hrtf_cache the next call refits into a new pointer.
  const auto first = cached_sh_hrtfs(db, 2, AmbisonicNormalization::SN3D);
  EXPECT_EQ(cached_sh_hrtfs(db, 2, AmbisonicNormalization::SN3D), first);
  EXPECT_EQ(cached_sh_hrtfs(HRTFData(db), 2, AmbisonicNormalization::SN3D), first);  // a copy of the record
  EXPECT_NE(cached_sh_hrtfs(db, 1, AmbisonicNormalization::SN3D), first);
  EXPECT_NE(cached_sh_hrtfs(db, 2, AmbisonicNormalization::N3D), first);
  HRTFData other_rate = db;
  other_rate.sample_rate = 44100;
  EXPECT_NE(cached_sh_hrtfs(other_rate, 2, AmbisonicNormalization::SN3D), first);
  // Order 2 gives (2+1)^2 = 9 rows. Columns keep the measured filter length.
  ASSERT_EQ((*first)[0].rows(), 9);
  EXPECT_EQ((*first)[0].cols(), static_cast<Eigen::Index>(db.hrtf_dict[0].left.size()));  // the measured length
  clear_sh_hrtf_cache();
  EXPECT_NE(cached_sh_hrtfs(db, 2, AmbisonicNormalization::SN3D), first);
}

TEST(MeasuredFit, RenderingFitsForTheSignalsOrderUpToTheDatabases) {
  SKIP_WITHOUT_KEMAR();
  const auto db = std::make_shared<HRTFData>(*kemar());
  // Rendering at order 2 stores a 9-row fit in slot 0. Order 8 then adds a 64-row fit, (7+1)^2, in
  // slot 1 rather than replacing the first.
  EXPECT_EQ(db->max_order, 7);
  render_impulse(db, 0.5, 0.0, 2);
  ASSERT_TRUE(db->sh_hrtfs);
  EXPECT_EQ((*db->sh_hrtfs)[0].rows(), 9);
  // Order 8 renders with the order-7 fit and the truncation warning.
  render_impulse(db, 0.5, 0.0, 8);
  EXPECT_EQ((*db->sh_hrtfs)[1].rows(), 64);
}

TEST(MeasuredFit, OrdersOutsideTheRangeOrTheDirectionsAreRefused) {
  HRTFData four;
  four.sample_rate = 48000;
  // A synthetic database of four horizontal directions, each entry holding a position and two-tap
  // left and right filters.
  for (double azimuth : {0.0, 1.5, 3.0, 4.5}) four.hrtf_dict.push_back({{azimuth, 0.0, 1.0}, {1.0, 0.0}, {0.0, 1.0}});
  // The results fit (n+1)^2 coefficients not exceeding the number of directions (4 gives 1, 1
  // gives 0), capped at 7, as 710 shows. Order 2 is therefore refused for four directions, as are
  // negative orders, orders above 7 and an empty database.
  EXPECT_EQ(max_fit_order(4), 1);
  EXPECT_EQ(max_fit_order(710), 7);
  EXPECT_EQ(max_fit_order(1), 0);
  EXPECT_NO_THROW(fit_sh_hrtfs(four, 1, AmbisonicNormalization::SN3D));
  EXPECT_THROW(fit_sh_hrtfs(four, 2, AmbisonicNormalization::SN3D), std::invalid_argument);
  EXPECT_THROW(fit_sh_hrtfs(four, -1, AmbisonicNormalization::SN3D), std::invalid_argument);
  EXPECT_THROW(fit_sh_hrtfs(four, 8, AmbisonicNormalization::SN3D), std::invalid_argument);
  EXPECT_THROW(fit_sh_hrtfs(HRTFData{}, 0, AmbisonicNormalization::SN3D), std::invalid_argument);
  // The magnitude-fit cutoff is 1500 Hz at order 1 and 2000 Hz at order 7.
  EXPECT_DOUBLE_EQ(magnitude_fit_cutoff(1), 1500.0);
  EXPECT_DOUBLE_EQ(magnitude_fit_cutoff(7), 2000.0);
}

}  // namespace
}  // namespace qiro::codec
