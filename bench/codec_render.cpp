// Rendering costs of the codec: binaural rendering (FFT vs direct
// convolution of the same work), the diffuse reverberation, and the facade's
// mix with a room, with the memory pool and with it bypassed.
//
// Run: ./bench_codec_render --benchmark_counters_tabular=true
// The facade benchmarks run each variant in a child process and report its
// resident memory after building the scene, the peak, and the rise of the
// peak during the mixes.

#include <benchmark/benchmark.h>

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/qiro/codec/binauralizer.h"
#include "core/qiro/codec/convolution.h"
#include "core/qiro/codec/core.h"
#include "core/qiro/codec/noise.h"
#include "core/qiro/codec/resources.h"
#include "core/qiro/codec/room_acoustics.h"

namespace {

using namespace qiro::codec;

constexpr int kRate = 48000;
constexpr Eigen::Index kTenSeconds = 10 * kRate;

AmbisonicSignal noise_signal(Eigen::Index channels, Eigen::Index samples, std::uint64_t seed) {
  AmbisonicSignal signal(channels, samples);
  NormalNoise noise(seed);
  for (Eigen::Index c = 0; c < channels; ++c)
    for (Eigen::Index t = 0; t < samples; ++t) signal(c, t) = 0.1 * noise.next();
  return signal;
}

const AmbisonicSignal& order3_ten_seconds() {
  static const AmbisonicSignal signal = noise_signal(16, kTenSeconds, 7);
  return signal;
}

std::shared_ptr<HRTFData> database() {
  static const auto db = std::make_shared<HRTFData>(generate_synthetic_hrtf_database(kRate));
  return db;
}

void BM_BinauralizeFft(benchmark::State& state) {
  const AmbisonicSignal& signal = order3_ten_seconds();
  const auto db = database();
  for (auto _ : state) benchmark::DoNotOptimize(binauralize_ambisonics(signal, db));
  state.counters["audio_seconds"] = 10;
}
BENCHMARK(BM_BinauralizeFft)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The same 16 x 2 convolutions as plain nested loops.
void BM_BinauralizeDirect(benchmark::State& state) {
  const AmbisonicSignal& signal = order3_ten_seconds();
  const auto db = database();
  const auto n = static_cast<std::size_t>(signal.cols());
  std::vector<std::span<const double>> inputs;
  KernelMatrix kernels(2);
  for (Eigen::Index c = 0; c < 16; ++c) {
    inputs.emplace_back(signal.row(c).data(), n);
    for (int ear = 0; ear < 2; ++ear) kernels[ear].emplace_back((*db->sh_hrtfs)[ear].row(c).data(), 256);
  }
  for (auto _ : state) benchmark::DoNotOptimize(convolve_mix_window(inputs, kernels, 0, n, ConvolutionMethod::Direct));
  state.counters["audio_seconds"] = 10;
}
BENCHMARK(BM_BinauralizeDirect)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_DiffuseReverberation(benchmark::State& state) {
  const AmbisonicSignalF signal = order3_ten_seconds().cast<float>();
  double seconds = 0.0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(apply_diffuse_reverberation(signal, 2.0, kRate, 300.0));
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  state.counters["s_per_audio_s"] = seconds / static_cast<double>(state.iterations()) / 10.0;
}
BENCHMARK(BM_DiffuseReverberation)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

// The facade benchmark runs each variant in a child process of this
// program, so that each has its own peak resident memory (getrusage).
QIROCodec& build_scene() {
  static QIROCodec* codec = [] {
    auto* c = new QIROCodec(3, kRate);
    for (int s = 0; s < 16; ++s) {
      const AmbisonicSignal mono = noise_signal(1, kTenSeconds, 100 + s) * 0.3;
      const MonoSignal audio = mono.row(0).transpose();
      c->add_mono_source("source" + std::to_string(s), audio, {0.4 * s, 0.1, 1.0 + 0.25 * s});
    }
    c->set_room_model({8.0, 3.5, 12.0}, {{"floor", 0.3}, {"ceiling", 0.6}}, 0.8);
    return c;
  }();
  return *codec;
}

double peak_resident_mb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// User plus system CPU time of this process so far, in seconds.
double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Child mode: builds the scene, runs `calls` mixes and prints
// "<mean seconds per call> <mean CPU seconds per call> <resident MB before
// the calls> <peak resident MB before them> <peak resident MB>".
int run_facade_child(bool use_pool, int calls) {
  // A fixed threshold sends every large block to its own mapping and back to
  // the system when freed, so both variants measure live memory rather than
  // the heap's adaptive layout.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  QIROCodec& codec = build_scene();
  get_memory_pool().set_bypass(!use_pool);
  const double before = resident_memory_mb();
  const double peak_before = peak_resident_mb();
  double seconds = 0.0;
  const double cpu_before = cpu_seconds();
  for (int i = 0; i < calls; ++i) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(codec.process());
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  const double cpu = (cpu_seconds() - cpu_before) / calls;
  std::printf("%.6f %.6f %.1f %.1f %.1f\n", seconds / calls, cpu, before, peak_before, peak_resident_mb());
  return 0;
}

struct ChildResult {
  double seconds = 0.0;
  double cpu_seconds = 0.0;
  double before_mb = 0.0;
  double scene_peak_mb = 0.0;
  double peak_mb = 0.0;
};

ChildResult facade_in_child(bool use_pool) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string command = "'" + self + "' --facade-child " + (use_pool ? "pool" : "plain");
  FILE* child = popen(command.c_str(), "r");
  ChildResult result;
  if (child == nullptr) return result;
  if (std::fscanf(child, "%lf %lf %lf %lf %lf", &result.seconds, &result.cpu_seconds, &result.before_mb,
                  &result.scene_peak_mb, &result.peak_mb) != 5)
    result = ChildResult{};
  pclose(child);
  return result;
}

void BM_FacadeProcess(benchmark::State& state) {
  const bool use_pool = state.range(0) == 1;
  ChildResult result;
  for (auto _ : state) {
    result = facade_in_child(use_pool);
    state.SetIterationTime(result.seconds);
  }
  state.counters["cpu_s_per_call"] = result.cpu_seconds;
  state.counters["rss_scene_mb"] = result.before_mb;
  state.counters["peak_rss_mb"] = result.peak_mb;
  state.counters["rise_mb"] = result.peak_mb - std::max(result.before_mb, result.scene_peak_mb);
}
// Each child times three mixes after building the 16-source scene.
BENCHMARK(BM_FacadeProcess)
    ->ArgName("pool")
    ->Arg(0)
    ->Arg(1)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--facade-child")
    return run_facade_child(std::string_view(argv[2]) == "pool", 3);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
