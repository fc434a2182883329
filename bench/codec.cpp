// Speed of the encoder and of the layered export, each next to a plain
// baseline measured in the same run:
//  - encode_mono_source of 60 s at 48 kHz (orders 1, 3, 7) against memcpy of
//    the same number of output bytes, both destinations touched beforehand;
//  - save_audio_as_qiro of 8 mono layers x 60 s at order 3 to /tmp against
//    fwrite of the same number of bytes plus the same fflush + fsync;
//  - rotate_ambisonics of 10 s at 48 kHz (orders 3, 7) against memcpy of the
//    same number of bytes, and the same rotation into a touched destination;
//  - building a SoundFieldRotation at orders 7, 15 and 30, and rotating one
//    1024-sample block at order 7 with the build included (what a
//    head-tracked renderer would do every block; it must stay well inside 1 ms).
// The ratios are printed after the table.
//
// `bench_codec --export-only` runs one export and nothing else, for measuring
// peak resident memory: /usr/bin/time -v ./bench_codec --export-only

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/qiro/codec/encoders.h"
#include "core/qiro/codec/processors.h"
#include "core/qiro/codec/sound_field_rotation.h"
#include "core/qiro_export.h"

namespace {

constexpr std::size_t kSamples = 60 * 48000;
constexpr Eigen::Index kRotationSamples = 10 * 48000;
constexpr Eigen::Index kBlockSamples = 1024;
constexpr int kExportLayers = 8;
constexpr int kExportOrder = 3;

const std::vector<double>& mono_signal() {
  static const std::vector<double> signal = [] {
    std::mt19937 rng(1);
    std::uniform_real_distribution<double> uniform(-0.5, 0.5);
    std::vector<double> s(kSamples);
    for (auto& v : s) v = uniform(rng);
    return s;
  }();
  return signal;
}

std::size_t channels_of(int order) {
  const auto side = static_cast<std::size_t>(order) + 1;
  return side * side;
}

// The library function as callers use it: a fresh result array per call.
void BM_EncodeMonoSource(benchmark::State& state) {
  const int order = static_cast<int>(state.range(0));
  const std::span<const double> audio(mono_signal());
  for (auto _ : state) {
    auto layer = qiro::codec::encode_mono_source(audio, {0.3, 0.1, 2.0}, order);
    benchmark::DoNotOptimize(layer.data());
  }
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations() * channels_of(order) * kSamples * sizeof(double)));
}

// The same encoding into a destination touched before timing.
void BM_EncodeIntoTouched(benchmark::State& state) {
  const int order = static_cast<int>(state.range(0));
  const std::vector<double>& audio = mono_signal();
  // Filled with ones, not zeros: a zero fill may be turned into calloc and
  // leave the pages untouched.
  qiro::codec::AmbisonicSignal out =
      qiro::codec::AmbisonicSignal::Constant(static_cast<Eigen::Index>(channels_of(order)), kSamples, 1.0);
  for (auto _ : state) {
    const qiro::codec::MonoSourceEncoder encoder({0.3, 0.1, 2.0}, order);
    for (Eigen::Index k = 0; k < encoder.channels(); ++k) {
      encoder.encode_channel(k, audio.data(), kSamples, 1, out.row(k).data());
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations() * channels_of(order) * kSamples * sizeof(double)));
}

