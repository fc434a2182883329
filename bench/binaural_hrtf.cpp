// `qiro binaural` of a 60 s order-3 scene at 48 kHz with the measured KEMAR
// head (/usr/share/libmysofa/default.sofa) against the synthetic head, in the
// same run. Each KEMAR iteration starts with an empty fit cache, so it pays
// for reading the SOFA file, resampling it to 48 kHz and fitting its filters,
// as a first `qiro binaural --hrtf` does. Goal: the KEMAR render within 1.5x
// of the synthetic one, and the fit alone under 200 ms.
//
// Run: ./bench_binaural_hrtf --benchmark_counters_tabular=true
// BM_KemarAgainstSynthetic reports both times of every iteration and their
// ratio side by side; the other benchmarks take the parts apart.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "core/qiro/codec/binauralizer.h"
#include "core/qiro/codec/encoders.h"
#include "core/qiro/codec/hrtf_fit.h"
#include "core/qiro/codec/io.h"
#include "core/qiro/codec/noise.h"
#include "tools/binaural_command.h"

namespace {

namespace fs = std::filesystem;
using namespace qiro::codec;
using Clock = std::chrono::steady_clock;

constexpr const char* kKemar = "/usr/share/libmysofa/default.sofa";
constexpr int kRate = 48000;
constexpr int kOrder = 3;
constexpr Eigen::Index kSamples = 60 * kRate;

fs::path scratch(const std::string& name) {
  return fs::temp_directory_path() / ("qiro-bench-hrtf-" + std::to_string(::getpid()) + "-" + name);
}

// Two noise sources at the front left and the right, 60 s, order 3.
const fs::path& scene() {
  static const fs::path path = [] {
    const fs::path file = scratch("scene.qiro");
    QIROFileWriter writer(kOrder, kRate);
    const SphericalCoord positions[] = {{5.5, 0.2, 1.0}, {1.57, 0.0, 1.0}};
    std::uint64_t seed = 3;
    for (const auto& position : positions) {
      NormalNoise noise(seed++);
      MonoSignal audio(kSamples);
      for (Eigen::Index t = 0; t < kSamples; ++t) audio[t] = 0.1 * noise.next();
      writer.add_layer("source" + std::to_string(seed), encode_mono_source(audio, position, kOrder), {});
    }
    writer.write_file(file);
    return file;
  }();
  return path;
}

double render_seconds(const std::string& hrtf) {
  const fs::path output = scratch("out.wav");
  const auto start = Clock::now();
  qiro::tools::render_qiro_binaurally({scene(), output, hrtf});
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  fs::remove(output);
  return seconds;
}

bool have_kemar(benchmark::State& state) {
  if (fs::exists(kKemar)) return true;
  state.SkipWithError("/usr/share/libmysofa/default.sofa is missing (Debian's libmysofa1 ships it)");
  return false;
}

void BM_KemarAgainstSynthetic(benchmark::State& state) {
  if (!have_kemar(state)) return;
  scene();
  double synthetic = 0.0;
  double kemar = 0.0;
  for (auto _ : state) {
    synthetic += render_seconds("");
    clear_sh_hrtf_cache();
    kemar += render_seconds(kKemar);
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["synthetic_s"] = synthetic / n;
  state.counters["kemar_s"] = kemar / n;
  state.counters["ratio"] = kemar / synthetic;
}
BENCHMARK(BM_KemarAgainstSynthetic)->Unit(benchmark::kSecond)->Iterations(3);

void BM_KemarLoadAt48k(benchmark::State& state) {
  if (!have_kemar(state)) return;
  for (auto _ : state) benchmark::DoNotOptimize(load_hrtf_database(kKemar, kRate));
}
BENCHMARK(BM_KemarLoadAt48k)->Unit(benchmark::kMillisecond);

void BM_KemarFit(benchmark::State& state) {
  if (!have_kemar(state)) return;
  static const HRTFData db = load_hrtf_database(kKemar, kRate);
  const int order = static_cast<int>(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(fit_sh_hrtfs(db, order, AmbisonicNormalization::SN3D));
}
BENCHMARK(BM_KemarFit)->Arg(1)->Arg(3)->Arg(5)->Arg(7)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove(scratch("scene.qiro"), ec);
  return 0;
}
