/*
 * Tests the named loudspeaker layouts and the decoders built for them. Helpers encode a unit SN3D
 * source given in degrees, turn decoder feeds into dB, look up channels by label and sweep a
 * source round the horizon to get its energy range. The tests check that the 240-point t-design
 * integrates Legendre polynomials, that the max-rE weights sit at the right roots, the layouts'
 * labels, masks and azimuths, which loudspeaker a source lands in, a silent LFE row, a zenith
 * source shared by the four heights, AllRAD's flat horizon energy against a projection decoder,
 * and the layouts allrad_decoding_matrix refuses.
 */
#include "core/qiro/codec/speaker_layouts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "core/qiro/codec/allrad.h"
#include "core/qiro/codec/math_utils.h"
#include "core/qiro/codec/processors.h"

namespace qiro::codec {
namespace {

constexpr double kDegree = M_PI / 180.0;

// Bonnet's recurrence k P_k = (2k - 1) x P_{k-1} - (k - 1) P_{k-2}, started from P_0 = 1 and P_1 =
// x; n = 1 skips the loop. For n = 2 and x = 0.5: (3 * 0.5 * 0.5 - 1) / 2 = -0.125.
double legendre(int n, double x) {
  double previous = 1.0, current = x;
  if (n == 0) return previous;
  for (int k = 2; k <= n; ++k) {
    const double next = ((2.0 * k - 1.0) * x * current - (k - 1.0) * previous) / k;
    previous = current;
    current = next;
  }
  return current;
}

// A unit source at (azimuth, elevation) in degrees, as the encoder makes it.
Eigen::VectorXd source(int order, double azimuth, double elevation) {
  // Elevation becomes the polar angle from +y: elevation 90 gives 0 (straight up), elevation 0
  // gives pi/2.
  return compute_all_spherical_harmonics(order, azimuth * kDegree, M_PI / 2 - elevation * kDegree,
                                         AmbisonicNormalization::SN3D);
}

// Feeds in dB, and the channel index of a label.
std::vector<double> feeds_db(const Eigen::MatrixXd& decoder, int order, double azimuth, double elevation) {
  const Eigen::VectorXd feeds = decoder * source(order, azimuth, elevation);
  std::vector<double> db;
  // Adding 1e-300 keeps log10 finite when a feed is exactly zero, such as on the LFE row; the
  // result is about -6000 dB instead of -inf.
  for (Eigen::Index c = 0; c < feeds.size(); ++c) db.push_back(20 * std::log10(std::abs(feeds(c)) + 1e-300));
  return db;
}

std::size_t channel(const SpeakerLayout& layout, std::string_view label) {
  for (std::size_t c = 0; c < layout.channels.size(); ++c)
    if (layout.channels[c].label == label) return c;
  // ADD_FAILURE records the failure but lets the test go on, so channel 0 is returned as a
  // placeholder index.
  ADD_FAILURE() << "no channel " << label;
  return 0;
}

std::size_t loudest(const std::vector<double>& db) {
  // On a tie, max_element returns the first of the equal channels.
  return static_cast<std::size_t>(std::max_element(db.begin(), db.end()) - db.begin());
}

// Largest and smallest summed energy (dB) of a source sweeping the horizon
// in steps of one degree.
std::pair<double, double> horizon_energy_range(const Eigen::MatrixXd& decoder, int order) {
  double lowest = INFINITY, highest = -INFINITY;
  for (int azimuth = 0; azimuth < 360; ++azimuth) {
    // squaredNorm sums the power of all feeds, hence 10 log10 rather than 20.
    const double db = 10 * std::log10((decoder * source(order, azimuth, 0)).squaredNorm());
    lowest = std::min(lowest, db);
    highest = std::max(highest, db);
  }
  return {lowest, highest};
}

TEST(TDesign, IntegratesEveryHarmonicUpToDegree21) {
  const auto& design = t_design_240();
  ASSERT_EQ(design.size(), 240u);
  // Each of the 240 points must lie on the unit sphere.
  for (const Eigen::Vector3d& p : design) EXPECT_NEAR(p.norm(), 1.0, 1e-9);
  // The mean of P_n(u . x) over the points is the sphere's mean (0) for
  // every n from 1 to 21 and any axis u.
  for (const Eigen::Vector3d& axis : {Eigen::Vector3d(0.3, -0.5, 0.8).normalized(), Eigen::Vector3d(0, 1, 0)}) {
    for (int n = 1; n <= 21; ++n) {
      double mean = 0.0;
      // Over the sphere, P_n(u . x) has mean 0 for every n >= 1, so a design exact to degree 21
      // must reproduce that for both the tilted axis and +y.
      for (const Eigen::Vector3d& p : design) mean += legendre(n, axis.dot(p)) / 240.0;
      EXPECT_NEAR(mean, 0.0, 1e-6) << "degree " << n;
    }
  }
}

TEST(MaxReWeights, AreLegendreValuesAtTheLargestRoot) {
  const std::vector<double> first = max_re_weights(1);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_DOUBLE_EQ(first[0], 1.0);
  // At order 1 the weights are P_0(r) = 1 and P_1(r) = r, with r the largest root of P_2, which is
  // 1/sqrt(3).
  EXPECT_NEAR(first[1], 1.0 / std::sqrt(3.0), 1e-12);  // the root of P_2
  const std::vector<double> third = max_re_weights(3);
  EXPECT_NEAR(third[1], 0.8611363115940526, 1e-12);  // the largest root of P_4
  EXPECT_NEAR(legendre(4, third[1]), 0.0, 1e-12);
  // The weights must fall strictly with degree.
  for (std::size_t n = 1; n < third.size(); ++n) EXPECT_LT(third[n], third[n - 1]);
}

TEST(SpeakerLayouts, DirectionsMasksAndChannelOrder) {
  const auto labels = [](const SpeakerLayout& layout) {
    std::string text;
    for (const SpeakerChannel& c : layout.channels) text += std::string(c.label) + " ";
    return text;
  };
  EXPECT_EQ(labels(*find_speaker_layout("stereo")), "FL FR ");
  EXPECT_EQ(labels(*find_speaker_layout("5.1")), "FL FR FC LFE BL BR ");
  EXPECT_EQ(labels(*find_speaker_layout("7.1")), "FL FR FC LFE BL BR SL SR ");
  EXPECT_EQ(labels(*find_speaker_layout("7.1.4")), "FL FR FC LFE BL BR SL SR TFL TFR TBL TBR ");
  EXPECT_EQ(find_speaker_layout("5.1")->channel_mask, 0x3Fu);
  // 0x63F is 0x3F plus 0x600 for SL and SR; the 7.1.4 mask then adds 0x2D000 for the four height
  // channels.
  EXPECT_EQ(find_speaker_layout("7.1")->channel_mask, 0x63Fu);
  EXPECT_EQ(find_speaker_layout("7.1.4")->channel_mask, 0x2D63Fu);
  // A name with no layout gives nullptr rather than an error.
  EXPECT_EQ(find_speaker_layout("7.1.2"), nullptr);
  // Left is negative in the codec's azimuths.
  const SpeakerLayout& surround = *find_speaker_layout("5.1");
  EXPECT_EQ(surround.channels[channel(surround, "FL")].azimuth_degrees, -30.0);
  EXPECT_EQ(surround.channels[channel(surround, "BR")].azimuth_degrees, 110.0);
}

struct Placement {
  const char* name;
  const char* layout;
  double azimuth;
  double elevation;
  std::vector<std::string> loudest;  // the loudest channel is one of these
};
// Lets gtest print a failing case by its name instead of its raw bytes.
void PrintTo(const Placement& p, std::ostream* os) { *os << p.name; }

class SourcePlacement : public ::testing::TestWithParam<Placement> {};

TEST_P(SourcePlacement, LandsInTheExpectedLoudspeaker) {
  const Placement& p = GetParam();
  const SpeakerLayout& layout = *find_speaker_layout(p.layout);
  const std::vector<double> db = feeds_db(layout_decoding_matrix(layout, 3), 3, p.azimuth, p.elevation);
  const std::string got(layout.channels[loudest(db)].label);
  EXPECT_NE(std::find(p.loudest.begin(), p.loudest.end(), got), p.loudest.end()) << got;
}

INSTANTIATE_TEST_SUITE_P(Layouts, SourcePlacement,
                         ::testing::Values(Placement{"ThirtyRightOn51", "5.1", 30, 0, {"FR"}},
                                           Placement{"ThirtyRightOn714", "7.1.4", 30, 0, {"FR"}},
                                           Placement{"BehindOn51", "5.1", 180, 0, {"BL", "BR"}},
                                           Placement{"BehindOn71", "7.1", 180, 0, {"BL", "BR"}},
                                           Placement{"BehindOn714", "7.1.4", 180, 0, {"BL", "BR"}},
                                           Placement{"LeftOnStereo", "stereo", -60, 0, {"FL"}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SpeakerDecoding, LfeStaysSilentAndStereoKeepsRearSources) {
  for (const char* name : {"5.1", "7.1", "7.1.4"}) {
    const SpeakerLayout& layout = *find_speaker_layout(name);
    // The LFE channel gets no directional feed, so its whole row must be zero.
    EXPECT_TRUE(layout_decoding_matrix(layout, 3).row(static_cast<Eigen::Index>(channel(layout, "LFE"))).isZero())
        << name;
  }
  // The 5.1 downmix keeps a source behind within 4 dB of one ahead.
  const Eigen::MatrixXd stereo = layout_decoding_matrix(*find_speaker_layout("stereo"), 3);
  // Behind and ahead are compared by total energy over both channels, since FL and FR both lie in
  // front.
  const double ahead = (stereo * source(3, 0, 0)).squaredNorm();
  const double behind = (stereo * source(3, 180, 0)).squaredNorm();
  EXPECT_GT(10 * std::log10(behind / ahead), -4.0);
}

TEST(SpeakerDecoding, ZenithReachesTheFourHeightsAlike) {
  const SpeakerLayout& layout = *find_speaker_layout("7.1.4");
  for (int order : {3, 5, 7}) {
    // A zenith source is as far from each of the four heights as from the others, so their levels
    // must agree within 1 dB, and every ear-level channel must sit more than 10 dB below the
    // quietest height.
    const std::vector<double> db = feeds_db(layout_decoding_matrix(layout, order), order, 0, 90);
    std::vector<double> heights;
    for (const char* label : {"TFL", "TFR", "TBL", "TBR"}) heights.push_back(db[channel(layout, label)]);
    const auto [low, high] = std::minmax_element(heights.begin(), heights.end());
    EXPECT_LT(*high - *low, 1.0) << "order " << order;
    for (const char* label : {"FL", "FR", "FC", "BL", "BR", "SL", "SR"})
      EXPECT_LT(db[channel(layout, label)], *low - 10.0) << label << " at order " << order;
  }
}

// Summed energy of a source sweeping the horizon stays within +-1.5 dB of
// its middle with AllRAD; the projection decoder on the same loudspeakers
// swings further.
TEST(SpeakerDecoding, HorizonSweepKeepsItsEnergyWhereTheProjectionDecoderDoesNot) {
  for (const char* name : {"5.1", "7.1", "7.1.4"}) {
    const SpeakerLayout& layout = *find_speaker_layout(name);
    const auto [low, high] = horizon_energy_range(layout_decoding_matrix(layout, 3), 3);
    EXPECT_LT((high - low) / 2, 1.5) << name;

    // One row per loudspeaker other than LFE, holding azimuth then elevation in radians; the size
    // assumes each layout has exactly one LFE channel.
    SpeakerDirections directions(static_cast<Eigen::Index>(layout.channels.size()) - 1, 2);
    Eigen::Index row = 0;
    for (const SpeakerChannel& c : layout.channels) {
      if (c.lfe) continue;
      directions(row, 0) = c.azimuth_degrees * kDegree;
      directions(row, 1) = c.elevation_degrees * kDegree;
      ++row;
    }
    // The same loudspeakers decoded by the "projection" method must swing by more than the 1.5 dB
    // AllRAD keeps to.
    const auto [p_low, p_high] = horizon_energy_range(speaker_decoding_matrix(3, directions, "projection"), 3);
    EXPECT_GT((p_high - p_low) / 2, 1.5) << name << " (projection)";
  }
}

TEST(Allrad, RefusesLayoutsItCannotDecodeTo) {
  // Two loudspeakers are too few; after that come a negative order and a direction that is not a
  // number.
  EXPECT_THROW(allrad_decoding_matrix(3, {{0, 0}, {1, 0}}), std::invalid_argument);
  EXPECT_THROW(allrad_decoding_matrix(-1, {{0, 0}, {2, 0}, {4, 0}}), std::invalid_argument);
  EXPECT_THROW(allrad_decoding_matrix(3, {{0, 0}, {2, 0}, {NAN, 0}}), std::invalid_argument);
  // Three loudspeakers in the front half: the hull leaves the back open.
  EXPECT_THROW(allrad_decoding_matrix(3, {{-0.5, 0}, {0, 0.1}, {0.5, 0}}), std::invalid_argument);
}

}  // namespace
}  // namespace qiro::codec