void BM_Memcpy(benchmark::State& state) {
  const std::size_t bytes = channels_of(static_cast<int>(state.range(0))) * kSamples * sizeof(double);
  std::vector<char> source(bytes, 1);
  std::vector<char> destination(bytes, 0);
  for (auto _ : state) {
    std::memcpy(destination.data(), source.data(), bytes);
    benchmark::DoNotOptimize(destination.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

qiro::codec::AmbisonicSignal random_field(int order, Eigen::Index samples) {
  std::mt19937 rng(static_cast<unsigned>(order));
  std::uniform_real_distribution<double> uniform(-0.5, 0.5);
  qiro::codec::AmbisonicSignal field(static_cast<Eigen::Index>(channels_of(order)), samples);
  for (Eigen::Index i = 0; i < field.size(); ++i) field.data()[i] = uniform(rng);
  return field;
}

// memcpy of the bytes of a 10 s field of the order: the rotation's baseline.
void BM_MemcpyTenSeconds(benchmark::State& state) {
  const std::size_t bytes =
      channels_of(static_cast<int>(state.range(0))) * static_cast<std::size_t>(kRotationSamples) * sizeof(double);
  std::vector<char> source(bytes, 1);
  std::vector<char> destination(bytes, 0);
  for (auto _ : state) {
    std::memcpy(destination.data(), source.data(), bytes);
    benchmark::DoNotOptimize(destination.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

// The library function as callers use it: matrix build and a fresh result.
void BM_RotateAmbisonics(benchmark::State& state) {
  const int order = static_cast<int>(state.range(0));
  const qiro::codec::AmbisonicSignal field = random_field(order, kRotationSamples);
  for (auto _ : state) {
    auto rotated = qiro::codec::rotate_ambisonics(field, 0.4, -0.3, 0.2);
    benchmark::DoNotOptimize(rotated.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * field.size() * sizeof(double)));
}

// The same rotation into a destination touched before timing.
void BM_RotateIntoTouched(benchmark::State& state) {
  const int order = static_cast<int>(state.range(0));
  const qiro::codec::AmbisonicSignal field = random_field(order, kRotationSamples);
  qiro::codec::AmbisonicSignal out = qiro::codec::AmbisonicSignal::Constant(field.rows(), field.cols(), 1.0);
  for (auto _ : state) {
    qiro::codec::SoundFieldRotation(order, 0.4, -0.3, 0.2).apply(field, out);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * field.size() * sizeof(double)));
}

void BM_RotationMatrixBuild(benchmark::State& state) {
  const int order = static_cast<int>(state.range(0));
  double angle = 0.1;
  for (auto _ : state) {
    const qiro::codec::SoundFieldRotation rotation(order, angle, -0.3, 0.2);
    benchmark::DoNotOptimize(rotation.block(order).data());
    angle += 1e-6;  // a new rotation every time, as head tracking asks
  }
}

// One head-tracked block: build the rotation, rotate 1024 samples.
void BM_RotateBlockWithBuild(benchmark::State& state) {
  const int order = static_cast<int>(state.range(0));
  const qiro::codec::AmbisonicSignal block = random_field(order, kBlockSamples);
  qiro::codec::AmbisonicSignal out(block.rows(), block.cols());
  double angle = 0.1;
  for (auto _ : state) {
    qiro::codec::SoundFieldRotation(order, angle, -0.3, 0.2).apply(block, out);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
    angle += 1e-6;
  }
}

qiro::LayerAudioMap export_layers() {
  qiro::LayerAudioMap layers;
  for (int i = 0; i < kExportLayers; ++i) {
    std::vector<double> samples = mono_signal();
    samples[0] = i;  // distinct layers
    layers.set("layer" + std::to_string(i), qiro::AudioBuffer::make_1d(std::move(samples)));
  }
  return layers;
}

std::filesystem::path bench_path(const char* name) {
  return std::filesystem::temp_directory_path() / (std::string("qiro-bench-") + std::to_string(::getpid()) + name);
}

bool enough_disk(benchmark::State& state, std::uint64_t needed) {
  const auto space = std::filesystem::space(std::filesystem::temp_directory_path());
  if (space.available >= needed) return true;
  state.SkipWithError(("not enough free disk space in /tmp: need " + std::to_string(needed >> 20) + " MiB").c_str());
  return false;
}

std::uint64_t g_export_bytes = 0;

void BM_SaveAudioAsQiro(benchmark::State& state) {
  const qiro::LayerAudioMap layers = export_layers();
  const std::uint64_t expected =
      kExportLayers * channels_of(kExportOrder) * kSamples * sizeof(float) + (std::uint64_t{64} << 20);
  if (!enough_disk(state, 2 * expected)) return;
  const auto path = bench_path(".qiro");
  for (auto _ : state) {
    const std::string written = qiro::save_audio_as_qiro(layers, path.string(), std::nullopt, {}, kExportOrder);
    state.PauseTiming();
    g_export_bytes = std::filesystem::file_size(written);
    std::filesystem::remove(written);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g_export_bytes));
}

void BM_FwriteFsync(benchmark::State& state) {
  const std::uint64_t bytes = g_export_bytes
                                  ? g_export_bytes
                                  : 26 + kExportLayers * (channels_of(kExportOrder) * kSamples * sizeof(float) + 80);
  if (!enough_disk(state, 2 * bytes)) return;
  // Written in 1 MiB pieces, as the exporter hands its data to the kernel.
  std::vector<char> buffer(std::size_t{1} << 20, 1);
  const auto path = bench_path(".raw");
  for (auto _ : state) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    for (std::uint64_t left = bytes; left > 0;) {
      const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
      std::fwrite(buffer.data(), 1, piece, file);
      left -= piece;
    }
    std::fflush(file);
    ::fsync(::fileno(file));
    std::fclose(file);
    state.PauseTiming();
    std::filesystem::remove(path);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

BENCHMARK(BM_Memcpy)->Arg(1)->Arg(3)->Arg(7)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_EncodeIntoTouched)->Arg(1)->Arg(3)->Arg(7)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_EncodeMonoSource)->Arg(1)->Arg(3)->Arg(7)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_MemcpyTenSeconds)->Arg(3)->Arg(7)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_RotateIntoTouched)->Arg(3)->Arg(7)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_RotateAmbisonics)->Arg(3)->Arg(7)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_RotationMatrixBuild)->Arg(7)->Arg(15)->Arg(30)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RotateBlockWithBuild)->Arg(7)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SaveAudioAsQiro)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_FwriteFsync)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Console output plus the ratios of each measurement to its baseline.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const auto rate = run.counters.find("bytes_per_second");
      if (rate != run.counters.end()) rates_[run.benchmark_name()] = rate->second.value;
      times_[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::cout << "\nRatios (same run):\n";
    for (int order : {1, 3, 7}) {
      const std::string memcpy_name = "BM_Memcpy/" + std::to_string(order) + "/min_time:2.000/real_time";
      for (const char* encode : {"BM_EncodeIntoTouched", "BM_EncodeMonoSource"}) {
        const std::string name = std::string(encode) + "/" + std::to_string(order) + "/min_time:2.000/real_time";
        if (rates_.count(name) && rates_.count(memcpy_name)) {
          std::printf("  %-22s order %d: %.2f x memcpy throughput\n", encode, order,
                      rates_[name] / rates_[memcpy_name]);
        }
      }
    }
    for (int order : {3, 7}) {
      const std::string memcpy_name = "BM_MemcpyTenSeconds/" + std::to_string(order) + "/min_time:2.000/real_time";
      for (const char* rotate : {"BM_RotateIntoTouched", "BM_RotateAmbisonics"}) {
        const std::string name = std::string(rotate) + "/" + std::to_string(order) + "/min_time:2.000/real_time";
        if (rates_.count(name) && rates_.count(memcpy_name)) {
          std::printf("  %-22s order %d: %.2f x memcpy throughput\n", rotate, order,
                      rates_[name] / rates_[memcpy_name]);
        }
      }
    }
    const std::string save = "BM_SaveAudioAsQiro/iterations:3/real_time";
    const std::string baseline = "BM_FwriteFsync/iterations:3/real_time";
    if (times_.count(save) && times_.count(baseline)) {
      std::printf("  save_audio_as_qiro wall time: %.2f x fwrite+fsync of the same bytes\n",
                  times_[save] / times_[baseline]);
    }
  }

 private:
  std::map<std::string, double> rates_;
  std::map<std::string, double> times_;
};

int export_only() {
  const qiro::LayerAudioMap layers = export_layers();
  const auto path = bench_path(".qiro");
  const std::string written = qiro::save_audio_as_qiro(layers, path.string(), std::nullopt, {}, kExportOrder);
  const auto bytes = std::filesystem::file_size(written);
  std::filesystem::remove(written);
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  std::printf("exported %llu bytes; input audio %zu MiB; peak RSS %ld MiB\n", static_cast<unsigned long long>(bytes),
              kExportLayers * kSamples * sizeof(double) >> 20, usage.ru_maxrss >> 10);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--export-only") return export_only();
  }
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
