// Audio sources: loading through the sample store against a plain libsndfile
// read, and building a composition of eight one-minute sources.
//
//   ./bench_audio --benchmark_filter=Load
//   ./bench_audio --benchmark_filter=Composition   (own process: peak memory is per process)

#include <benchmark/benchmark.h>
#include <sndfile.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "core/base/atomic_file.h"
#include "core/state_manager.h"
#include "integration/resampling.h"
#include "integration/sampler_bridge.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Creates a uniquely named folder under the system temporary directory and removes it, with
// everything written into it, when destroyed.
class BenchFolder {
 public:
  BenchFolder() {
    std::string pattern = (fs::temp_directory_path() / "qiro-bench-XXXXXX").string();
    // mkdtemp rewrites the six trailing X characters in place, so it needs the writable buffer of
    // a non-const string.
    path_ = mkdtemp(pattern.data());
  }
  ~BenchFolder() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Function-local static: the first caller creates the one folder, every later call returns the
// same one, and it is removed at program exit.
const BenchFolder& folder() {
  static BenchFolder folder;
  return folder;
}

// Writes seconds × rate frames, one second per block, where channel c is a sine at 220 + 110·c Hz
// with amplitude 0.5. For example, 600 s at 48000 Hz gives 28,800,000 frames written in 600 full
// blocks.
void write_sine_wav(const fs::path& path, double seconds, int channels, int rate, int format) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = format;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  const auto total = static_cast<std::size_t>(seconds * rate);
  // One second of interleaved frames: rate × channels doubles, for example 96,000 for stereo at 48
  // kHz.
  std::vector<double> block(static_cast<std::size_t>(rate) * static_cast<std::size_t>(channels));
  for (std::size_t start = 0; start < total; start += static_cast<std::size_t>(rate)) {
    // Only the last block can be short. For example, 1.5 s at 48000 Hz gives a second block of
    // 24,000 frames.
    const std::size_t frames = std::min<std::size_t>(static_cast<std::size_t>(rate), total - start);
    for (std::size_t f = 0; f < frames; ++f) {
      for (int c = 0; c < channels; ++c) {
        block[f * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)] =
            0.5 * std::sin(2.0 * M_PI * (220.0 + 110.0 * c) * static_cast<double>(start + f) / rate);
      }
    }
    // libsndfile converts the doubles to whatever sample format info.format names.
    sf_writef_double(file, block.data(), static_cast<sf_count_t>(frames));
  }
  sf_close(file);
}

