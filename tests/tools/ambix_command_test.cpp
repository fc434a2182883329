/*
 * Runs `qiro ambix` in-process on .qiro scenes built with QIROFileWriter and checks the WAV file
 * it writes. The fixture writes two ramp layers of unequal length and keeps copies of both, so
 * each test can rebuild the expected samples: the layers' sum times the per-channel factor from
 * ambix_channel_factors. Other tests pin the header bytes of the extensible float format and check
 * that two runs give identical files. Failures must exit 1, leave a previous output and the folder
 * as they were, and usage errors must exit 2. A last table checks where needs_rf64 switches.
 */
#include "tools/ambix_command.h"

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/qiro/codec/ambix_conversion.h"
#include "core/qiro/codec/io.h"
#include "integration/audio_decoders.h"
#include "support/sound_file.h"
#include "support/temp_dir.h"
#include "tools/cli_runner.h"
#include "tools/riff_chunks.h"
#include "tools/wav_output.h"

namespace qiro::tools {
namespace {

using codec::AmbisonicNormalization;
using codec::AmbisonicSignal;
using qiro::testing::run_qiro;

using testing::read_wav;
using testing::WavContents;

// A layer whose channel k holds a ramp scaled by (k + 1) and `gain`.
AmbisonicSignal ramp_layer(int channels, int samples, double gain) {
  // Each sample is gain * (k + 1) * (i - middle) / (4 * samples * channels), so its magnitude
  // never exceeds gain / 8. At gain 1 that is 0.125, which keeps the largest normalization factor
  // times a sum of layers well away from the 16-bit limit.
  AmbisonicSignal layer(channels, samples);
  // With 30 samples, middle is 15, so the ramp runs from -15 to +14 steps and crosses zero halfway
  // through the layer.
  const int middle = samples / 2;
  for (int k = 0; k < channels; ++k)
    for (int i = 0; i < samples; ++i) layer(k, i) = gain * (k + 1) * (i - middle) / (4.0 * samples * channels);
  return layer;
}

// Holds the temporary folder and the two layers last written by write_scene, so tests can compare
// the output against the exact input signals.
class AmbixCommandTest : public ::testing::Test {
 protected:
  // Two layers of order `order` (30 and 20 samples, so the second is padded).
  std::filesystem::path write_scene(int order, AmbisonicNormalization normalization, int bit_depth) {
    // A full sphere of order N has (N + 1)^2 channels, for example 4 at order 1 and 16 at order 3.
    const int channels = (order + 1) * (order + 1);
    codec::QIROFileWriter writer(order, 44100, normalization);
    first_ = ramp_layer(channels, 30, 1.0);
    // The second layer is 20 samples long and carries half the gain with the opposite sign, so its
    // frames 20 to 29 must come out as silence in the sum.
    second_ = ramp_layer(channels, 20, -0.5);
    writer.add_layer("Birds", first_, {{"type", Value("Birds")}});
    writer.add_layer("Rain", second_, {{"type", Value("Rain")}});
    auto path = dir_ / "scene.qiro";
    // With 16 bits, the writer rounds the layer data, so expected values built from first_ and
    // second_ need the wider tolerance set in the test.
    writer.write_file(path, bit_depth);
    return path;
  }

  qiro::testing::TempDir dir_;
  AmbisonicSignal first_;
  AmbisonicSignal second_;
};

// One output layout to check: the ambisonic order, the normalization stored in the scene, and the
// bit depth used when writing it.
struct ConversionCase {
  int order;
  AmbisonicNormalization normalization;
  int bit_depth;
};

// Combines the scene fixture with gtest parameters so that each ConversionCase runs the same
// conversion checks.
class AmbixConversionCases : public AmbixCommandTest, public ::testing::WithParamInterface<ConversionCase> {};

TEST_P(AmbixConversionCases, WritesTheSumOfAllLayersScaledPerChannel) {
  const ConversionCase c = GetParam();
  const auto input = write_scene(c.order, c.normalization, c.bit_depth);
  const auto output = dir_ / "scene.wav";
  // A successful conversion prints nothing to standard output; only the WAV file carries the
  // result.
  const auto result = run_qiro({"ambix", input.string(), "-o", output.string()});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_TRUE(result.out.empty());

  const WavContents wav = read_wav(output);
  const int channels = (c.order + 1) * (c.order + 1);
  EXPECT_EQ(wav.info.channels, channels);
  EXPECT_EQ(wav.info.samplerate, 44100);
  // The output length is 30 frames, the longer of the two layers, because the shorter one is
  // padded rather than the mix being cut.
  EXPECT_EQ(wav.info.frames, 30);
  EXPECT_EQ(wav.info.format, SF_FORMAT_WAVEX | SF_FORMAT_FLOAT);
  // Holds one factor per ambiX channel that converts the scene's normalization into the output's,
  // so the largest factor bounds how far 16-bit rounding is magnified.
  const auto factors = codec::ambix_channel_factors(c.order, c.normalization);
  double largest_factor = 0.0;
  for (double f : factors) largest_factor = std::max(largest_factor, std::abs(f));
  // 16-bit files round every stored sample to 1/32767, twice per summed frame.
  const double tolerance = c.bit_depth == 16 ? 2.0 / 32767 * largest_factor : 1e-6;
  // Rebuilds every expected sample from the stored layers, so a wrong factor, a swapped channel or
  // a wrong offset fails at the first bad frame.
  for (int i = 0; i < 30; ++i) {
    for (int k = 0; k < channels; ++k) {
      // Frames 20 and later take nothing from the second layer, because that layer is only 20
      // samples long.
      const double sum = first_(k, i) + (i < 20 ? second_(k, i) : 0.0);
      // The WAV file stores samples interleaved, so channel k of frame i sits at index i *
      // channels + k.
      ASSERT_NEAR(wav.samples[static_cast<std::size_t>(i * channels + k)], sum * factors[static_cast<std::size_t>(k)],
                  tolerance)
          << "frame " << i << " channel " << k;
    }
  }
}

// Covers orders 1, 2 and 3 with each normalization once, and 16 bits only with FUMA. The name
// generator gives test names built from the order, the normalization name and the bit depth.
INSTANTIATE_TEST_SUITE_P(Layouts, AmbixConversionCases,
                         ::testing::Values(ConversionCase{1, AmbisonicNormalization::SN3D, 32},
                                           ConversionCase{3, AmbisonicNormalization::N3D, 32},
                                           ConversionCase{2, AmbisonicNormalization::FUMA, 16}),
                         [](const auto& info) {
                           return "Order" + std::to_string(info.param.order) +
                                  codec::normalization_name(info.param.normalization) +
                                  std::to_string(info.param.bit_depth) + "Bit";
                         });

// With --layer, only the named layer is converted, but the output keeps the full 30-frame length
// of the scene.
TEST_F(AmbixCommandTest, ConvertsOneLayerOnRequest) {
  const auto input = write_scene(1, AmbisonicNormalization::SN3D, 32);
  const auto output = dir_ / "rain.wav";
  ASSERT_EQ(run_qiro({"ambix", input.string(), "-o", output.string(), "--layer", "Rain"}).exit_code, 0);
  const WavContents wav = read_wav(output);
  const auto factors = codec::ambix_channel_factors(1, AmbisonicNormalization::SN3D);
  EXPECT_EQ(wav.info.frames, 30);
  // Index 4 * 3 + 2 is frame 3, channel 2 of the 4-channel order-1 output, and it must hold only
  // Rain's sample times its factor.
  EXPECT_NEAR(wav.samples[4 * 3 + 2], second_(2, 3) * factors[2], 1e-6);
  // Frame 25 lies past Rain's 20 samples, so its padding must be exactly zero, with no trace of
  // the Birds layer.
  EXPECT_EQ(wav.samples[4 * 25 + 2], 0.0f);
}

TEST_F(AmbixCommandTest, SceneWithoutLayersGivesAnEmptyFileOfTheOrdersChannels) {
  // Scene with no layers: the writer gets only the order and a 48000 Hz rate.
  codec::QIROFileWriter writer(3, 48000);
  writer.write_file(dir_ / "empty.qiro");
  ASSERT_EQ(run_qiro({"ambix", (dir_ / "empty.qiro").string(), "-o", (dir_ / "empty.wav").string()}).exit_code, 0);
  const WavContents wav = read_wav(dir_ / "empty.wav");
  // The channel count comes from the order alone: (3 + 1)^2 = 16, even though there is no audio.
  EXPECT_EQ(wav.info.channels, 16);
  EXPECT_EQ(wav.info.frames, 0);
}

// Order 1 has 4 channels, where libsndfile would write a quadraphonic mask.
TEST_F(AmbixCommandTest, WritesExtensibleFloatWithoutSpeakerMaskTheSameBytesEachRun) {
  const auto input = write_scene(1, AmbisonicNormalization::SN3D, 32);
  // The same input is converted twice, so any difference between a.wav and b.wav could only come
  // from a value that varies between runs.
  ASSERT_EQ(run_qiro({"ambix", input.string(), "-o", (dir_ / "a.wav").string()}).exit_code, 0);
  ASSERT_EQ(run_qiro({"ambix", input.string(), "-o", (dir_ / "b.wav").string()}).exit_code, 0);
  const std::string bytes = qiro::testing::read_bytes(dir_ / "a.wav");
  EXPECT_EQ(bytes, qiro::testing::read_bytes(dir_ / "b.wav"));

  const auto riff = qiro::testing::parse_riff(bytes);
  const std::string& fmt = riff.chunk("fmt ").body;
  // The fmt chunk's first two bytes are the format tag, and 0xFFFE marks WAVE_FORMAT_EXTENSIBLE.
  EXPECT_EQ(qiro::testing::little_endian(fmt, 0, 2), 0xFFFEu);
  // Bytes 20 to 23 of an extensible fmt chunk are the channel mask, which must be zero so that no
  // speaker positions are claimed.
  EXPECT_EQ(qiro::testing::little_endian(fmt, 20, 4), 0u) << "channel mask";
  // Bytes 24 to 39 are the 16-byte sub-format identifier, compared byte for byte against the
  // expected value.
  EXPECT_EQ(fmt.substr(24, 16), std::string("\x03\x00\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 16));

  // Reads the data chunk's floats straight from the bytes, so libsndfile and decode_with_ffmpeg
  // are each checked against what is actually stored.
  const std::vector<float> stored = qiro::testing::data_chunk_floats(bytes, riff);
  ASSERT_EQ(stored.size(), 30u * 4);
  EXPECT_EQ(read_wav(dir_ / "a.wav").samples, stored);
  const DecodedAudio decoded = decode_with_ffmpeg((dir_ / "a.wav").string(), 60.0);
  // The sample count from the decoder must equal 30 frames times 4 channels before sample values
  // are compared.
  ASSERT_EQ(decoded.buffer->sample_count(), stored.size());
  for (std::size_t i = 0; i < stored.size(); ++i) {
    // Stored index i is frame i / 4 and channel i % 4, and the decoder must return that sample
    // bit-exact once cast to float.
    ASSERT_EQ(static_cast<float>(decoded.buffer->sample(i / 4, i % 4)), stored[i]) << "sample " << i;
  }
}

// One failing run: the test name, options added after the output path, the input to prepare and a
// text that the last error line must contain.
struct FailureCase {
  const char* name;
  std::vector<std::string> extra_args;
  const char* input_bytes;  // nullptr: a valid scene; "": no input file
  const char* message;
};

// Combines the scene fixture with FailureCase parameters.
class AmbixFailures : public AmbixCommandTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(AmbixFailures, ExitOneWithOneLineAndNoOutput) {
  // Input handling: nullptr writes a valid scene, an empty string leaves the input missing, and
  // any other text is written as the file's raw bytes.
  const FailureCase c = GetParam();
  std::filesystem::path input = dir_ / "scene.qiro";
  if (c.input_bytes == nullptr) {
    input = write_scene(1, AmbisonicNormalization::SN3D, 32);
  } else if (*c.input_bytes != '\0') {
    qiro::testing::write_bytes(input, c.input_bytes);
  }
  const auto output = dir_ / "out.wav";
  // A previous output file must survive a failed run unchanged, which shows the command never
  // wrote over it in place.
  qiro::testing::write_bytes(output, "previous");
  std::vector<std::string> args{"ambix", input.string(), "-o", output.string()};
  args.insert(args.end(), c.extra_args.begin(), c.extra_args.end());

  const auto result = run_qiro(args);
  EXPECT_EQ(result.exit_code, 1);
  // rfind with position 0 tests only whether the line starts with the prefix.
  EXPECT_EQ(result.last_error_line().rfind("qiro ambix: ", 0), 0u) << result.err;
  EXPECT_NE(result.last_error_line().find(c.message), std::string::npos) << result.err;
  EXPECT_EQ(qiro::testing::read_bytes(output), "previous");
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir_.path())) ++files;
  // The folder should hold only the input and the pre-written output, or just the output when the
  // input is missing, so any extra entry is a leftover.
  EXPECT_EQ(files, c.input_bytes != nullptr && *c.input_bytes == '\0' ? 1u : 2u) << "a temporary file was left";
}

// The four cases are a missing file, a file with a WAV file's leading bytes, a header of just five
// bytes, and a valid scene asked for a layer it does not have.
INSTANTIATE_TEST_SUITE_P(
    Inputs, AmbixFailures,
    ::testing::Values(FailureCase{"MissingInput", {}, "", "Input file not found: "},
                      FailureCase{"NotAQiroFile", {}, "RIFF....WAVEfmt ", "Not a valid QIRO file: "},
                      FailureCase{"HeaderCutShort", {}, "QIRO\x01", "QIRO"},
                      FailureCase{"UnknownLayer", {"--layer", "Wind"}, nullptr, "Layer not found: Wind"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AmbixCommandTest, LayerDataCutShortFails) {
  const auto input = write_scene(1, AmbisonicNormalization::SN3D, 32);
  // Removing the last 8 bytes cuts the final layer's data short while the header still promises
  // the full length.
  std::filesystem::resize_file(input, std::filesystem::file_size(input) - 8);
  const auto result = run_qiro({"ambix", input.string(), "-o", (dir_ / "out.wav").string()});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_NE(result.last_error_line().find("cut short"), std::string::npos) << result.err;
  // No output path was written beforehand here, so the file must not exist at all after the
  // failure.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "out.wav"));
}

TEST_F(AmbixCommandTest, OutputFolderMissingFails) {
  const auto input = write_scene(1, AmbisonicNormalization::SN3D, 32);
  // The parent folder "no" does not exist, so the output cannot be created; only the error prefix
  // is checked.
  const auto result = run_qiro({"ambix", input.string(), "-o", (dir_ / "no" / "out.wav").string()});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.last_error_line().rfind("qiro ambix: ", 0), 0u) << result.err;
}

TEST(AmbixCommandUsage, BadArgumentsAreUsageErrors) {
  const std::vector<std::vector<std::string>> cases{
      {"ambix"}, {"ambix", "in.qiro"}, {"ambix", "in.qiro", "-o"}, {"ambix", "in.qiro", "-o", "x.wav", "--bogus"}};
  for (const auto& args : cases) {
    const auto result = run_qiro(args);
    EXPECT_EQ(result.exit_code, 2) << args.size();
    EXPECT_FALSE(result.err.empty());
  }
}

TEST(AmbixCommandUsage, HelpExitsZero) {
  const auto result = run_qiro({"ambix", "--help"});
  EXPECT_EQ(result.exit_code, 0);
  // The help text must mention the --layer option, and asking for help is not an error.
  EXPECT_NE(result.out.find("--layer"), std::string::npos);
}

// needs_rf64 takes a frame count and a channel count. Assuming 4 bytes per sample, the last two
// cases put the switch between 4294963196 data bytes (false) and 4294963200 data bytes (true).
TEST(WavOutput, Rf64OnlyBeyondTheRiffSizeLimit) {
  struct Case {
    std::uint64_t frames;
    int channels;
    bool rf64;
  };
  // 48000 * 60 frames of 16 channels is about 184 MB, far below the limit. 48000 * 3600 frames is
  // 11059200000 bytes and needs RF64.
  const Case cases[] = {{0, 16, false},
                        {48000ull * 60, 16, false},
                        {48000ull * 3600, 16, true},  // one hour of third order: 11 GB
                        {16'000'000, 64, false},      // 4.096e9 bytes, under 2^32 - 4096
                        {16'800'000, 64, true},       // 4.3e9 bytes
                        {(0xFFFFFFFFull - 4096) / 4, 1, false},
                        {(0xFFFFFFFFull - 4096) / 4 + 1, 1, true}};
  // The frames and channels are printed on failure, so the table row that fails can be identified.
  for (const auto& c : cases) EXPECT_EQ(needs_rf64(c.frames, c.channels), c.rf64) << c.frames << " x " << c.channels;
}

}  // namespace
}  // namespace qiro::tools
