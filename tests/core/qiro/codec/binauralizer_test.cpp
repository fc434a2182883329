/*
 * Exercises the binaural renderer with its synthetic head: the HRTF grid and its interaural taps,
 * the spherical-harmonic filter bank, ambisonic and mono-source rendering, non-finite input and
 * the distance low-pass. shared_database builds a fresh shared HRTFData for each caller, so a test
 * that clears or fills the filters affects no other test. Direction tests encode Gaussian noise
 * with encode_mono_source, render it, and judge the two ears either by their energy ratio or by
 * the lag of their cross-correlation peak. Log output is read through ScopedLogCapture, and the
 * synthetic-database warning test depends on running first in the process.
 */
#include "core/qiro/codec/binauralizer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <numbers>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "core/base/logging.h"
#include "core/qiro/codec/encoders.h"
#include "core/qiro/codec/noise.h"

namespace qiro::codec {
namespace {

constexpr double kPi = std::numbers::pi;
using log::Level;
using log::ScopedLogCapture;

constexpr const char* kSyntheticWarning =
    "Using synthetic HRTF database. For better spatial audio quality, consider using a real SOFA file.";

// Counts exact matches only; a message that merely contains the text is not counted.
int count_messages(const ScopedLogCapture& capture, const std::string& text) {
  int n = 0;
  for (const auto& m : capture.messages()) n += m == text ? 1 : 0;
  return n;
}

// Each call generates a new database, so a caller may change its copy without touching anyone
// else's.
std::shared_ptr<HRTFData> shared_database() { return std::make_shared<HRTFData>(generate_synthetic_hrtf_database()); }

// Must stay the first test of this file: the warning is once per process.
TEST(SyntheticDatabase, WarnsOnlyOnFirstGeneration) {
  // Capture begins before any generation in the process, so the one warning the process emits
  // falls inside it.
  ScopedLogCapture capture;
  generate_synthetic_hrtf_database();
  generate_synthetic_hrtf_database(44100);
  load_hrtf_database("default");
  load_hrtf_database("");
  // Two direct generations and two loads by name together must leave exactly one copy of the
  // warning.
  EXPECT_EQ(count_messages(capture, kSyntheticWarning), 1);
}

TEST(SyntheticDatabase, GridAndInterauralTaps) {
  const HRTFData db = generate_synthetic_hrtf_database();
  // 72 entries are 12 azimuths 30 degrees apart times 6 elevations. Entry index is azimuth step *
  // 6 + elevation step, so index 6 starts the 30-degree column and index 2 is at -18 degrees.
  ASSERT_EQ(db.positions.size(), 72u);
  ASSERT_EQ(db.hrtf_dict.size(), 72u);
  EXPECT_EQ(db.max_order, 3);
  EXPECT_EQ(db.convention, "Synthetic");
  // Azimuth by azimuth, six rising elevations each.
  EXPECT_NEAR(db.positions[2][1], -kPi / 10, 1e-12);
  EXPECT_NEAR(db.positions[6][0], kPi / 6, 1e-12);

  // Each ear's response is a single tap. The near ear gets exp(-0.5 * 32/128) at sample 32. The
  // far ear gets a tap at sample 43, 11 samples later and scaled by 0.8: 0.8 * exp(-0.168) is
  // about 0.6763, as the last check confirms.
  const double near_tap = std::exp(-0.5 * 32 / 128);
  const double far_tap = 0.8 * std::exp(-0.5 * 43 / 128);
  struct Case {
    std::size_t index;  // azimuth step * 6 + elevation step
    std::size_t left_index, right_index;
    double left_value, right_value;
  };
  // Azimuth pi/2 (source at +x) and its mirror 3pi/2, both at elevation 18
  // degrees; ahead and behind (azimuths 0 and pi) reach both ears alike.
  for (const Case& c : {Case{3 * 6 + 3, 43, 32, far_tap, near_tap}, Case{9 * 6 + 3, 32, 43, near_tap, far_tap},
                        Case{0 * 6 + 3, 32, 32, near_tap, near_tap}, Case{6 * 6 + 3, 32, 32, near_tap, near_tap}}) {
    const HRTFEntry& entry = db.hrtf_dict[c.index];
    // Elevation step 3 is +18 degrees (pi/10) in every case.
    EXPECT_NEAR(entry.position[1], kPi / 10, 1e-12);
    ASSERT_EQ(entry.left.size(), 128u);
    // All 128 taps are checked, so every tap except the single expected one must be zero.
    for (std::size_t t = 0; t < 128; ++t) {
      EXPECT_NEAR(entry.left[t], t == c.left_index ? c.left_value : 0.0, 1e-12) << t;
      EXPECT_NEAR(entry.right[t], t == c.right_index ? c.right_value : 0.0, 1e-12) << t;
    }
  }
  EXPECT_NEAR(far_tap, 0.6763, 1e-4);
}

TEST(SyntheticDatabase, ShFiltersRepeatAndFollowTheirShapes) {
  // Two syntheses at order 3 must match exactly, so the noise channels are reproducible from call
  // to call.
  const SHFilterBank a = synthesize_sh_filters(3);
  const SHFilterBank b = synthesize_sh_filters(3);
  EXPECT_EQ(a[0], b[0]);
  EXPECT_EQ(a[1], b[1]);
  // Each ear's bank is 16 channels (order 3) by 256 taps.
  ASSERT_EQ(a[0].rows(), 16);
  ASSERT_EQ(a[0].cols(), 256);
  // Degrees 0 and 1 start after five zeros at both ears.
  for (int ear = 0; ear < 2; ++ear) {
    // Tap 4 is zero on channels 0 to 3, and tap 5 holds the onsets: 1.0 on omni and -0.7 on ACN 3.
    // ACN 2 follows one tap later with 0.3 e^(-1/10).
    for (int c = 0; c < 4; ++c) EXPECT_EQ(a[ear](c, 4), 0.0) << "ear " << ear << " channel " << c;
    EXPECT_DOUBLE_EQ(a[ear](0, 5), 1.0);
    EXPECT_DOUBLE_EQ(a[ear](3, 5), -0.7);
    EXPECT_DOUBLE_EQ(a[ear](2, 6), 0.3 * std::exp(-1.0 / 10));
  }
  // The lateral channel: 1/sqrt(6) at the left ear, its negative at the right.
  EXPECT_DOUBLE_EQ(a[0](1, 6), std::exp(-1.0 / 15) / std::sqrt(6.0));
  // Because ACN 1 is negated at the right ear, that channel's contribution is opposite at the two
  // ears.
  EXPECT_DOUBLE_EQ(a[1](1, 6), -a[0](1, 6));
  // Noise channels start at tap 0; the right ear mirrors the left: equal
  // for m >= 0 (ACN 6: l = 2, m = 0), negated for m < 0 (ACN 4: m = -2).
  EXPECT_NE(a[0](4, 0), 0.0);
  EXPECT_EQ(a[1].row(6), a[0].row(6));
  EXPECT_EQ(a[1].row(4), SHFilterMatrix(-a[0].row(4)));
}

// A noise source at a direction, rendered by the synthetic head at an order:
// the right ear's energy over the left's, in dB.
double right_minus_left_db(double azimuth, double elevation, int order) {
  // 48000 samples of noise from seed 11, so every direction and order renders the same signal.
  std::vector<double> noise(48000);
  NormalNoise draws(11);
  for (double& v : noise) v = draws.next();
  const AmbisonicSignal signal = encode_mono_source(std::span<const double>(noise), {azimuth, elevation, 2.0}, order);
  const StereoSignal ears = binauralize_ambisonics(signal, shared_database(), false);
  // Row 1 is the right ear and row 0 the left, so a positive value means the right ear is louder
  // and equal energies give 0 dB.
  return 10 * std::log10(ears.row(1).squaredNorm() / ears.row(0).squaredNorm());
}

struct HeadCase {
  const char* name;
  double azimuth;
  double elevation;
  // Inclusive bounds on the right-minus-left level in dB.
  double lowest_db;
  double highest_db;
};

class SyntheticHeadDirections : public ::testing::TestWithParam<std::tuple<HeadCase, int>> {};

TEST_P(SyntheticHeadDirections, RightEarOverLeftEarEnergy) {
  const auto& [c, order] = GetParam();
  const double db = right_minus_left_db(c.azimuth, c.elevation, order);
  EXPECT_GE(db, c.lowest_db) << c.name << " at order " << order;
  EXPECT_LE(db, c.highest_db) << c.name << " at order " << order;
}

// Five directions at orders 1 and 3 give ten cases. A source at +pi/2 must be 6 to 40 dB louder on
// the right, and one at -pi/2 just as much louder on the left. Front, back and overhead must stay
// within 1 dB of balance.
INSTANTIATE_TEST_SUITE_P(FrontRightLeftBackAbove, SyntheticHeadDirections,
                         ::testing::Combine(::testing::Values(HeadCase{"Front", 0.0, 0.0, -1.0, 1.0},
                                                              HeadCase{"Right", kPi / 2, 0.0, 6.0, 40.0},
                                                              HeadCase{"Left", -kPi / 2, 0.0, -40.0, -6.0},
                                                              HeadCase{"Back", kPi, 0.0, -1.0, 1.0},
                                                              HeadCase{"Above", 0.0, kPi / 2, -1.0, 1.0}),
                                            ::testing::Values(1, 3)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "AtOrder" +
                                  std::to_string(std::get<1>(info.param));
                         });

// Where the cross-correlation of the ears peaks: how many samples the left
// ear's signal lags the right ear's (the interaural time difference).
int left_lag_behind_right(const StereoSignal& ears) {
  int best_lag = 0;
  double best = -std::numeric_limits<double>::infinity();
  // Tries lags up to 40 samples either way, pairing right-ear sample t with left-ear sample t +
  // lag. A positive best lag means the left ear hears the same waveform later.
  for (int lag = -40; lag <= 40; ++lag) {
    double sum = 0.0;
    for (Eigen::Index t = 0; t < ears.cols(); ++t) {
      const Eigen::Index u = t + lag;
      if (u >= 0 && u < ears.cols()) sum += ears(1, t) * ears(0, u);
    }
    // The strict comparison keeps the smallest lag among equal sums.
    if (sum > best) {
      best = sum;
      best_lag = lag;
    }
  }
  return best_lag;
}

TEST(SyntheticHead, ASourceAheadReachesBothEarsAlikeAndOneOnTheRightReachesTheRightEarFirst) {
  std::vector<double> noise(24000);
  NormalNoise draws(5);
  for (double& v : noise) v = draws.next();
  for (int order : {1, 3}) {
    const auto render = [&](double azimuth) {
      return binauralize_ambisonics(encode_mono_source(std::span<const double>(noise), {azimuth, 0.0, 2.0}, order),
                                    shared_database(), false);
    };
    const StereoSignal ahead = render(0.0);
    // Straight ahead, the two ears must agree to 1e-12 at every sample, not just in energy.
    EXPECT_LT((ahead.row(0) - ahead.row(1)).cwiseAbs().maxCoeff(), 1e-12) << "order " << order;
    // A source at +pi/2 reaches the right ear first, so the left ear lags and the lag is positive.
    // At -pi/2 the sign reverses.
    EXPECT_GT(left_lag_behind_right(render(kPi / 2)), 0) << "order " << order;
    EXPECT_LT(left_lag_behind_right(render(-kPi / 2)), 0) << "order " << order;
  }
}

TEST(BinauralizeAmbisonics, ImpulseOnOmniRendersOmniFiltersAtPeak099) {
  // With an impulse on the omni channel alone, each ear's output is its omni filter row times
  // 0.99. Because that filter peaks at 1.0 on tap 5, the output peaks at 0.99.
  AmbisonicSignal signal = AmbisonicSignal::Zero(4, 300);
  signal(0, 0) = 1.0;
  const auto db = shared_database();
  const StereoSignal out = binauralize_ambisonics(signal, db);
  ASSERT_EQ(out.rows(), 2);
  ASSERT_EQ(out.cols(), 300);
  for (int ear = 0; ear < 2; ++ear)
    for (int t = 0; t < 256; ++t) EXPECT_NEAR(out(ear, t), 0.99 * (*db->sh_hrtfs)[ear](0, t), 1e-12);
  EXPECT_NEAR(out(0, 5), 0.99, 1e-12);
  EXPECT_NEAR(out(1, 5), 0.99, 1e-12);
  // The right ear's tap 4 stays zero, matching the five leading zeros of the filters.
  EXPECT_NEAR(out(1, 4), 0.0, 1e-12);
}

TEST(BinauralizeAmbisonics, FourthOrderIsTruncatedWithWarning) {
  // 25 channels means order 4, one more than the synthetic database's order 3.
  AmbisonicSignal signal = AmbisonicSignal::Random(25, 500);
  const auto db = shared_database();
  ScopedLogCapture capture;
  const StereoSignal out = binauralize_ambisonics(signal, db, false);
  EXPECT_TRUE(capture.contains(Level::Warning,
                               "HRTF database only supports up to order 3, but got signals of order 4. "
                               "Truncating to available order."));
  const AmbisonicSignal first16 = signal.topRows(16);
  const StereoSignal expected = binauralize_ambisonics(first16, db, false);
  // The output must match rendering the first 16 channels directly, so the extra channels are
  // dropped and not folded in.
  EXPECT_TRUE(out.isApprox(expected, 1e-12));
}

TEST(BinauralizeAmbisonics, RecordWithoutFiltersGetsThemAndTextUsesSynthetic) {
  auto db = shared_database();
  // Clearing sh_hrtfs makes the renderer synthesise the filters and store them back in the shared
  // record.
  db->sh_hrtfs.reset();
  AmbisonicSignal signal = AmbisonicSignal::Random(16, 400);
  const StereoSignal from_record = binauralize_ambisonics(signal, db, false);
  ASSERT_TRUE(db->sh_hrtfs.has_value());
  EXPECT_EQ((*db->sh_hrtfs)[0].rows(), 16);
  // Rendering through the name "default" must give the same output as rendering through the
  // record.
  const StereoSignal from_text = binauralize_ambisonics(signal, std::string("default"), false);
  EXPECT_TRUE(from_record.isApprox(from_text, 1e-12));
}

TEST(BinauralizeMonoSource, PicksNearestEntryEarliestOnTiesAndAttenuates) {
  const auto db = shared_database();
  MonoSignal impulse = MonoSignal::Zero(200);
  impulse[0] = 1.0;
  struct Case {
    SphericalCoord position;
    std::size_t entry;  // index in grid order
    double gain;
  };
  // Index 2 is azimuth 0 at -18 degrees. Indices 9*6+3 and 3*6+3 are 270 and 90 degrees at +18.
  // The expected gains are 0.5 at 2 m, and 1.0 at both 1 m and 0 m.
  const Case cases[] = {
      // Straight ahead at 2 m: -18 and +18 degrees tie; -18 comes first.
      {{0.0, 0.0, 2.0}, 2, 0.5},
      // Negative azimuth reduced into [0, 2pi): -pi/2 is the 270 degree column.
      {{-kPi / 2, 0.35, 1.0}, 9 * 6 + 3, 1.0},
      // At the listener the direction alone decides; no attenuation.
      {{kPi / 2, 0.35, 0.0}, 3 * 6 + 3, 1.0},
  };
  for (const Case& c : cases) {
    const StereoSignal out = binauralize_mono_source(impulse, c.position, db);
    ASSERT_EQ(out.cols(), 200);
    const HRTFEntry& entry = db->hrtf_dict[c.entry];
    // The impulse at t = 0 makes the output equal the entry's response times the gain, so only its
    // first 128 samples, the response length, are compared.
    for (int t = 0; t < 128; ++t) {
      EXPECT_NEAR(out(0, t), c.gain * entry.left[t], 1e-12) << c.entry << " t=" << t;
      EXPECT_NEAR(out(1, t), c.gain * entry.right[t], 1e-12) << c.entry << " t=" << t;
    }
  }
}

TEST(BinauralizeMonoSource, EmptyDatabaseIsAnInvalidArgument) {
  auto db = std::make_shared<HRTFData>();
  // A default HRTFData has no entries to choose from, so even a valid signal and position throw.
  EXPECT_THROW(binauralize_mono_source(MonoSignal::Ones(10), {0, 0, 1}, db), std::invalid_argument);
}

// A non-finite sample renders as a 0 would: the rest of the output is the
// clean input's, bit for bit, and each call warns once.
TEST(BinauralNonFiniteInput, RendersAsZeroWithOneWarningPerCall) {
  const auto db = shared_database();
  AmbisonicSignal clean(4, 300);
  for (Eigen::Index c = 0; c < clean.rows(); ++c) {
    for (Eigen::Index t = 0; t < clean.cols(); ++t) clean(c, t) = std::sin(0.1 * static_cast<double>(t * (c + 1)));
  }
  // The clean signal is zero exactly where the poisoned copy holds NaN and infinities. Rendering
  // non-finite samples as 0 must therefore reproduce the clean output exactly.
  clean(0, 40) = clean(2, 41) = clean(3, 299) = 0.0;
  AmbisonicSignal poisoned = clean;
  poisoned(0, 40) = std::numeric_limits<double>::quiet_NaN();
  poisoned(2, 41) = std::numeric_limits<double>::infinity();
  poisoned(3, 299) = -std::numeric_limits<double>::infinity();

  struct Renderer {
    const char* label;
    std::function<StereoSignal(const AmbisonicSignal&)> render;
    const char* warning;
  };
  // The ambisonic path sees all three non-finite samples. The mono path takes only row 0, which
  // holds just the NaN, hence the counts 3 and 1.
  const Renderer renderers[] = {
      {"ambisonic", [&](const AmbisonicSignal& s) { return binauralize_ambisonics(s, db); },
       "Binaural input holds non-finite samples (3); they are rendered as 0"},
      {"mono",
       [&](const AmbisonicSignal& s) {
         return binauralize_mono_source(s.row(0).transpose(), {0.3, 0, 2}, db);
       },
       "Binaural input holds non-finite samples (1); they are rendered as 0"},
  };
  for (const Renderer& r : renderers) {
    const StereoSignal expected = r.render(clean);
    ScopedLogCapture capture;
    // Each of the two poisoned calls must log its own warning; nothing is suppressed after the
    // first.
    for (int call = 0; call < 2; ++call) EXPECT_EQ(r.render(poisoned), expected) << r.label;
    EXPECT_EQ(capture.messages(), std::vector<std::string>(2, r.warning)) << r.label;
    capture.clear();
    r.render(clean);
    // Clean input must log nothing at all.
    EXPECT_TRUE(capture.records().empty()) << r.label;
  }
}

TEST(FrequencyDependentEffects, LowPassCoefficientAndFilter) {
  // The coefficient is 0.9604 at 2 m and bottoms out at 0.01 by 50 m, staying there at 100 m.
  EXPECT_NEAR(distance_lowpass_alpha(2.0), 0.9604, 1e-12);
  EXPECT_DOUBLE_EQ(distance_lowpass_alpha(100.0), 0.01);
  EXPECT_DOUBLE_EQ(distance_lowpass_alpha(50.0), 0.01);

  Eigen::VectorXd step = Eigen::VectorXd::Ones(4);
  step[0] = 0.0;
  // At 1 m the signal comes back unchanged.
  EXPECT_EQ(apply_frequency_dependent_effects(step, {0, 0, 1.0}), step);
  const Eigen::VectorXd filtered = apply_frequency_dependent_effects(step, {0, 0, 2.0});
  EXPECT_DOUBLE_EQ(filtered[0], 0.0);
  // This is one-pole smoothing, y[n] = a x[n] + (1 - a) y[n-1], with a = 0.9604 on the step 0, 1,
  // 1, 1. That gives y1 = 0.9604 and y2 = 0.9604 + 0.0396 * 0.9604.
  EXPECT_NEAR(filtered[1], 0.9604, 1e-12);
  EXPECT_NEAR(filtered[2], 0.9604 + 0.0396 * 0.9604, 1e-12);

  const Eigen::VectorXf single = Eigen::VectorXf::Ones(3);
  // The float overload is exercised too: at 100 m, the third sample of a ones vector comes back as
  // 1.0.
  const Eigen::VectorXf single_out = apply_frequency_dependent_effects(single, {0, 0, 100.0});
  EXPECT_FLOAT_EQ(single_out[2], 1.0f);
  // An empty vector gives an empty result.
  EXPECT_EQ(apply_frequency_dependent_effects(Eigen::VectorXd(), {0, 0, 5.0}).size(), 0);
}

}  // namespace
}  // namespace qiro::codec