// Written once, on the first call, as ten minutes of stereo 48 kHz 24-bit PCM. Both load
// benchmarks call this before their loops, so writing the file is never timed.
const std::string& ten_minute_wav() {
  static const std::string path = [] {
    const fs::path p = folder().path() / "ten_minutes.wav";
    write_sine_wav(p, 600.0, 2, 48000, SF_FORMAT_WAV | SF_FORMAT_PCM_24);
    return p.string();
  }();
  return path;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// CPU time of the calling thread: steadier than wall time on a shared machine.
double thread_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

double peak_rss_mb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // ru_maxrss is in kilobytes on Linux, so dividing by 1024 gives MiB. It is the peak of the whole
  // process, not of one benchmark.
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// ------------------------------------------------------------------ loading

void BM_LoadPlainSfReadfDouble(benchmark::State& state) {
  const std::string& path = ten_minute_wav();
  for (auto _ : state) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    // Room for every frame of every channel: 28,800,000 × 2 doubles, about 439 MiB for the
    // ten-minute file.
    std::vector<double> samples(static_cast<std::size_t>(info.frames) * static_cast<std::size_t>(info.channels));
    sf_readf_double(file, samples.data(), info.frames);
    sf_close(file);
    benchmark::DoNotOptimize(samples.data());
  }
}
BENCHMARK(BM_LoadPlainSfReadfDouble)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_LoadAddAudioToProject(benchmark::State& state) {
  const std::string& path = ten_minute_wav();
  // Resets shared state so samples left over from earlier runs do not change this one.
  qiro::reset_state_manager_for_testing();
  qiro::SamplerBridge store;
  for (auto _ : state) {
    // Only the add is timed. Removing the sample outside the timed span keeps one copy in the
    // store at a time.
    const auto id = store.add_audio_to_project(path);
    state.PauseTiming();
    store.remove_sample(*id);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_LoadAddAudioToProject)->Unit(benchmark::kMillisecond)->Iterations(5);

// ------------------------------------------------------------------ composition

void BM_Composition8x60s(benchmark::State& state) {
  constexpr int kSources = 8;
  constexpr double kSeconds = 60.0;
  qiro::reset_state_manager_for_testing();
  qiro::SamplerBridge store;
  std::vector<qiro::Value> sources;
  // Sums each stored source as doubles. For example, 60 s × 44100 = 2,646,000 samples × 8 bytes is
  // about 20.2 MiB per source, about 161.5 MiB for eight.
  double stored_mb = 0.0;
  for (int i = 0; i < kSources; ++i) {
    const fs::path p = folder().path() / ("source" + std::to_string(i) + ".wav");
    write_sine_wav(p, kSeconds, 1, 44100, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    const std::string id = *store.add_audio_to_project(p.string());
    stored_mb += static_cast<double>(store.get_source_audio(id)->sample_count() * sizeof(double)) / 1048576.0;
    // The first position coordinate runs from -4 for source 0 to 3 for source 7, so no two sources
    // share a place.
    sources.emplace_back(qiro::ValueMap{{"id", id}, {"position", qiro::Value::position(i - 4.0, 0.0, 2.0)}});
  }

  const std::string output = (folder().path() / "scene.qiro").string();
  double total_seconds = 0.0;
  double total_cpu_seconds = 0.0;
  for (auto _ : state) {
    const auto start = Clock::now();
    // Thread CPU time is taken beside wall time; a large gap between them means the export waited,
    // for example on disk.
    const double cpu_start = thread_cpu_seconds();
    if (!store.create_qiro_composition(sources, output, 3, 48000)) state.SkipWithError("export failed");
    total_seconds += seconds_since(start);
    total_cpu_seconds += thread_cpu_seconds() - cpu_start;
  }

  // Plain writing of as many bytes as the file holds, through the same
  // atomic writer (temporary file, fsync, rename).
  const auto file_bytes = static_cast<std::size_t>(fs::file_size(output));
  const std::vector<char> chunk(1 << 20, 1);
  const auto write_start = Clock::now();
  {
    // The inner scope ends the writer before the clock is read, so its cleanup counts as part of
    // the write.
    qiro::AtomicFileWriter writer(folder().path() / "plain.bin");
    for (std::size_t done = 0; done < file_bytes; done += chunk.size()) {
      // The last piece is the remainder. For example, a 2.5 MiB file is written as 1, 1 and 0.5
      // MiB.
      writer.write(chunk.data(), std::min(chunk.size(), file_bytes - done));
    }
    writer.commit();
  }
  const double write_seconds = seconds_since(write_start);
  fs::remove(folder().path() / "plain.bin");

  const double runs = static_cast<double>(state.iterations());
  // The length of 60 s of 44.1 kHz frames after conversion to 48 kHz, about 2,880,000 frames.
  const double frames48k = static_cast<double>(qiro::resampled_length(44100 * 60, 44100, 48000));
  const double resampled_mb = kSources * frames48k * sizeof(double) / 1048576.0;
  // One layer's 16 float channels: about 2,880,000 × 16 × 4 bytes, roughly 176 MiB.
  const double encoded_layer_mb = 16 * frames48k * sizeof(float) / 1048576.0;
  // Layers are resampled as the writer reaches them: one resampled layer is
  // held at a time, never the whole converted scene.
  state.counters["total_s"] = total_seconds / runs;
  state.counters["total_cpu_s"] = total_cpu_seconds / runs;
  state.counters["write_only_s"] = write_seconds;
  state.counters["total_over_write"] = total_seconds / runs / write_seconds;
  state.counters["file_MB"] = static_cast<double>(file_bytes) / 1048576.0;
  state.counters["peak_rss_MB"] = peak_rss_mb();
  // Goal: the stored sources, one resampled layer (resampled_mb / 8, about 22 MiB), one encoded
  // layer and 64 MiB headroom, roughly 423 MiB in all.
  state.counters["goal_MB"] = stored_mb + resampled_mb / kSources + encoded_layer_mb + 64.0;
  fs::remove(output);
}
BENCHMARK(BM_Composition8x60s)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
