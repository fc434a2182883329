#include "core/qiro/codec/sofa_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstring>
#include <filesystem>
#include <limits>
#include <numbers>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/qiro/codec/encoders.h"
#include "support/sofa_fixtures.h"
#include "support/temp_dir.h"

namespace qiro::codec {
namespace {

constexpr double kPi = std::numbers::pi;
constexpr const char* kKemarPath = "/usr/share/libmysofa/default.sofa";
const std::filesystem::path kFixtures = std::filesystem::path(QIRO_SOURCE_DIR) / "tests/data/sofa";

// Where a codec direction points, as a unit vector in the codec's axes (x right, y up, z ahead).
CartesianCoord unit_vector(const SphericalCoord& direction) {
  return convert_to_cartesian({direction[0], direction[1], 1.0});
}

void expect_vector_near(const CartesianCoord& actual, const CartesianCoord& expected) {
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(actual[i], expected[i], 1e-12) << "component " << i;
}

struct AxisCase {
  const char* name;
  double sofa_azimuth;
  double sofa_elevation;
  CartesianCoord codec_direction;
};

// SOFA: azimuth counter-clockwise from ahead (90 deg is left). Codec: x right, y up, z ahead.
constexpr AxisCase kAxisCases[] = {
    {"front", 0.0, 0.0, {0.0, 0.0, 1.0}},
    {"left", 90.0, 0.0, {-1.0, 0.0, 0.0}},
    {"right", -90.0, 0.0, {1.0, 0.0, 0.0}},
    {"right as 270", 270.0, 0.0, {1.0, 0.0, 0.0}},
    {"back", 180.0, 0.0, {0.0, 0.0, -1.0}},
    {"up", 0.0, 90.0, {0.0, 1.0, 0.0}},
    {"down", 0.0, -90.0, {0.0, -1.0, 0.0}},
    {"front left up", 45.0, 30.0, {-0.6123724356957945, 0.5, 0.6123724356957946}},
};

TEST(SofaAxes, SofaDirectionsPointWhereTheCodecExpectsThem) {
  for (const auto& c : kAxisCases) {
    SCOPED_TRACE(c.name);
    const SphericalCoord codec = sofa_direction_to_codec(c.sofa_azimuth, c.sofa_elevation, 1.5);
    EXPECT_GE(codec[0], 0.0);
    EXPECT_LT(codec[0], 2 * kPi);
    EXPECT_EQ(codec[2], 1.5);
    expect_vector_near(unit_vector(codec), c.codec_direction);
  }
}

TEST(SofaReader, CartesianFileReadsInTheCodecsAxesWithLeftEarFirst) {
  const std::string path = (kFixtures / "four_directions.sofa").string();
  const HRTFData db = read_sofa_hrtf_database(path, 44100);
  EXPECT_EQ(db.sample_rate, 44100);
  EXPECT_EQ(db.convention, "SimpleFreeFieldHRIR");
  EXPECT_EQ(db.version, "1.0");
  EXPECT_EQ(db.source_file, path);
  EXPECT_TRUE(db.is_measured());
  EXPECT_EQ(db.max_order, 1);  // four directions carry four harmonics
  EXPECT_FALSE(db.sh_hrtfs);
  // The file lists front, left, right and up in SOFA's x-ahead, y-left, z-up axes.
  const CartesianCoord expected[] = {{0, 0, 1}, {-1, 0, 0}, {1, 0, 0}, {0, 1, 0}};
  ASSERT_EQ(db.hrtf_dict.size(), 4u);
  ASSERT_EQ(db.positions.size(), 4u);
  for (std::size_t m = 0; m < 4; ++m) {
    SCOPED_TRACE(m);
    EXPECT_EQ(db.positions[m], db.hrtf_dict[m].position);
    EXPECT_NEAR(db.positions[m][2], 1.0, 1e-6);
    expect_vector_near(unit_vector(db.positions[m]), expected[m]);
    // Tap 1 + receiver holds 0.1 (m + 1) + 0.01 (receiver + 1); the file's length is kept.
    const auto& entry = db.hrtf_dict[m];
    ASSERT_EQ(entry.left.size(), 8u);
    ASSERT_EQ(entry.right.size(), 8u);
    EXPECT_NEAR(entry.left[1], 0.1 * (m + 1) + 0.01, 1e-6);
    EXPECT_NEAR(entry.right[2], 0.1 * (m + 1) + 0.02, 1e-6);
    EXPECT_EQ(entry.left[2], 0.0);
    EXPECT_EQ(entry.right[1], 0.0);
  }
}

// |H(f)| of an impulse response at `rate`.
double magnitude_at(const std::vector<double>& filter, double frequency, int rate) {
  std::complex<double> sum = 0.0;
  for (std::size_t n = 0; n < filter.size(); ++n)
    sum += filter[n] * std::polar(1.0, -2 * kPi * frequency * static_cast<double>(n) / rate);
  return std::abs(sum);
}

TEST(SofaReader, ResamplingKeepsTheMeasuredLengthInTimeAndTheLevel) {
  if (!std::filesystem::exists(kKemarPath)) GTEST_SKIP() << kKemarPath << " is missing; skipped";
  const HRTFData native = read_sofa_hrtf_database(kKemarPath, 44100);
  const HRTFData resampled = read_sofa_hrtf_database(kKemarPath, 48000);
  ASSERT_EQ(native.hrtf_dict.size(), 710u);
  ASSERT_EQ(resampled.hrtf_dict.size(), 710u);
  EXPECT_EQ(resampled.sample_rate, 48000);
  EXPECT_EQ(native.hrtf_dict[0].left.size(), 512u);
  EXPECT_EQ(resampled.hrtf_dict[0].left.size(), 558u);  // ceil(512 * 48000 / 44100)
  EXPECT_EQ(native.max_order, 7);
  // Levels stay as measured (no loudness normalisation): the right ear of a
  // source on the right, in the bands that carry its energy.
  const auto right = [](const HRTFData& db) -> const HRTFEntry& {
    for (const auto& entry : db.hrtf_dict)
      if (std::abs(entry.position[0] - kPi / 2) < 1e-4 && std::abs(entry.position[1]) < 1e-4) return entry;
    throw std::runtime_error("no direction at 90 deg right");
  };
  for (double frequency : {500.0, 1000.0, 4000.0, 10000.0}) {
    SCOPED_TRACE(frequency);
    const double before = magnitude_at(right(native).right, frequency, 44100);
    const double after = magnitude_at(right(resampled).right, frequency, 48000);
    EXPECT_NEAR(20 * std::log10(after / before), 0.0, 0.1);
  }
}

TEST(SofaReader, LoadDispatchesOnThePath) {
  EXPECT_EQ(load_hrtf_database().convention, "Synthetic");
  EXPECT_EQ(load_hrtf_database("default", 44100).sample_rate, 48000);
  EXPECT_EQ(load_hrtf_database("", 44100).convention, "Synthetic");
  const HRTFData measured = load_hrtf_database((kFixtures / "four_directions.sofa").string(), 48000);
  EXPECT_EQ(measured.convention, "SimpleFreeFieldHRIR");
  EXPECT_EQ(measured.sample_rate, 48000);
  EXPECT_EQ(measured.hrtf_dict[0].left.size(), 9u);  // ceil(8 * 48000 / 44100)
}

struct MalformedCase {
  const char* name;
  std::string file;
  const char* reason;
};

TEST(SofaReader, MalformedFilesRaiseWithLibmysofasReasonAndThePath) {
  qiro::testing::TempDir dir;
  qiro::testing::write_bytes(dir / "empty.sofa", "");
  const std::string whole = qiro::testing::read_bytes(kFixtures / "four_directions.sofa");
  qiro::testing::write_bytes(dir / "truncated.sofa", whole.substr(0, whole.size() / 2));
  qiro::testing::write_bytes(dir / "text.sofa", "azimuth,elevation,left,right\n0,0,1,1\n");
  // Found by fuzzing: one byte of the HDF5 structure cleared. libmysofa
  // refuses the file from an error path that loses memory of its own, which
  // must not fail a sanitizer run.
  std::string damaged = whole;
  damaged[1504] = '\0';
  qiro::testing::write_bytes(dir / "damaged.sofa", damaged);
  // Found by fuzzing: the address of the link "ListenerUp" moved 2 MB past
  // the end of the file. libmysofa's reader of bytes in memory copies from
  // beyond the buffer there (a crash); its file reader finds the end.
  std::string far_link = whole;
  far_link[whole.find("ListenerUp") + 12] = '\x20';
  qiro::testing::write_bytes(dir / "far_link.sofa", far_link);
  const MalformedCase cases[] = {
      {"missing", (dir / "missing.sofa").string(), "no such file or directory"},
      {"empty", (dir / "empty.sofa").string(), "invalid format"},
      {"truncated", (dir / "truncated.sofa").string(), "invalid format"},
      {"text", (dir / "text.sofa").string(), "invalid format"},
      {"damaged", (dir / "damaged.sofa").string(), "invalid format"},
      {"link past the end", (dir / "far_link.sofa").string(), "invalid format"},
      {"one receiver", (kFixtures / "one_receiver.sofa").string(), "invalid dimensions (1 receiver, expected 2)"},
      {"other convention", (kFixtures / "general_fir.sofa").string(),
       "invalid attributes (convention GeneralFIR, expected SimpleFreeFieldHRIR)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      load_hrtf_database(c.file, 48000);
      ADD_FAILURE() << "no error";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), "Cannot read HRTF file " + c.file + ": " + c.reason);
    }
  }
}

