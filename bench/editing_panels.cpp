// Editing panels, offscreen on the CPU.
//
//   ./bench_editing_panels --benchmark_filter=Add
//
// Add: the sources panel's own work to add one short file when 200 sources
// are listed: the time of add_source minus the time the same store add
// takes in a window without the panel (decoding, the record, the registry).
// Goal: under 10 ms.

#include <benchmark/benchmark.h>
#include <sndfile.h>
#include <stdlib.h>

#include <QApplication>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/audio_engine.h"
#include "core/base/logging.h"
#include "core/state_manager.h"
#include "gui/error_dialogs.h"
#include "gui/modular_main_window.h"
#include "gui/panels/audio_sources_panel.h"
#include "integration/sampler_bridge.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A temporary home folder for the panel layout the main window writes.
class BenchHome {
 public:
  BenchHome() {
    std::string pattern = (fs::temp_directory_path() / "qiro-bench-panels-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
    setenv("HOME", path_.c_str(), 1);
  }
  ~BenchHome() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

const BenchHome& home() {
  static BenchHome home;
  return home;
}

// A 0.1 s mono sine as 16-bit WAV, written once.
const std::string& short_file() {
  static const std::string path = [] {
    const fs::path file = home().path() / "short.wav";
    SF_INFO info{};
    info.samplerate = 48000;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    std::vector<double> samples(4800);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.5 * std::sin(2.0 * M_PI * 440.0 * i / 48000.0);
    SNDFILE* out = sf_open(file.c_str(), SFM_WRITE, &info);
    sf_writef_double(out, samples.data(), static_cast<sf_count_t>(samples.size()));
    sf_close(out);
    return file.string();
  }();
  return path;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  home();
  qiro::log::set_level("", qiro::log::Level::Warning);
  QApplication application(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

// ------------------------------------------------------------------- Add

namespace {

using qiro::gui::AudioSourcesPanel;
using qiro::gui::ModularMainWindow;

// The store's own add of the short file into a window with `existing`
// sources and no sources panel: the part of add_source that is not the panel's.
double store_add_seconds(int existing) {
  qiro::reset_state_manager_for_testing();
  ModularMainWindow window("/no/icon.png");
  qiro::SamplerBridge& store = *window.audio_bridge();
  for (int i = 0; i < existing; ++i) store.add_audio_to_project(short_file());
  std::vector<double> times;
  for (int i = 0; i < 15; ++i) {
    const auto start = Clock::now();
    const std::optional<std::string> id =
        store.add_audio_to_project(short_file(), qiro::Value::position(3.0, 0.0, 0.0), std::nullopt, "short");
    times.push_back(seconds_since(start));
    store.remove_source(*id);
    QCoreApplication::processEvents();
  }
  return median(times);
}

void BM_AddSourcePanelWork(benchmark::State& state) {
  const int existing = static_cast<int>(state.range(0));
  qiro::gui::RecordingDialogBackend boxes;  // every name prompt keeps the file's stem
  qiro::gui::ScopedDialogBackend use_boxes(boxes);
  const double store_seconds = store_add_seconds(existing);

  qiro::reset_state_manager_for_testing();
  ModularMainWindow window("/no/icon.png");
  window.lazy_toggle_panel("audio_sources");
  auto* panel = dynamic_cast<AudioSourcesPanel*>(window.audio_sources_panel());
  for (int i = 0; i < existing; ++i) panel->add_source(QString::fromStdString(short_file()));
  QCoreApplication::processEvents();

  double total = 0.0;
  for (auto _ : state) {
    const auto start = Clock::now();
    const std::optional<std::string> id = panel->add_source(QString::fromStdString(short_file()));
    const double seconds = seconds_since(start);
    total += seconds;
    state.SetIterationTime(std::max(0.0, seconds - store_seconds));
    // Back to `existing` sources, untimed.
    window.audio_bridge()->remove_source(*id);
    QCoreApplication::processEvents();
    boxes.requests.clear();
  }
  state.counters["add_source_ms"] = benchmark::Counter(total * 1000.0, benchmark::Counter::kAvgIterations);
  state.counters["store_add_ms"] = store_seconds * 1000.0;
}
BENCHMARK(BM_AddSourcePanelWork)
    ->Arg(200)
    ->UseManualTime()
    ->Iterations(30)
    ->Repetitions(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace
