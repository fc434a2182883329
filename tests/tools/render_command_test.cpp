/*
 * Tests `qiro render` through the command-line entry point, and through the built binary for
 * cancellation. A fixture writes four tone files and a project that uses them. Most tests render
 * it and compare the result with the two-step path (export, then ambix or binaural), either byte
 * for byte or within -100 dB. Others probe the WAV files with libsndfile and ffprobe, or measure
 * loudness and true peak independently with FFmpeg's ebur128 filter and an oversampling peak
 * meter. The rest check usage errors, an unreadable HRTF file and SIGINT, each requiring that the
 * folder hold only what it held before.
 */
#include "tools/render_command.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/json.h"
#include "core/project.h"
#include "core/qiro/codec/binauralizer.h"
#include "core/qiro/codec/io.h"
#include "support/sound_file.h"
#include "support/temp_dir.h"
#include "tools/cli_runner.h"

// environ is handed to posix_spawn so the child process sees the test's environment.
extern char** environ;

namespace qiro::tools {
namespace {

using qiro::testing::run_qiro;

// QIRO_SOURCE_DIR is a compile-time macro naming the source tree, so the SOFA file is found from
// any working directory.
constexpr const char* kFourDirections = QIRO_SOURCE_DIR "/tests/data/sofa/four_directions.sofa";

// A set makes the comparisons ignore the order in which directory_iterator returns entries.
std::set<std::string> folder_listing(const std::filesystem::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

// 10 log10 of the error's energy over the reference's, both read as floats.
double error_db(const testing::WavContents& got, const testing::WavContents& reference) {
  EXPECT_EQ(got.samples.size(), reference.samples.size());
  double error = 0.0;
  double energy = 0.0;
  for (std::size_t i = 0; i < std::min(got.samples.size(), reference.samples.size()); ++i) {
    const double d = static_cast<double>(got.samples[i]) - reference.samples[i];
    error += d * d;
    energy += static_cast<double>(reference.samples[i]) * reference.samples[i];
  }
  // Identical data give -400 dB instead of log10(0). For example, an error energy of 1e-12 against
  // a reference energy of 1 gives -120 dB.
  return error == 0.0 ? -400.0 : 10 * std::log10(error / energy);
}

class RenderCommandTest : public ::testing::Test {
 public:
  void SetUp() override {
    // A source at another rate (converted, so kept in a scratch file while
    // rendering) at half volume, a stereo one (its channels averaged), a
    // shorter one (padded) and a muted one (left out).
    const auto tone = [&](const char* name, int rate, int channels, double seconds, double frequency) {
      // For example, birds is 0.9 s × 44100 = 39690 frames.
      const auto frames = static_cast<std::size_t>(seconds * rate);
      testing::write_sound_file(dir_ / name, testing::sine_samples(frames, channels, rate, frequency, 0.4), channels,
                                rate);
    };
    tone("birds.wav", 44100, 1, 0.9, 440.0);
    tone("rain.wav", 48000, 2, 1.0, 660.0);
    tone("wind.wav", 48000, 1, 0.5, 220.0);
    // Rain's 1.0 s is the longest unmuted source, and the tests expect 48000-frame renders at 48
    // kHz, so the muted Hum's 1.2 s does not count.
    tone("hum.wav", 48000, 1, 1.2, 110.0);
    QIROProject project;
    project.add_source("a", "Birds", "birds.wav", {Value(2), Value(0), Value(1)}, 0.5);
    project.add_source("b", "Rain", "rain.wav", {Value(-1.5), Value(0.5), Value(0.0)});
    project.add_source("c", "Wind", "wind.wav", {Value(0), Value(3), Value(-2)});
    project.add_source("d", "Hum", "hum.wav", {Value(1), Value(1), Value(1)}, 1.0, true);
    project_ = dir_ / "scene.qiroproject";
    testing::write_bytes(project_, json_dumps(project.to_dict(), JsonLayout::Indented));
  }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  const std::filesystem::path& project() const { return project_; }

  void run_ok(std::vector<std::string> args) {
    const auto result = run_qiro(args);
    // An ASSERT in a helper only returns from the helper. The calling test goes on but is marked
    // failed.
    ASSERT_EQ(result.exit_code, 0) << args[0] << ": " << result.err;
  }

 protected:
  testing::TempDir dir_;
  std::filesystem::path project_;
};

struct Options {
  const char* name;
  std::vector<std::string> args;
};

class RenderMatchesTheTwoStepPath : public RenderCommandTest, public ::testing::WithParamInterface<Options> {
 protected:
  std::vector<std::string> with_options(std::vector<std::string> args) const {
    args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
    return args;
  }
};

TEST_P(RenderMatchesTheTwoStepPath, AmbixIsExportThenAmbixByteForByte) {
  // The case's options go to export and render. ambix only reads the .qiro file and gets none.
  run_ok(with_options({"export", project_.string(), "-o", path("scene.qiro")}));
  run_ok({"ambix", path("scene.qiro"), "-o", path("two-step.wav")});
  // The output name has no extension here, and render adds .wav, as the file read below shows.
  run_ok(with_options({"render", project_.string(), "--format", "ambix", "-o", path("rendered")}));
  EXPECT_EQ(testing::read_bytes(dir_ / "rendered.wav"), testing::read_bytes(dir_ / "two-step.wav"));
}

// `qiro export`, then `qiro binaural`, against `qiro render --format binaural`.
void expect_binaural_renders_alike(RenderCommandTest& test, const std::vector<std::string>& options,
                                   const std::vector<std::string>& head) {
  std::vector<std::string> export_args{"export", test.project().string(), "-o", test.path("scene.qiro")};
  std::vector<std::string> binaural_args{"binaural", test.path("scene.qiro"), "-o", test.path("two-step.wav")};
  std::vector<std::string> render_args{"render", test.project().string(),  "--format", "binaural",
                                       "-o",     test.path("rendered.wav")};
  // Scene options go to export and render. The head affects only decoding, so it goes to binaural
  // and render.
  export_args.insert(export_args.end(), options.begin(), options.end());
  render_args.insert(render_args.end(), options.begin(), options.end());
  binaural_args.insert(binaural_args.end(), head.begin(), head.end());
  render_args.insert(render_args.end(), head.begin(), head.end());
  test.run_ok(export_args);
  test.run_ok(binaural_args);
  test.run_ok(render_args);
  const testing::WavContents rendered = testing::read_wav(test.path("rendered.wav"));
  const testing::WavContents two_step = testing::read_wav(test.path("two-step.wav"));
  EXPECT_EQ(rendered.info.channels, 2);
  EXPECT_EQ(rendered.info.frames, two_step.info.frames);
  // The two paths may differ by rounding, so equality is not required, only an error below -100
  // dB.
  EXPECT_LT(error_db(rendered, two_step), -100.0);
}

TEST_P(RenderMatchesTheTwoStepPath, BinauralWithTheDefaultHeadIsExportThenBinauralWithinMinus100Db) {
  expect_binaural_renders_alike(*this, GetParam().args, {});
}

TEST_F(RenderCommandTest, BinauralWithAGivenHeadIsExportThenBinauralWithinMinus100Db) {
  // The test head's four directions support order 1 only.
  expect_binaural_renders_alike(*this, {"--order", "1"}, {"--hrtf", kFourDirections});
}

TEST_P(RenderMatchesTheTwoStepPath, QiroIsTheExportsFile) {
  run_ok(with_options({"export", project_.string(), "-o", path("exported.qiro")}));
  run_ok(with_options({"render", project_.string(), "--format", "qiro", "-o", path("rendered")}));
  const codec::QIROFileReader exported(dir_ / "exported.qiro");
  const codec::QIROFileReader rendered(dir_ / "rendered.qiro");
  EXPECT_EQ(rendered.get_layer_names(), exported.get_layer_names());
  // The layers must match by name and order, and each matrix must be equal.
  for (const std::string& layer : exported.get_layer_names())
    EXPECT_EQ(rendered.read_layer(layer), exported.read_layer(layer)) << layer;
}

INSTANTIATE_TEST_SUITE_P(Choices, RenderMatchesTheTwoStepPath,
                         ::testing::Values(Options{"Defaults", {}},
                                           Options{"TrimmedWithDistanceGainAt44k",
                                                   {"--length", "trim", "--distance-gain", "--rate", "44100"}},
                                           Options{"Order5Unnormalized", {"--order", "5", "--no-normalize"}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RenderCommandTest, FfprobeAndLibsndfileReadBothWavFormats) {
  // Order 2 gives (2 + 1)² = 9 channels.
  run_ok({"render", project_.string(), "--format", "ambix", "-o", path("ambix.wav"), "--order", "2"});
  run_ok({"render", project_.string(), "--format", "binaural", "-o", path("binaural.wav")});
  struct Case {
    const char* file;
    int channels;
    const char* layout;  // as ffprobe names the channel mask
  };
  for (const Case& c : {Case{"ambix.wav", 9, ""}, Case{"binaural.wav", 2, "stereo"}}) {
    const testing::WavContents wav = testing::read_wav(dir_ / c.file);
    EXPECT_EQ(wav.info.channels, c.channels) << c.file;
    EXPECT_EQ(wav.info.samplerate, 48000) << c.file;
    EXPECT_EQ(wav.info.frames, 48000) << c.file;
    // The path is wrapped in single quotes for the shell that popen starts.
    const std::string command =
        "ffprobe -v error -show_entries stream=codec_name,channels,channel_layout,sample_rate "
        "-of default=noprint_wrappers=1 '" +
        path(c.file) + "'";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string out;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    // pclose returns ffprobe's exit status, and 0 means ffprobe read the file without error.
    EXPECT_EQ(pclose(pipe), 0) << out;
    EXPECT_NE(out.find("codec_name=pcm_f32le"), std::string::npos) << out;
    EXPECT_NE(out.find("sample_rate=48000"), std::string::npos) << out;
    EXPECT_NE(out.find("channels=" + std::to_string(c.channels)), std::string::npos) << out;
    if (*c.layout != '\0') {
      EXPECT_NE(out.find(std::string("channel_layout=") + c.layout), std::string::npos) << out;
    }
  }
}

// What ffprobe says of a file's stream: "key=value" lines.
std::string ffprobe_stream(const std::string& file) {
  const std::string command =
      "ffprobe -v error -show_entries stream=codec_name,channels,channel_layout,sample_rate "
      "-of default=noprint_wrappers=1 '" +
      file + "'";
  FILE* pipe = popen(command.c_str(), "r");
  // An empty result makes the caller's find checks fail rather than crash.
  if (pipe == nullptr) return {};
  std::string out;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  EXPECT_EQ(pclose(pipe), 0) << out;
  return out;
}

// The channels of ffprobe's "channel_layout=" as a list: FFmpeg names the
// layouts it knows ("5.1") and lists the others ("FL+FR+..." inside its
// description), so names are turned into their lists here.
std::string ffprobe_channel_list(const std::string& probed) {
  const std::smatch m = [&] {
    std::smatch found;
    std::regex_search(probed, found, std::regex("channel_layout=([^\n]*)"));
    return found;
  }();
  // m[1] is the text after "channel_layout=" up to the end of the line, or empty when ffprobe
  // printed none.
  const std::string layout = m.empty() ? "" : m[1].str();
  const std::vector<std::pair<std::string, std::string>> named{
      {"stereo", "FL+FR"}, {"5.1", "FL+FR+FC+LFE+BL+BR"}, {"7.1", "FL+FR+FC+LFE+BL+BR+SL+SR"}};
  for (const auto& [name, list] : named)
    if (layout == name) return list;
  std::smatch listed;
  // This takes the first run of two or more uppercase names joined by "+", such as "FL+FR+FC", out
  // of a longer text.
  if (std::regex_search(layout, listed, std::regex("([A-Z]+(\\+[A-Z]+)+)"))) return listed[1].str();
  return layout;
}

TEST_F(RenderCommandTest, LoudspeakerFilesListTheirLayoutsChannelsInMaskOrder) {
  struct Case {
    const char* layout;
    int channels;
    const char* list;
  };
  for (const Case& c :
       {Case{"stereo", 2, "FL+FR"}, Case{"5.1", 6, "FL+FR+FC+LFE+BL+BR"}, Case{"7.1", 8, "FL+FR+FC+LFE+BL+BR+SL+SR"},
        Case{"7.1.4", 12, "FL+FR+FC+LFE+BL+BR+SL+SR+TFL+TFR+TBL+TBR"}}) {
    const std::string file = path(std::string("speakers-") + c.layout + ".wav");
    run_ok({"render", project_.string(), "--format", std::string("speakers:") + c.layout, "-o", file});
    const std::string probed = ffprobe_stream(file);
    EXPECT_NE(probed.find("channels=" + std::to_string(c.channels)), std::string::npos) << probed;
    EXPECT_EQ(ffprobe_channel_list(probed), c.list) << probed;
    const testing::WavContents wav = testing::read_wav(file);
    EXPECT_EQ(wav.info.channels, c.channels);
    EXPECT_EQ(wav.info.frames, 48000);
  }
}

// A source 30 degrees to the right of a 7.1.4 layout, asked at first order:
// decoded at third order, it is loudest in FR (at first order it would land
// in a side or height loudspeaker).
TEST_F(RenderCommandTest, LoudspeakersDecodeAtThirdOrderAtLeast) {
  QIROProject project;
  // x = 1 and z = √3 put the source 2 units away, 30° from the z axis, since tan 30° = 1/√3.
  project.add_source("a", "Right", "wind.wav", {Value(1.0), Value(0.0), Value(std::sqrt(3.0))});
  testing::write_bytes(dir_ / "right.qiroproject", json_dumps(project.to_dict(), JsonLayout::Indented));
  run_ok({"render", path("right.qiroproject"), "--format", "speakers:7.1.4", "--order", "1", "-o", path("out.wav")});
  const testing::WavContents wav = testing::read_wav(path("out.wav"));
  ASSERT_EQ(wav.info.channels, 12);
  std::vector<double> energy(12, 0.0);
  // The samples are interleaved, so sample i belongs to channel i % 12.
  for (std::size_t i = 0; i < wav.samples.size(); ++i) energy[i % 12] += double(wav.samples[i]) * wav.samples[i];
  // Channel 1 is FR in the mask order the 7.1.4 case lists (FL, FR, FC, LFE, …), and LFE is index
  // 3.
  EXPECT_EQ(std::max_element(energy.begin(), energy.end()) - energy.begin(), 1) << "FR is the second channel";
  EXPECT_EQ(energy[3], 0.0) << "the LFE channel is silent";
}

// A loudspeaker render hears each source at its volume and leaves a muted
// one out: Birds at half volume beside a muted Hum is half of Birds alone.
TEST_F(RenderCommandTest, LoudspeakersHearEachVolumeAndLeaveMutedSourcesOut) {
  QIROProject half;
  half.add_source("a", "Birds", "birds.wav", {Value(2), Value(0), Value(1)}, 0.5);
  half.add_source("d", "Hum", "hum.wav", {Value(1), Value(1), Value(1)}, 1.0, true);
  QIROProject alone;
  alone.add_source("a", "Birds", "birds.wav", {Value(2), Value(0), Value(1)});
  testing::write_bytes(dir_ / "half.qiroproject", json_dumps(half.to_dict(), JsonLayout::Indented));
  testing::write_bytes(dir_ / "alone.qiroproject", json_dumps(alone.to_dict(), JsonLayout::Indented));
  for (const char* name : {"half", "alone"}) {
    // Both files use --no-normalize and the same rate, so they differ only in the sources they
    // hold.
    run_ok({"render", path(std::string(name) + ".qiroproject"), "--format", "speakers:7.1.4", "--no-normalize",
            "--rate", "48000", "-o", path(std::string(name) + ".wav")});
  }
  const testing::WavContents got = testing::read_wav(path("half.wav"));
  const testing::WavContents full = testing::read_wav(path("alone.wav"));
  ASSERT_EQ(got.samples.size(), full.samples.size());  // Hum's 1.2 s would have made it longer
  double loudest = 0.0;
  for (std::size_t i = 0; i < got.samples.size(); ++i) {
    EXPECT_NEAR(got.samples[i], 0.5f * full.samples[i], 1e-6f) << i;
    loudest = std::max(loudest, std::abs(double(full.samples[i])));
  }
  // This makes sure the reference is not near silence, where the halving check would pass
  // trivially.
  EXPECT_GT(loudest, 0.05);
}

// FFmpeg's integrated loudness of a file (its ebur128 filter, an
// implementation independent of ours), LUFS.
double ffmpeg_integrated_lufs(const std::string& file) {
  // 2>&1 captures FFmpeg's log, which carries the ebur128 report, and -f null discards the decoded
  // output.
  FILE* pipe = popen(("ffmpeg -nostats -i '" + file + "' -filter_complex ebur128 -f null - 2>&1").c_str(), "r");
  std::string out;
  char buffer[512];
  while (pipe != nullptr && std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  if (pipe != nullptr) pclose(pipe);
  // rfind takes the last "Integrated loudness:", the closing summary, skipping any earlier
  // readings.
  const std::size_t summary = out.rfind("Integrated loudness:");
  std::smatch m;
  const std::string tail = summary == std::string::npos ? "" : out.substr(summary);
  // A missing match returns NaN, which fails any EXPECT_NEAR it reaches.
  if (!std::regex_search(tail, m, std::regex(R"(I:\s+(-?[0-9.]+) LUFS)"))) return NAN;
  return std::stod(m[1]);
}

// The file's true peak, dBTP: every channel interpolated 16 times between
// its samples with a Blackman-windowed sinc of 64 taps (the band-limited
// signal the samples stand for), the largest value found.
double oversampled_peak_db(const std::string& file) {
  const testing::WavContents wav = testing::read_wav(file);
  const auto channels = static_cast<std::size_t>(wav.info.channels);
  const std::size_t frames = wav.samples.size() / channels;
  constexpr int kPhases = 16;
  constexpr int kHalf = 32;
  std::vector<std::vector<double>> taps(kPhases, std::vector<double>(2 * kHalf));
  // Phase 0 is the sample itself and is read directly below, so only phases 1 to 15 need taps.
  // Since p/16 is never a whole number, t is never 0 and the sinc never divides by zero.
  for (int p = 1; p < kPhases; ++p) {
    for (int k = -kHalf + 1; k <= kHalf; ++k) {
      const double t = k - static_cast<double>(p) / kPhases;  // distance from sample n + k
      const double window = 0.42 + 0.5 * std::cos(M_PI * t / kHalf) + 0.08 * std::cos(2 * M_PI * t / kHalf);
      // The index k + 31 maps k = -31..32 to 0..63. For example, p = 8 gives t = k - 0.5, the
      // midpoint between two samples.
      taps[p][static_cast<std::size_t>(k + kHalf - 1)] = std::sin(M_PI * t) / (M_PI * t) * window;
    }
  }
  double peak = 0.0;
  for (std::size_t c = 0; c < channels; ++c) {
    const auto at = [&](std::ptrdiff_t n) {
      // Frames outside the file read as zero, so the filter sees silence beyond both ends.
      return n < 0 || static_cast<std::size_t>(n) >= frames
                 ? 0.0
                 : double(wav.samples[static_cast<std::size_t>(n) * channels + c]);
    };
    for (std::size_t n = 0; n < frames; ++n) {
      peak = std::max(peak, std::abs(at(static_cast<std::ptrdiff_t>(n))));
      if (at(static_cast<std::ptrdiff_t>(n)) == 0.0 && at(static_cast<std::ptrdiff_t>(n) + 1) == 0.0) continue;
      for (int p = 1; p < kPhases; ++p) {
        double value = 0.0;
        for (int k = -kHalf + 1; k <= kHalf; ++k)
          value += taps[p][static_cast<std::size_t>(k + kHalf - 1)] * at(static_cast<std::ptrdiff_t>(n) + k);
        peak = std::max(peak, std::abs(value));
      }
    }
  }
  // A peak of 1.0 gives 0 dBTP and a peak of 0.5 about -6.02 dBTP.
  return 20 * std::log10(peak);
}

struct LoudnessCase {
  const char* name;
  const char* format;
  const char* target;
};
// gtest prints the parameter as its case name in failure messages.
void PrintTo(const LoudnessCase& c, std::ostream* os) { *os << c.name; }

class RenderLoudness : public RenderCommandTest, public ::testing::WithParamInterface<LoudnessCase> {};

TEST_P(RenderLoudness, FfmpegReadsTheTargetAndTheTruePeakStaysBelowTheCeiling) {
  const LoudnessCase& c = GetParam();
  run_ok({"render", project_.string(), "--format", c.format, "--loudness", c.target, "-o", path("out.wav")});
  // The integrated loudness must be within 0.3 LU of the target and the true peak at or below -1
  // dBTP.
  EXPECT_NEAR(ffmpeg_integrated_lufs(path("out.wav")), std::stod(c.target), 0.3);
  EXPECT_LE(oversampled_peak_db(path("out.wav")), -1.0);
}

INSTANTIATE_TEST_SUITE_P(Targets, RenderLoudness,
                         ::testing::Values(LoudnessCase{"StereoAtMinus23", "speakers:stereo", "-23"},
                                           LoudnessCase{"StereoAtMinus16", "speakers:stereo", "-16"},
                                           LoudnessCase{"BinauralAtMinus23", "binaural", "-23"},
                                           LoudnessCase{"BinauralAtMinus16", "binaural", "-16"},
                                           LoudnessCase{"FivePointOneAtMinus23", "speakers:5.1", "-23"},
                                           LoudnessCase{"FivePointOneAtMinus16", "speakers:5.1", "-16"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The .qiro file and AmbiX reach a target through their layers: every
// sample is the unscaled file's times one gain, the same in both, and the
// gains for -23 and -16 LUFS are 7 dB apart. The binaural file at the
// target, measured the same way, is the scene's binaural render scaled, at
// the level FFmpeg reads as the target.
TEST_F(RenderCommandTest, QiroAndAmbixTargetsScaleEveryLayerByTheBinauralRendersGain) {
  const auto render = [&](const char* format, const char* loudness, const std::string& out) {
    run_ok({"render", project_.string(), "--format", format, "--loudness", loudness, "-o", path(out)});
  };
  render("ambix", "off", "a0.wav");
  render("ambix", "-23", "a23.wav");
  render("ambix", "-16", "a16.wav");
  render("qiro", "off", "q0.qiro");
  render("qiro", "-23", "q23.qiro");
  render("binaural", "-23", "b23.wav");
  render("binaural", "off", "b0.wav");

  // The one gain between two files of the same scene, checked on every sample.
  const auto gain_between = [](const std::vector<float>& scaled, const std::vector<float>& plain) {
    EXPECT_EQ(scaled.size(), plain.size());
    double peak = 0.0;
    std::size_t at = 0;
    for (std::size_t i = 0; i < plain.size(); ++i) {
      if (std::abs(plain[i]) > peak) {
        peak = std::abs(plain[i]);
        at = i;
      }
    }
    const double gain = scaled[at] / plain[at];
    for (std::size_t i = 0; i < std::min(scaled.size(), plain.size()); ++i)
      EXPECT_NEAR(scaled[i], gain * plain[i], 2e-6 * peak) << i;
    return gain;
  };
  const double g23 =
      gain_between(testing::read_wav(path("a23.wav")).samples, testing::read_wav(path("a0.wav")).samples);
  const double g16 =
      gain_between(testing::read_wav(path("a16.wav")).samples, testing::read_wav(path("a0.wav")).samples);
  // -16 minus -23 is 7 dB, and 20 log10 of the amplitude ratio must match it within 0.01.
  EXPECT_NEAR(20 * std::log10(g16 / g23), 7.0, 0.01);

  const codec::QIROFileReader plain(dir_ / "q0.qiro");
  const codec::QIROFileReader scaled(dir_ / "q23.qiro");
  ASSERT_EQ(scaled.get_layer_names(), plain.get_layer_names());
  for (const std::string& layer : plain.get_layer_names()) {
    // Both matrices are flattened in Eigen's storage order, the same for each, so the samples line
    // up.
    const Eigen::MatrixXf a = scaled.read_layer(layer);
    const Eigen::MatrixXf b = plain.read_layer(layer);
    // Each layer's gain must equal the AmbiX gain within a relative 1e-5.
    EXPECT_NEAR(gain_between(std::vector<float>(a.data(), a.data() + a.size()),
                             std::vector<float>(b.data(), b.data() + b.size())),
                g23, 1e-5 * g23)
        << layer;
  }

  EXPECT_NEAR(ffmpeg_integrated_lufs(path("b23.wav")), -23.0, 0.3);
  const std::vector<float> b23 = testing::read_wav(path("b23.wav")).samples;
  const std::vector<float> b0 = testing::read_wav(path("b0.wav")).samples;
  // This only checks that b23 is b0 times one gain; the value is not needed.
  gain_between(b23, b0);
}

// Clicks have far more peak than loudness: -14 LUFS would pass the ceiling,
// so the render stops at -1 dBTP, quieter than asked.
TEST_F(RenderCommandTest, LoudnessStopsAtTheTruePeakCeiling) {
  // 3 s at 48 kHz with a 0.5 click every 4800 samples makes 10 clicks a second, 30 in all.
  std::vector<double> clicks(48000 * 3, 0.0);
  for (std::size_t i = 0; i < clicks.size(); i += 4800) clicks[i] = 0.5;
  // Float samples store the clicks exactly as given.
  testing::write_sound_file(dir_ / "clicks.wav", clicks, 1, 48000, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
  QIROProject project;
  project.add_source("a", "Clicks", "clicks.wav", {Value(0.0), Value(0.0), Value(2.0)});
  testing::write_bytes(dir_ / "clicks.qiroproject", json_dumps(project.to_dict(), JsonLayout::Indented));
  const auto result = run_qiro({"render", path("clicks.qiroproject"), "--format", "speakers:stereo", "--loudness",
                                "-14", "-o", path("out.wav")});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  // The loudness reached, as reported, is the loudness FFmpeg reads.
  std::smatch reported;
  // Both streams are searched for the report.
  const std::string said = result.out + result.err;
  ASSERT_TRUE(std::regex_search(said, reported, std::regex(R"(Loudness held at (-?[0-9.]+) LUFS)"))) << result.err;
  const double measured = ffmpeg_integrated_lufs(path("out.wav"));
  // The result stays below -20 LUFS, far quieter than the -14 asked for.
  EXPECT_LT(measured, -20.0);
  EXPECT_NEAR(std::stod(reported[1]), measured, 0.3);
  // The peak must land on the -1 dBTP ceiling within 0.05 dB.
  EXPECT_NEAR(oversampled_peak_db(path("out.wav")), -1.0, 0.05);
}

TEST_F(RenderCommandTest, UsageErrorsExitTwo) {
  const std::string p = project_.string();
  // The cases are: no --format; mp3; "AmbiX" with capitals; the 7.1.2 layout; speakers with no
  // layout; --loudness -18; orders 0 and 8; and no -o.
  const std::vector<std::vector<std::string>> cases{
      {"render", p, "-o", "x.wav"},
      {"render", p, "--format", "mp3", "-o", "x.wav"},
      {"render", p, "--format", "AmbiX", "-o", "x.wav"},
      {"render", p, "--format", "speakers:7.1.2", "-o", "x.wav"},
      {"render", p, "--format", "speakers", "-o", "x.wav"},
      {"render", p, "--format", "binaural", "-o", "x.wav", "--loudness", "-18"},
      {"render", p, "--format", "ambix", "-o", "x.wav", "--order", "0"},
      {"render", p, "--format", "ambix", "-o", "x.wav", "--order", "8"},
      {"render", p, "--format", "binaural"},
  };
  // args[3] is the fourth argument, which names the failing case in the message.
  for (const auto& args : cases) EXPECT_EQ(run_qiro(args).exit_code, 2) << args[3];
  // dir_ must still hold only SetUp's files.
  EXPECT_EQ(folder_listing(dir_.path()),
            (std::set<std::string>{"birds.wav", "hum.wav", "rain.wav", "scene.qiroproject", "wind.wav"}));
}

TEST_F(RenderCommandTest, UnreadableHeadExitsOneWithOneLineAndNoFile) {
  testing::write_bytes(dir_ / "head.sofa", "not a head\n");
  const auto before = folder_listing(dir_.path());
  const auto result = run_qiro(
      {"render", project_.string(), "--format", "binaural", "-o", path("out.wav"), "--hrtf", path("head.sofa")});
  EXPECT_EQ(result.exit_code, 1);
  // stderr must carry exactly one line, naming the file and the reason.
  EXPECT_EQ(result.err, "qiro render: Cannot read HRTF file " + path("head.sofa") + ": invalid format\n");
  EXPECT_EQ(folder_listing(dir_.path()), before);
}

// The real program in its own process, as a user starts it from a shell.
TEST_F(RenderCommandTest, CtrlCStopsTheRenderAndLeavesTheFolderAsItWas) {
  // Long enough that the render is still going when the signal comes.
  const auto frames = static_cast<std::size_t>(40 * 48000);
  // Three sources of 40 s each, rendered binaurally at order 7, keep the child busy long enough.
  testing::write_sound_file(dir_ / "long.wav", testing::sine_samples(frames, 1, 48000), 1, 48000);
  QIROProject project;
  for (int i = 0; i < 3; ++i)
    project.add_source("s" + std::to_string(i), "Long " + std::to_string(i), "long.wav",
                       {Value(i - 1.0), Value(0.0), Value(2.0)});
  testing::write_bytes(dir_ / "long.qiroproject", json_dumps(project.to_dict(), JsonLayout::Indented));
  const auto before = folder_listing(dir_.path());

  // QIRO_BINARY_DIR is a compile-time macro naming the build tree, where the built program lives.
  const std::string qiro = QIRO_BINARY_DIR "/src/qiro";
  std::vector<std::string> args{qiro, "render", path("long.qiroproject"), "--format", "binaural", "--order",
                                "7",  "-o",     path("out.wav")};
  std::vector<char*> argv;
  // posix_spawn takes mutable char pointers, which point into args, so args must outlive the
  // spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int err_pipe[2];
  ASSERT_EQ(pipe(err_pipe), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's stderr goes to the pipe's write end, and the read end is closed in the child.
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
  posix_spawn_file_actions_addclose(&actions, err_pipe[0]);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, qiro.c_str(), &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  // Closing the parent's copy of the write end lets read return 0 once the child exits, instead of
  // blocking forever.
  close(err_pipe[1]);

  // Once the mix has begun, a temporary file is being written: interrupt then.
  std::string err;
  char buffer[512];
  while (err.find("Creating spatial mix...") == std::string::npos) {
    const ssize_t n = read(err_pipe[0], buffer, sizeof buffer);
    // On end of file or error the loop stops, so a child that ends early fails the assert below
    // instead of hanging.
    if (n <= 0) break;
    err.append(buffer, static_cast<std::size_t>(n));
  }
  ASSERT_NE(err.find("Creating spatial mix..."), std::string::npos) << err;
  kill(pid, SIGINT);
  // Draining to end of file captures the messages sent after the signal and keeps the child from
  // blocking on a full pipe.
  for (ssize_t n; (n = read(err_pipe[0], buffer, sizeof buffer)) > 0;) err.append(buffer, static_cast<std::size_t>(n));
  close(err_pipe[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // The child must exit on its own with a status rather than be killed by the signal, which shows
  // it handled SIGINT.
  ASSERT_TRUE(WIFEXITED(status)) << err;
  EXPECT_EQ(WEXITSTATUS(status), kExitCancelled) << err;
  EXPECT_NE(err.find("qiro render: Cancelled\n"), std::string::npos) << err;
  // No temporary file or out.wav may be left behind.
  EXPECT_EQ(folder_listing(dir_.path()), before);
}

}  // namespace
}  // namespace qiro::tools