using qiro::testing::marked_sofa_with;

TEST(SofaReader, FileThatKeepsLibmysofaReadingIsRefusedWithinTheTimeLimit) {
  // Found by fuzzing: the dataspace of an attribute (REFERENCE_LIST) claims
  // about 1.6e19 elements, which libmysofa reads one by one, past the end of
  // the file.
  std::string bytes = qiro::testing::read_bytes(kFixtures / "four_directions.sofa");
  // Dataspace version 2, one dimension, simple; the size, 1, as 8 bytes.
  ASSERT_EQ(bytes.substr(9950, 12), std::string("\x02\x01\x01\x01\x01\0\0\0\0\0\0\0", 12));
  bytes[9961] = '\xe5';
  qiro::testing::TempDir dir;
  const std::string path = (dir / "endless.sofa").string();
  qiro::testing::write_bytes(path, bytes);
  try {
    read_sofa_hrtf_database(path, 48000, std::chrono::milliseconds(250));
    ADD_FAILURE() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()),
              "Cannot read HRTF file " + path + ": the file is damaged (still unread after 0.25 seconds)");
  }
}

TEST(SofaReader, MarkedFileReadsItsDelaysAsLeadingZeros) {
  const HRTFData db = read_sofa_hrtf_database((kFixtures / "marked_values.sofa").string(), 44100);
  ASSERT_EQ(db.hrtf_dict.size(), 4u);
  // Measurement 1 (left): delays 2.25 and 2.75 samples round to 2 and 3; taps 1 and 2 hold 0.21 and 0.22.
  const HRTFEntry& left = db.hrtf_dict[1];
  EXPECT_NEAR(left.left[2 + 1], 0.21, 1e-6);
  EXPECT_NEAR(left.right[3 + 2], 0.22, 1e-6);
  EXPECT_EQ(left.left.size(), left.right.size());
}

