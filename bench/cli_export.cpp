// `qiro export` of a project of 8 sources x 60 s (44.1 kHz mono files) at
// order 3 and 48 kHz, with the command's defaults otherwise (normalisation
// on): the whole process under /usr/bin/time -v (wall time, peak memory),
// beside the sum of its parts measured in the same run in this process:
// decode (libsndfile to doubles), normalise (each source's level measured;
// the gain is applied while encoding), resample (soxr 44.1 -> 48 kHz),
// encode (16 channels per source at its gain, in the export's chunks) and write (as many bytes as the file holds,
// through the atomic writer).
//
//   ./bench_cli_export                 (finds ../src/qiro beside this program)
//   QIRO_BIN=/path/to/qiro ./bench_cli_export

#include <benchmark/benchmark.h>
#include <sndfile.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "core/base/atomic_file.h"
#include "core/base/audio_buffer.h"
#include "core/base/json.h"
#include "core/project.h"
#include "core/qiro/codec/encoders.h"
#include "integration/level_normalization.h"
#include "integration/resampling.h"
#include "process_timing.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kSources = 8;
constexpr double kSeconds = 60.0;
constexpr int kSourceRate = 44100;
constexpr int kExportRate = 48000;
constexpr int kOrder = 3;

using bench_support::BenchFolder;
using bench_support::ProcessFigures;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

fs::path write_scene(const fs::path& folder, int sources = kSources, double seconds = kSeconds) {
  return bench_support::write_scene(folder, sources, seconds, kSourceRate);
}

ProcessFigures run_timed_export(const fs::path& project, const fs::path& output, const fs::path& report) {
  return bench_support::run_timed("'" + bench_support::qiro_binary().string() + "' export '" + project.string() +
                                      "' -o '" + output.string() + "' --rate 48000",
                                  report);
}

std::vector<double> decode(const fs::path& path) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  std::vector<double> samples(static_cast<std::size_t>(info.frames));
  sf_readf_double(file, samples.data(), info.frames);
  sf_close(file);
  return samples;
}

void encode_in_chunks(const qiro::AudioBuffer& audio, const qiro::codec::MonoSourceEncoder& encoder,
                      std::vector<float>& chunk) {
  constexpr std::size_t kChunk = 1 << 16;
  const auto storage = audio.storage();
  for (Eigen::Index k = 0; k < encoder.channels(); ++k) {
    for (std::size_t begin = 0; begin < audio.frames(); begin += kChunk) {
      const std::size_t count = std::min(kChunk, audio.frames() - begin);
      encoder.encode_channel(k, storage->f64() + begin, count, 1, 0.9, chunk.data());
      benchmark::DoNotOptimize(chunk.data());
    }
  }
}

// Writes as many bytes as `size` through the atomic writer (temporary file,
// fsync, rename) and returns the seconds it took.
double raw_write_seconds(const fs::path& path, std::size_t size) {
  const std::vector<char> bytes(1 << 20, 1);
  const auto start = Clock::now();
  qiro::AtomicFileWriter writer(path);
  for (std::size_t done = 0; done < size; done += bytes.size())
    writer.write(bytes.data(), std::min(bytes.size(), size - done));
  writer.commit();
  return seconds_since(start);
}

