// Right-minus-left energy (dB) of one white-noise source ahead, to the
// right, to the left and behind, rendered for headphones at order 3 and
// 48 kHz, for three heads side by side in one run:
//  - before: `qiro export` then `qiro binaural` without --hrtf of an older
//    build (QIRO_BASELINE_BIN), whose default head was the synthetic one;
//  - synthetic: today's synthetic head, on the same encoded noise;
//  - kemar: today's `qiro export` then `qiro binaural` without --hrtf (the
//    MIT KEMAR head).
// Goals for the synthetic head: front and back 0 +- 1 dB, right >= +6 dB,
// left <= -6 dB.
//
//   QIRO_BASELINE_BIN=/path/to/older/qiro ./bench_head_balance --benchmark_counters_tabular=true

#include <benchmark/benchmark.h>
#include <sndfile.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/qiro/codec/binauralizer.h"
#include "core/qiro/codec/encoders.h"
#include "core/qiro/codec/noise.h"
#include "process_timing.h"

namespace {

namespace fs = std::filesystem;
using namespace qiro;

constexpr int kRate = 48000;
constexpr int kOrder = 3;
constexpr double kSeconds = 2.0;

struct Direction {
  const char* name;
  double x, z;  // metres, the listener at the origin
};
constexpr Direction kDirections[] = {{"front", 0, 2}, {"right", 2, 0}, {"left", -2, 0}, {"back", 0, -2}};

std::vector<double> noise() {
  codec::NormalNoise draws(11);
  std::vector<double> samples = draws.draw(static_cast<std::size_t>(kSeconds * kRate));
  for (double& v : samples) v *= 0.1;
  return samples;
}

double right_minus_left_db(double left, double right) { return 10 * std::log10(right / left); }

// Ear energies of a stereo WAV.
std::pair<double, double> ear_energies(const fs::path& wav) {
  SF_INFO info{};
  SNDFILE* file = sf_open(wav.c_str(), SFM_READ, &info);
  if (file == nullptr || info.channels != 2) return {NAN, NAN};
  std::vector<double> samples(static_cast<std::size_t>(info.frames) * 2);
  sf_readf_double(file, samples.data(), info.frames);
  sf_close(file);
  double left = 0.0, right = 0.0;
  for (std::size_t i = 0; i < samples.size(); i += 2) {
    left += samples[i] * samples[i];
    right += samples[i + 1] * samples[i + 1];
  }
  return {left, right};
}

// `qiro export` then `qiro binaural` (no --hrtf) of a one-source project.
double cli_right_minus_left(const std::string& qiro, const fs::path& folder, const Direction& d) {
  QIROProject project;
  project.add_source("n", "Noise", (folder / "noise.wav").string(), {Value(d.x), Value(0.0), Value(d.z)});
  const fs::path scene = folder / (std::string(d.name) + ".qiroproject");
  write_file_atomically(scene, json_dumps(project.to_dict(), JsonLayout::Indented));
  const fs::path qiro_file = folder / (std::string(d.name) + ".qiro");
  const fs::path wav = folder / (std::string(d.name) + ".wav");
  const std::string quiet = " >/dev/null 2>&1";
  if (std::system(
          ("'" + qiro + "' export '" + scene.string() + "' -o '" + qiro_file.string() + "' --rate 48000" + quiet)
              .c_str()) != 0 ||
      std::system(("'" + qiro + "' binaural '" + qiro_file.string() + "' -o '" + wav.string() + "'" + quiet).c_str()) !=
          0)
    return NAN;
  const auto [left, right] = ear_energies(wav);
  return right_minus_left_db(left, right);
}

void BM_HeadBalance(benchmark::State& state) {
  bench_support::BenchFolder folder;
  const std::vector<double> samples = noise();
  {
    SF_INFO info{};
    info.samplerate = kRate;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* file = sf_open((folder.path() / "noise.wav").c_str(), SFM_WRITE, &info);
    sf_writef_double(file, samples.data(), static_cast<sf_count_t>(samples.size()));
    sf_close(file);
  }
  const char* baseline = std::getenv("QIRO_BASELINE_BIN");
  const std::string current = bench_support::qiro_binary().string();
  const auto synthetic = std::make_shared<codec::HRTFData>(codec::generate_synthetic_hrtf_database(kRate));
  for (auto _ : state) {
    for (const Direction& d : kDirections) {
      const std::string name(d.name);
      if (baseline != nullptr) state.counters[name + "_before_dB"] = cli_right_minus_left(baseline, folder.path(), d);
      const codec::AmbisonicSignal signal = codec::encode_mono_source(
          std::span<const double>(samples), codec::convert_to_spherical({d.x, 0.0, d.z}), kOrder);
      const codec::StereoSignal ears = codec::binauralize_ambisonics(signal, synthetic, false);
      state.counters[name + "_synthetic_dB"] =
          right_minus_left_db(ears.row(0).squaredNorm(), ears.row(1).squaredNorm());
      state.counters[name + "_kemar_dB"] = cli_right_minus_left(current, folder.path(), d);
    }
  }
}
BENCHMARK(BM_HeadBalance)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