struct CraftedCase {
  const char* name;
  double marker;  // a value of marked_values.sofa
  double value;   // what the crafted file holds instead
  const char* reason;
};

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Rates, delays and directions no measured head has are refused with the
// field named, before they cost time or memory or reach the output as NaN.
const CraftedCase kCraftedCases[] = {
    {"RateOfOneHertz", 44100, 1, "Data.SamplingRate is 1 Hz; a whole number from 8000 to 384000 Hz is expected"},
    {"RateOfSevenHertz", 44100, 7, "Data.SamplingRate is 7 Hz; a whole number from 8000 to 384000 Hz is expected"},
    {"RateJustBelowTheRange", 44100, 7999,
     "Data.SamplingRate is 7999 Hz; a whole number from 8000 to 384000 Hz is expected"},
    {"RateJustAboveTheRange", 44100, 384001,
     "Data.SamplingRate is 384001 Hz; a whole number from 8000 to 384000 Hz is expected"},
    {"PrimeRateOfTenMegahertz", 44100, 9999991,
     "Data.SamplingRate is 9999991 Hz; a whole number from 8000 to 384000 Hz is expected"},
    {"FractionalRate", 44100, 44100.5,
     "Data.SamplingRate is 44100.5 Hz; a whole number from 8000 to 384000 Hz is expected"},
    {"NaNRate", 44100, kNaN, "Data.SamplingRate is nan Hz; a whole number from 8000 to 384000 Hz is expected"},
    {"DelayOfTenToTheFive", 1.25, 1e5,
     "Data.Delay of measurement 0, receiver 0 is 100000 samples; a delay must be finite, not negative and at most one "
     "second (44100 samples)"},
    {"DelayOfTenToTheTwenty", 1.75, 1e20,
     "Data.Delay of measurement 0, receiver 1 is 1e+20 samples; a delay must be finite, not negative and at most "
     "one second (44100 samples)"},
    {"InfiniteDelay", 4.75, kInf,
     "Data.Delay of measurement 3, receiver 1 is inf samples; a delay must be finite, not negative and at most one "
     "second (44100 samples)"},
    {"NegativeDelay", 2.25, -3,
     "Data.Delay of measurement 1, receiver 0 is -3 samples; a delay must be finite, not negative and at most one "
     "second (44100 samples)"},
    {"InfiniteAzimuth", 90.125, kInf, "SourcePosition of measurement 1 is not finite (inf, 0, 1.5)"},
    {"NaNElevation", 89.875, kNaN, "SourcePosition of measurement 3 is not finite (180.125, nan, 1.5)"},
};