void BM_CliExport8x60s(benchmark::State& state) {
  BenchFolder folder;
  const fs::path project = write_scene(folder.path());
  const fs::path output = folder.path() / "scene.qiro";

  ProcessFigures process;
  double decode_s = 0, normalize_s = 0, resample_s = 0, encode_s = 0, write_s = 0;
  for (auto _ : state) {
    process = run_timed_export(project, output, folder.path() / "time.txt");
    if (process.exit_code != 0) {
      state.SkipWithError("qiro export failed");
      return;
    }

    std::vector<float> chunk(1 << 16);
    for (int i = 0; i < kSources; ++i) {
      auto start = Clock::now();
      std::vector<double> samples = decode(folder.path() / ("source" + std::to_string(i) + ".wav"));
      decode_s += seconds_since(start);

      start = Clock::now();
      const auto stored = qiro::AudioBuffer::make_1d(std::move(samples));
      benchmark::DoNotOptimize(qiro::rms_level(*stored));
      normalize_s += seconds_since(start);

      start = Clock::now();
      const qiro::AudioBufferPtr resampled = qiro::resample_buffer(*stored, kSourceRate, kExportRate);
      resample_s += seconds_since(start);

      start = Clock::now();
      const qiro::codec::MonoSourceEncoder encoder(qiro::codec::convert_to_spherical({i - 4.0, 0.0, 2.0}), kOrder);
      encode_in_chunks(*resampled, encoder, chunk);
      encode_s += seconds_since(start);
    }

    write_s += raw_write_seconds(folder.path() / "plain.bin", static_cast<std::size_t>(fs::file_size(output)));
  }

  const double parts = decode_s + normalize_s + resample_s + encode_s + write_s;
  state.counters["process_wall_s"] = process.wall_seconds;
  state.counters["process_peak_MB"] = process.peak_mb;
  state.counters["decode_s"] = decode_s;
  state.counters["normalize_s"] = normalize_s;
  state.counters["resample_s"] = resample_s;
  state.counters["encode_s"] = encode_s;
  state.counters["write_s"] = write_s;
  state.counters["parts_sum_s"] = parts;
  state.counters["wall_over_parts"] = parts > 0 ? process.wall_seconds / parts : 0.0;
  // Layers are converted as the writer reaches them and the kernel writes the
  // file while the next layer is resampled, so the export should take about
  // decoding + normalising + the larger of resampling and writing.
  const double overlapped = decode_s + normalize_s + std::max(resample_s, write_s);
  state.counters["overlapped_s"] = overlapped;
  state.counters["wall_over_overlapped"] = overlapped > 0 ? process.wall_seconds / overlapped : 0.0;
  state.counters["wall_over_write"] = write_s > 0 ? process.wall_seconds / write_s : 0.0;
  state.counters["file_MB"] = static_cast<double>(fs::file_size(output)) / 1048576.0;
  const double input_mb = kSources * kSeconds * kSourceRate * sizeof(double) / 1048576.0;
  state.counters["input_f64_MB"] = input_mb;
  // What the process holds beyond its decoded sources (goal: at most 64 MB).
  state.counters["peak_over_input_MB"] = process.peak_mb - input_mb;
}
BENCHMARK(BM_CliExport8x60s)->Unit(benchmark::kSecond)->Iterations(1);

// A large scene: 30 sources x 3 minutes, about 17 GB of output. Skipped when
// the disk cannot hold the file and the raw write's copy of it.
void BM_CliExport30x180s(benchmark::State& state) {
  constexpr int kLargeSources = 30;
  constexpr double kLargeSeconds = 180.0;
  BenchFolder folder;
  const double output_bytes = kLargeSources * 16.0 * kLargeSeconds * kExportRate * sizeof(float) + 30.0 * 1048576.0;
  const double needed = output_bytes + kLargeSources * kLargeSeconds * kSourceRate * 3.0 + 2e9;
  const auto space = fs::space(folder.path()).available;
  if (static_cast<double>(space) < needed) {
    state.SkipWithError(("needs " + std::to_string(static_cast<long long>(needed / 1e9)) + " GB free, the disk has " +
                         std::to_string(space / 1000000000ULL) + " GB")
                            .c_str());
    return;
  }
  const fs::path project = write_scene(folder.path(), kLargeSources, kLargeSeconds);
  const fs::path output = folder.path() / "scene.qiro";
  ProcessFigures process;
  double write_s = 0.0;
  double file_mb = 0.0;
  for (auto _ : state) {
    process = run_timed_export(project, output, folder.path() / "time.txt");
    if (process.exit_code != 0) {
      state.SkipWithError("qiro export failed");
      return;
    }
    const auto file_bytes = static_cast<std::size_t>(fs::file_size(output));
    file_mb = static_cast<double>(file_bytes) / 1048576.0;
    fs::remove(output);  // room for the raw write
    write_s = raw_write_seconds(folder.path() / "plain.bin", file_bytes);
    fs::remove(folder.path() / "plain.bin");
  }
  const double input_mb = kLargeSources * kLargeSeconds * kSourceRate * sizeof(double) / 1048576.0;
  state.counters["process_wall_s"] = process.wall_seconds;
  state.counters["process_peak_MB"] = process.peak_mb;
  state.counters["input_f64_MB"] = input_mb;
  state.counters["peak_over_input_MB"] = process.peak_mb - input_mb;
  state.counters["write_s"] = write_s;
  state.counters["wall_over_write"] = write_s > 0 ? process.wall_seconds / write_s : 0.0;
  state.counters["file_MB"] = file_mb;
}
BENCHMARK(BM_CliExport30x180s)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
