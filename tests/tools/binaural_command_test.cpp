/*
 * Runs `qiro binaural` in-process on .qiro scenes and compares the stereo WAV file it writes with
 * codec::binauralize_ambisonics run directly on the same data. Tests cover the default head and
 * SOFA files given with --hrtf. Each test rebuilds the expected mix from the layers as they are
 * stored: float samples, muted layers left out, and current_gain applied. One test checks left and
 * right against a measured head when one is installed. The rest require that unreadable or crafted
 * HRTF files and bad scenes exit 1 with a single error line and leave no output file.
 */
#include "tools/binaural_command.h"

#include <sndfile.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <memory>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

#include "core/qiro/codec/binauralizer.h"
#include "core/qiro/codec/encoders.h"
#include "core/qiro/codec/io.h"
#include "core/qiro/codec/noise.h"
#include "support/sofa_fixtures.h"
#include "support/sound_file.h"
#include "support/temp_dir.h"
#include "tools/cli_runner.h"

namespace qiro::tools {
namespace {

using qiro::testing::run_qiro;

using testing::read_wav;
using testing::WavContents;

// Each test gets its own temporary folder for scenes, heads and outputs.
class BinauralCommandTest : public ::testing::Test {
 protected:
  qiro::testing::TempDir dir_;
};

TEST_F(BinauralCommandTest, ImpulseLayerRendersToTheRenderersOutput) {
  // A half-scale impulse at sample 10, encoded to the front-left and above.
  std::vector<double> impulse(400, 0.0);
  // Sample 10 holds the impulse, so the first 10 frames of the rendering must stay silent.
  impulse[10] = 0.5;
  // Encodes the impulse at first order, which gives a 4-channel layer.
  const codec::AmbisonicSignal layer = codec::encode_mono_source(std::span<const double>(impulse), {-0.7, 0.3, 2.0}, 1);
  codec::QIROFileWriter writer(1, 44100);
  writer.add_layer("click", layer, {{"type", Value("click")}});
  writer.write_file(dir_ / "click.qiro");

  const auto result = run_qiro({"binaural", (dir_ / "click.qiro").string(), "-o", (dir_ / "click.wav").string()});
  ASSERT_EQ(result.exit_code, 0) << result.err;

  // The file stores single precision; the mix of one quiet layer is that
  // layer. Without --hrtf the default head renders (KEMAR where installed).
  const codec::AmbisonicSignal stored = layer.cast<float>().cast<double>();
  const codec::StereoSignal expected =
      codec::binauralize_ambisonics(stored, std::make_shared<codec::HRTFData>(codec::default_hrtf_database(44100)));
  const WavContents wav = read_wav(dir_ / "click.wav");
  EXPECT_EQ(wav.info.channels, 2);
  EXPECT_EQ(wav.info.samplerate, 44100);
  // WAVE_FORMAT_EXTENSIBLE with the front-left and front-right channel mask.
  EXPECT_EQ(wav.info.format, SF_FORMAT_WAVEX | SF_FORMAT_FLOAT);
  // The rendering keeps the input's length of 400 frames, with no filter tail added.
  ASSERT_EQ(wav.info.frames, 400);
  double peak = 0.0;
  for (int i = 0; i < 400; ++i) {
    for (int ear = 0; ear < 2; ++ear) {
      // The output is interleaved stereo, so ear 0 of frame i is at 2 * i and ear 1 at 2 * i + 1.
      ASSERT_NEAR(wav.samples[static_cast<std::size_t>(2 * i + ear)], expected(ear, i), 1e-6)
          << "frame " << i << " ear " << ear;
      peak = std::max(peak, std::abs(expected(ear, i)));
    }
  }
  // The expected rendering peaks at 0.99 although the impulse was 0.5, so this checks the level
  // the renderer produces, not the input level.
  EXPECT_NEAR(peak, 0.99, 1e-9);
  // Nothing before the impulse reaches the ears (FFT rounding aside).
  for (int i = 0; i < 20; ++i) EXPECT_NEAR(wav.samples[static_cast<std::size_t>(i)], 0.0f, 1e-9);
}

// Long enough for several blocks, with layers the codec facade mixes
// differently: one at its "current_gain", one muted (left out).
TEST_F(BinauralCommandTest, LongSceneMixesLayersAsTheCodecAndRendersThemWhole) {
  // first and second are separate 30000-sample draws from one generator, so the layers are
  // uncorrelated noise.
  codec::NormalNoise noise(4);
  const std::vector<double> first = noise.draw(30000);
  const std::vector<double> second = noise.draw(30000);
  // Third order with 30000 frames at 48000 Hz, which is long enough that the command must render
  // more than one block.
  const codec::AmbisonicSignal left_layer =
      codec::encode_mono_source(std::span<const double>(first), {-1.2, 0.1, 2.0}, 3);
  const codec::AmbisonicSignal muted_layer =
      codec::encode_mono_source(std::span<const double>(second), {0.4, 0.0, 2.0}, 3);
  // Same signal as the muted layer, but placed elsewhere. If the muted layer leaked into the mix,
  // it would show up as an error.
  const codec::AmbisonicSignal quiet_layer =
      codec::encode_mono_source(std::span<const double>(second), {2.5, -0.3, 2.0}, 3);
  codec::QIROFileWriter writer(3, 48000);
  writer.add_layer("left", left_layer, {{"type", Value("left")}});
  // Marked muted in its metadata, so the command must leave this layer out of the mix entirely.
  writer.add_layer("muted", muted_layer, {{"type", Value("muted")}, {"muted", Value(true)}});
  // current_gain 0.25 must scale this layer before mixing, as the expected mix below does.
  writer.add_layer("quiet", quiet_layer, {{"type", Value("quiet")}, {"current_gain", Value(0.25)}});
  writer.write_file(dir_ / "scene.qiro");

  const auto result = run_qiro({"binaural", (dir_ / "scene.qiro").string(), "-o", (dir_ / "scene.wav").string(),
                                "--hrtf", QIRO_SOURCE_DIR "/tests/data/sofa/four_directions.sofa"});
  ASSERT_EQ(result.exit_code, 0) << result.err;

  // Expected mix: the left layer plus a quarter of the quiet layer, both rounded through float as
  // stored. The muted layer does not appear.
  const codec::AmbisonicSignal mix =
      left_layer.cast<float>().cast<double>() + 0.25 * quiet_layer.cast<float>().cast<double>();
  // The head is loaded at the scene's rate of 48000 Hz, the same file the command was given with
  // --hrtf.
  const auto head = std::make_shared<codec::HRTFData>(
      codec::load_hrtf_database(QIRO_SOURCE_DIR "/tests/data/sofa/four_directions.sofa", 48000));
  const codec::StereoSignal expected = codec::binauralize_ambisonics(mix, head);
  const WavContents wav = read_wav(dir_ / "scene.wav");
  ASSERT_EQ(wav.info.frames, 30000);
  // Takes the largest absolute difference over all 60000 samples, so one bad block anywhere fails
  // the check.
  double error = 0.0;
  for (int i = 0; i < 30000; ++i)
    for (int ear = 0; ear < 2; ++ear)
      error = std::max(error, std::abs(wav.samples[static_cast<std::size_t>(2 * i + ear)] - expected(ear, i)));
  EXPECT_LT(error, 1e-6);
}

TEST_F(BinauralCommandTest, FailuresExitOneAndWriteNothing) {
  qiro::testing::write_bytes(dir_ / "bad.qiro", "not a scene at all");
  struct Case {
    std::filesystem::path input;
    const char* message;
  };
  // A missing input and a file that is not a scene must each give their own message.
  const Case cases[] = {{dir_ / "missing.qiro", "Input file not found: "},
                        {dir_ / "bad.qiro", "Not a valid QIRO file: "}};
  for (const auto& c : cases) {
    const auto result = run_qiro({"binaural", c.input.string(), "-o", (dir_ / "out.wav").string()});
    EXPECT_EQ(result.exit_code, 1);
    // The error line must start with the command prefix followed by the case's message.
    EXPECT_EQ(result.last_error_line().rfind(std::string("qiro binaural: ") + c.message, 0), 0u) << result.err;
    // On failure, no output file may be created at all.
    EXPECT_FALSE(std::filesystem::exists(dir_ / "out.wav"));
  }
}

// An order-1 impulse scene at 44.1 kHz from (azimuth, elevation).
std::filesystem::path write_impulse_scene(const std::filesystem::path& path, double azimuth, double elevation) {
  std::vector<double> impulse(2000, 0.0);
  impulse[10] = 0.5;
  const codec::AmbisonicSignal layer =
      codec::encode_mono_source(std::span<const double>(impulse), {azimuth, elevation, 1.0}, 1);
  codec::QIROFileWriter writer(1, 44100);
  writer.add_layer("click", layer, {{"type", Value("click")}});
  writer.write_file(path);
  return path;
}

TEST_F(BinauralCommandTest, MeasuredHeadRendersWithFiltersFittedToTheSofaFile) {
  const std::string sofa = QIRO_SOURCE_DIR "/tests/data/sofa/four_directions.sofa";
  const auto scene = write_impulse_scene(dir_ / "click.qiro", 1.2, 0.2);
  const auto result = run_qiro({"binaural", scene.string(), "-o", (dir_ / "click.wav").string(), "--hrtf", sofa});
  ASSERT_EQ(result.exit_code, 0) << result.err;

  codec::QIROFileReader reader(scene);
  // Reads the layer back through QIROFileReader, so the expected rendering starts from exactly
  // what the command reads.
  const codec::AmbisonicSignal stored = reader.read_layer("click").cast<double>();
  // The SOFA file is loaded at the scene's 44100 Hz rate.
  const auto head = std::make_shared<codec::HRTFData>(codec::load_hrtf_database(sofa, 44100));
  const codec::StereoSignal expected = codec::binauralize_ambisonics(stored, head);
  const WavContents wav = read_wav(dir_ / "click.wav");
  ASSERT_EQ(wav.info.frames, 2000);
  EXPECT_EQ(wav.info.samplerate, 44100);
  // All 2000 frames of both ears must match within 1e-6.
  for (int i = 0; i < 2000; ++i)
    for (int ear = 0; ear < 2; ++ear)
      ASSERT_NEAR(wav.samples[static_cast<std::size_t>(2 * i + ear)], expected(ear, i), 1e-6)
          << "frame " << i << " ear " << ear;
}

TEST_F(BinauralCommandTest, KemarHearsASourceOnTheRightInTheRightEar) {
  const std::string kemar = "/usr/share/libmysofa/default.sofa";
  // Depends on a head file outside the repository, so the test is skipped instead of failing when
  // the file is absent.
  if (!std::filesystem::exists(kemar)) GTEST_SKIP() << kemar << " is missing (Debian's libmysofa1 ships it); skipped";
  // An azimuth of pi / 2 at elevation 0 is the source the test expects to be heard on the right.
  const auto scene = write_impulse_scene(dir_ / "right.qiro", std::numbers::pi / 2, 0.0);
  const auto result = run_qiro({"binaural", scene.string(), "-o", (dir_ / "right.wav").string(), "--hrtf", kemar});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  const WavContents wav = read_wav(dir_ / "right.wav");
  double left = 0.0;
  double right = 0.0;
  // Sums the squared samples per ear: even indices are the left ear and odd indices the right.
  for (std::size_t i = 0; i < wav.samples.size(); i += 2) {
    left += wav.samples[i] * wav.samples[i];
    right += wav.samples[i + 1] * wav.samples[i + 1];
  }
  // The right ear's energy must be more than 6 dB above the left's, which is roughly four times as
  // much.
  EXPECT_GT(10 * std::log10(right / left), 6.0);
}

// A file that is not SOFA at all must fail with one exact line naming the file and the reason.
TEST_F(BinauralCommandTest, UnreadableHrtfFileExitsOneWithOneLine) {
  const auto scene = write_impulse_scene(dir_ / "click.qiro", 0.0, 0.0);
  qiro::testing::write_bytes(dir_ / "head.sofa", "not a head\n");
  const auto result = run_qiro(
      {"binaural", scene.string(), "-o", (dir_ / "out.wav").string(), "--hrtf", (dir_ / "head.sofa").string()});
  EXPECT_EQ(result.exit_code, 1);
  // The whole of standard error is compared, so nothing but this single line may be printed.
  EXPECT_EQ(result.err, "qiro binaural: Cannot read HRTF file " + (dir_ / "head.sofa").string() + ": invalid format\n");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "out.wav"));
}

