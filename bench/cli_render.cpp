// `qiro render` of a project of 8 sources x 60 s (44.1 kHz mono files) at
// order 3 and 48 kHz, beside `qiro export` of the same project, each a whole
// process under /usr/bin/time -v, taken in turns (export, AmbiX, binaural,
// 7.1.4 loudspeakers, 7.1.4 at -23 LUFS, AmbiX at -23 LUFS)
// so that the machine's drift touches them alike; the figures are the
// medians of the rounds. Also, once: the two-step binaural path, `qiro
// export` then `qiro binaural` of its file.
//
// Goals: binaural within 1.6 x the export's time, AmbiX within 1.1 x, 7.1.4
// within 1.3 x, 7.1.4 at -23 LUFS within 2 x the same render without a
// loudness target, and the binaural and loudspeaker renders' peak memory
// within the decoded input plus 64 MB. AmbiX at -23 LUFS shows the cost of
// its measuring pass (the binaural render of the scene, written nowhere).
//
//   ./bench_cli_render                  (finds ../src/qiro beside this program)
//   QIRO_BIN=/path/to/qiro ./bench_cli_render
//   QIRO_BASELINE_BIN=/path/to/older/qiro ./bench_cli_render
//        (the two-step path with an older build's `qiro binaural`)

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "process_timing.h"

namespace {

namespace fs = std::filesystem;
using bench_support::ProcessFigures;

constexpr int kSources = 8;
constexpr double kSeconds = 60.0;
constexpr int kSourceRate = 44100;
constexpr int kRounds = 3;

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0.0 : values[values.size() / 2];
}

struct Runs {
  std::vector<double> wall;
  std::vector<double> peak;
  void add(const ProcessFigures& figures) {
    wall.push_back(figures.wall_seconds);
    peak.push_back(figures.peak_mb);
  }
};

void BM_CliRender8x60s(benchmark::State& state) {
  bench_support::BenchFolder folder;
  const fs::path project = bench_support::write_scene(folder.path(), kSources, kSeconds, kSourceRate);
  const std::string qiro = quoted(bench_support::qiro_binary());
  const std::string scene = quoted(project);
  const fs::path report = folder.path() / "time.txt";
  const std::vector<std::string> commands{
      qiro + " export " + scene + " -o " + quoted(folder.path() / "scene.qiro") + " --rate 48000",
      qiro + " render " + scene + " --format ambix -o " + quoted(folder.path() / "ambix.wav") + " --rate 48000",
      qiro + " render " + scene + " --format binaural -o " + quoted(folder.path() / "binaural.wav") + " --rate 48000",
      qiro + " render " + scene + " --format speakers:7.1.4 -o " + quoted(folder.path() / "speakers.wav") +
          " --rate 48000",
      qiro + " render " + scene + " --format speakers:7.1.4 --loudness -23 -o " +
          quoted(folder.path() / "speakers-23.wav") + " --rate 48000",
      qiro + " render " + scene + " --format ambix --loudness -23 -o " + quoted(folder.path() / "ambix-23.wav") +
          " --rate 48000"};

  std::vector<Runs> runs(commands.size());
  ProcessFigures two_step;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      for (std::size_t c = 0; c < commands.size(); ++c) {
        const ProcessFigures figures = bench_support::run_timed(commands[c], report);
        if (figures.exit_code != 0) {
          state.SkipWithError(("failed: " + commands[c]).c_str());
          return;
        }
        runs[c].add(figures);
      }
    }
    const char* baseline = std::getenv("QIRO_BASELINE_BIN");
    const std::string binaural_program = baseline != nullptr ? quoted(baseline) : qiro;
    two_step = bench_support::run_timed(binaural_program + " binaural " + quoted(folder.path() / "scene.qiro") +
                                            " -o " + quoted(folder.path() / "two-step.wav"),
                                        report);
  }

  const double export_s = median(runs[0].wall);
  const double input_mb = kSources * kSeconds * kSourceRate * sizeof(double) / 1048576.0;
  state.counters["export_s"] = export_s;
  state.counters["ambix_s"] = median(runs[1].wall);
  state.counters["binaural_s"] = median(runs[2].wall);
  state.counters["ambix_over_export"] = median(runs[1].wall) / export_s;
  state.counters["binaural_over_export"] = median(runs[2].wall) / export_s;
  state.counters["speakers_714_s"] = median(runs[3].wall);
  state.counters["speakers_714_over_export"] = median(runs[3].wall) / export_s;
  state.counters["speakers_714_peak_over_input_MB"] = median(runs[3].peak) - input_mb;
  state.counters["loudness_over_speakers_714"] = median(runs[4].wall) / median(runs[3].wall);
  state.counters["speakers_714_loudness_peak_over_input_MB"] = median(runs[4].peak) - input_mb;
  state.counters["ambix_loudness_over_ambix"] = median(runs[5].wall) / median(runs[1].wall);
  state.counters["ambix_loudness_peak_over_input_MB"] = median(runs[5].peak) - input_mb;
  state.counters["two_step_over_export"] = (export_s + two_step.wall_seconds) / export_s;
  state.counters["input_f64_MB"] = input_mb;
  state.counters["export_peak_MB"] = median(runs[0].peak);
  state.counters["ambix_peak_MB"] = median(runs[1].peak);
  state.counters["binaural_peak_MB"] = median(runs[2].peak);
  // Goal: at most 64 MB beyond the decoded sources.
  state.counters["binaural_peak_over_input_MB"] = median(runs[2].peak) - input_mb;
  state.counters["two_step_binaural_s"] = two_step.wall_seconds;
  state.counters["two_step_binaural_peak_MB"] = two_step.peak_mb;
}
BENCHMARK(BM_CliRender8x60s)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