class CraftedSofaFiles : public ::testing::TestWithParam<CraftedCase> {};

TEST_P(CraftedSofaFiles, AreRefusedNamingTheFileAndTheField) {
  const CraftedCase& c = GetParam();
  const std::string bytes = marked_sofa_with(c.marker, c.value);
  qiro::testing::TempDir dir;
  qiro::testing::write_bytes(dir / "crafted.sofa", bytes);
  const std::string path = (dir / "crafted.sofa").string();
  const std::string expected = "Cannot read HRTF file " + path + ": " + c.reason;
  try {
    read_sofa_hrtf_database(path, 48000);
    ADD_FAILURE() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()), expected);
  }
}

INSTANTIATE_TEST_SUITE_P(Fields, CraftedSofaFiles, ::testing::ValuesIn(kCraftedCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SofaReader, OddRatesAndRatesAndDelaysAtTheirLimitsAreRead) {
  // 383987 and 44101 are prime: their responses are resampled through a
  // fraction near the ratio of the rates, not through transforms of a whole
  // second.
  qiro::testing::TempDir dir;
  const std::string path = (dir / "edge.sofa").string();
  for (const double rate : {8000.0, 384000.0, 383987.0, 44101.0}) {
    SCOPED_TRACE(rate);
    qiro::testing::write_bytes(path, marked_sofa_with(44100, rate));
    const HRTFData db = read_sofa_hrtf_database(path, 48000);
    ASSERT_EQ(db.hrtf_dict.size(), 4u);
    const std::vector<double>& filter = db.hrtf_dict[0].left;
    EXPECT_FALSE(filter.empty());
    EXPECT_TRUE(std::all_of(filter.begin(), filter.end(), [](double v) { return std::isfinite(v); }));
    // The single tap of 0.11 keeps its level at 500 Hz, where its response is
    // flat (within what cutting a band-limited impulse to a few taps costs).
    EXPECT_NEAR(20 * std::log10(magnitude_at(filter, 500.0, 48000) / 0.11), 0.0, 0.75);
  }
  qiro::testing::write_bytes(path, marked_sofa_with(1.25, 44100));
  const HRTFData db = read_sofa_hrtf_database(path, 44100);
  EXPECT_EQ(db.hrtf_dict[0].left.size(), 44100u + 8u);
  EXPECT_NEAR(db.hrtf_dict[0].left[44100 + 1], 0.11, 1e-6);
}

TEST(SofaReader, AskedRatesOutsideTheRangeAreRefused) {
  for (const int asked : {0, 7999, 384001}) {
    SCOPED_TRACE(asked);
    try {
      read_sofa_hrtf_database((kFixtures / "marked_values.sofa").string(), asked);
      ADD_FAILURE() << "no error";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), "Invalid HRTF sample rate: " + std::to_string(asked));
    }
  }
}

}  // namespace
}  // namespace qiro::codec