// Heads whose rate, delays or directions no measured head has once ran out
// of memory ("std::bad_alloc", "vector::_M_fill_insert") or rendered NaN with
// exit 0; they are refused in one line naming the file and the field.
TEST_F(BinauralCommandTest, CraftedHrtfFilesExitOneNamingTheFileAndTheField) {
  // Each crafted head is tried against the same order-1 impulse scene.
  const auto scene = write_impulse_scene(dir_ / "click.qiro", 0.0, 0.0);
  struct Crafted {
    double marker;
    double value;
    std::string reason;
  };
  // Each case gives marked_sofa_with a marker and a value, and gives the exact reason expected in
  // the error. The cases cover a rate of 1 Hz, a delay of 1e20 samples and an infinite source
  // coordinate.
  const Crafted cases[] = {
      {44100, 1, "Data.SamplingRate is 1 Hz; a whole number from 8000 to 384000 Hz is expected"},
      {1.75, 1e20,
       "Data.Delay of measurement 0, receiver 1 is 1e+20 samples; a delay must be finite, not negative and at most "
       "one second (44100 samples)"},
      {90.125, std::numeric_limits<double>::infinity(), "SourcePosition of measurement 1 is not finite (inf, 0, 1.5)"},
  };
  for (const Crafted& c : cases) {
    // SCOPED_TRACE attaches the expected reason to any failure, so a failing case can be told
    // apart in the loop.
    SCOPED_TRACE(c.reason);
    // head.sofa is rewritten for each case, so no crafted field carries over from the previous
    // one.
    qiro::testing::write_bytes(dir_ / "head.sofa", qiro::testing::marked_sofa_with(c.marker, c.value));
    const auto result = run_qiro(
        {"binaural", scene.string(), "-o", (dir_ / "out.wav").string(), "--hrtf", (dir_ / "head.sofa").string()});
    EXPECT_EQ(result.exit_code, 1);
    // Compares the whole error output, so exactly one line naming the file and the field must be
    // printed.
    EXPECT_EQ(result.err,
              "qiro binaural: Cannot read HRTF file " + (dir_ / "head.sofa").string() + ": " + c.reason + "\n");
    EXPECT_FALSE(std::filesystem::exists(dir_ / "out.wav"));
  }
}

// Without -o the command is a usage error (2), while --help alone succeeds.
TEST(BinauralCommandUsage, MissingOutputIsAUsageError) {
  EXPECT_EQ(run_qiro({"binaural", "in.qiro"}).exit_code, 2);
  EXPECT_EQ(run_qiro({"binaural", "--help"}).exit_code, 0);
}

}  // namespace
}  // namespace qiro::tools
