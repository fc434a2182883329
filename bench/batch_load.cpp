// Loading 8 sources x 60 s (44.1 kHz mono 24-bit WAV, as bench_cli_export
// writes them) into the sample store: one add_audio_to_project after another
// against add_audio_files (decoded in parallel, one thread per core).
// Medians of five interleaved runs, with the load average.
//
//   ./bench_batch_load

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "integration/sampler_bridge.h"
#include "sine_source.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kSources = 8;
constexpr int kSeconds = 60;
constexpr int kRate = 44100;
// An odd number of runs, so the median is a single middle value.
constexpr int kRuns = 5;

// Each call builds a fresh store, so every run loads into an empty one. The count is checked after
// the clock stops; on failure it prints a message but still returns the time.
double timed_load(const std::vector<qiro::TransparentSamplerBridge::SourceToAdd>& sources, bool parallel) {
  qiro::SamplerBridge store;
  const auto start = Clock::now();
  if (parallel) {
    store.add_audio_files(sources);
  } else {
    // Passes the same path, id and name that add_audio_files receives, so both paths load
    // identical input.
    for (const auto& s : sources) store.add_audio_to_project(s.filepath, s.source_id, s.name);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (store.get_sources().size() != sources.size()) std::fprintf(stderr, "load failed\n");
  return seconds;
}

// Takes its argument by value, so sorting leaves the caller's vector in run order. With five runs
// it returns element 2.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Returns the first field of /proc/loadavg (the one-minute average), or 0 if the file cannot be
// read or parsed.
double load_average() {
  double one_minute = 0;
  if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &one_minute) != 1) one_minute = 0;
    std::fclose(f);
  }
  return one_minute;
}

}  // namespace

int main() {
  std::string pattern = (fs::temp_directory_path() / "qiro-load-bench-XXXXXX").string();
  const fs::path folder = mkdtemp(pattern.data());
  std::vector<qiro::TransparentSamplerBridge::SourceToAdd> sources;
  for (int i = 0; i < kSources; ++i) {
    const fs::path wav = folder / ("source" + std::to_string(i) + ".wav");
    bench_support::write_sine_source(wav, i, kSeconds, kRate);
    sources.push_back({wav.string(), std::nullopt, std::nullopt});
  }
  std::vector<double> sequential, parallel;
  // Sequential and parallel loads alternate within each run, so drift in the machine's load
  // touches both alike.
  for (int run = 0; run < kRuns; ++run) {
    sequential.push_back(timed_load(sources, false));
    parallel.push_back(timed_load(sources, true));
    std::printf("run %d (load %.2f): sequential %.3f s, parallel %.3f s\n", run + 1, load_average(), sequential.back(),
                parallel.back());
  }
  // The last figure is parallel over sequential; below 1 means the parallel load was faster, for
  // example 0.5 / 2.0 = 0.25 x.
  std::printf("%d x %d s on %u cores: sequential %.3f s, parallel %.3f s (medians): %.2f x\n", kSources, kSeconds,
              std::thread::hardware_concurrency(), median(sequential), median(parallel),
              median(parallel) / median(sequential));
  fs::remove_all(folder);
  return 0;
}
