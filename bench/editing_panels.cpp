// Editing panels: what one user action costs through everything it sets off,
// with the panels built as a user has them, for a small and a large scene.
//
//   ./bench_editing_panels --benchmark_filter=SliderStep
//
// Add: the sources panel's own work to add one short file when 200 sources
// are listed: the time of add_source minus the time the same add through
// the scene model takes in a window without the panel (decoding, the store,
// the registry, the event). Goal: under 10 ms.
//
//   ./bench_editing_panels --benchmark_filter=Add
//
// Model add: 200 adds of the short file through the scene model (decoding,
// the store, the registry, the event and its subscribers, the undo steps)
// into an empty window with the sources and properties panels open; the time
// of all 200.
//
//   ./bench_editing_panels --benchmark_filter=ModelAdd
//
// Clear All undo: one undo and one redo of Clear All of 200 sources, with the
// sources, properties and processing panels and the spatial player open
// (every source put back into the store, the registry, the rows and the
// player's engine, then taken out again). Goal: under 50 ms for the pair.
//
//   ./bench_editing_panels --benchmark_filter=ClearAll
//
//   ./bench_editing_panels --benchmark_filter=Add
//
// Runs offscreen (QT_QPA_PLATFORM=offscreen unless set) with a temporary home
// folder and no audio device.
//
// Slider step: one single step of the properties panel's X slider, as a key
// press makes it: the panel's position handler, the scene model, the source
// registry, the model's SOURCE_POSITION_CHANGED and every subscriber (the
// sources panel's row, the properties panel, the main window's Edit menu
// update, queued and run here) and the undo step. Goal: under 1 ms with 200
// sources, and within 1.5 times the 1-source figure (nothing may walk every
// source on a move).

#include <benchmark/benchmark.h>
#include <sndfile.h>
#include <stdlib.h>

#include <QApplication>
#include <QSlider>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench_support.h"
#include "core/audio_output.h"
#include "core/base/logging.h"
#include "core/base/value.h"
#include "core/state_manager.h"
#include "gui/error_dialogs.h"
#include "gui/modular_main_window.h"
#include "gui/panels/audio_sources_panel.h"
#include "gui/panels/source_properties_panel.h"
#include "integration/sampler_bridge.h"
#include "integration/scene_model.h"

namespace {

namespace fs = std::filesystem;
using bench_support::home;
using bench_support::SilentOutput;
using qiro::Value;
using qiro::gui::ModularMainWindow;
using qiro::gui::SourcePropertiesPanel;

// A 50 ms mono tone, written once.
const std::string& short_tone() {
  static const std::string path = [] {
    const fs::path p = home().path() / "tone.wav";
    SF_INFO info{};
    info.samplerate = 48000;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    std::vector<double> samples(2400);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.5 * std::sin(2.0 * M_PI * 440.0 * i / 48000.0);
    SNDFILE* file = sf_open(p.c_str(), SFM_WRITE, &info);
    sf_writef_double(file, samples.data(), static_cast<sf_count_t>(samples.size()));
    sf_close(file);
    return p.string();
  }();
  return path;
}

// A main window with `sources` sources on the placement ring and the sources
// and properties panels open.
struct EditingScene {
  SilentOutput output;
  qiro::ScopedAudioOutput use_output{output};
  std::unique_ptr<ModularMainWindow> window;
  SourcePropertiesPanel* properties = nullptr;

  explicit EditingScene(int sources) {
    qiro::reset_state_manager_for_testing();
    window = std::make_unique<ModularMainWindow>(home().path() / "no-icon.png");
    window->lazy_toggle_panel("audio_sources");
    window->lazy_toggle_panel("source_properties");
    for (int i = 0; i < sources; ++i) {
      const double angle = (60.0 * (i % 6)) * M_PI / 180.0;
      window->scene().add_source(short_tone(), "tone " + std::to_string(i),
                                 {3.0 * std::cos(angle), 0.0, 3.0 * std::sin(angle)});
    }
    properties = dynamic_cast<SourcePropertiesPanel*>(window->source_properties_panel());
    QCoreApplication::processEvents();
  }
};

void BM_SliderStep(benchmark::State& state) {
  EditingScene scene(static_cast<int>(state.range(0)));
  QSlider* x = scene.properties->source_slider(0);
  if (x == nullptr || !scene.properties->current_source_id()) {
    state.SkipWithError("the properties panel has no active source");
    return;
  }
  std::int64_t announced = 0;
  qiro::state_manager().subscribe(qiro::StateEvent::SOURCE_POSITION_CHANGED,
                                  qiro::StateCallback::unowned(
                                      "count", [&announced](const qiro::StateChange&) { ++announced; }, "Benchmark"));
  bool up = true;
  for (auto _ : state) {
    x->triggerAction(up ? QAbstractSlider::SliderSingleStepAdd : QAbstractSlider::SliderSingleStepSub);
    up = !up;
    QCoreApplication::processEvents();  // the main window's queued Edit-menu update
  }
  // Every step must have gone through (a step under 1 cm would be dropped).
  if (announced < static_cast<std::int64_t>(state.iterations())) state.SkipWithError("a slider step sent nothing");
  state.counters["sources"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_SliderStep)->Arg(1)->Arg(200)->Unit(benchmark::kMicrosecond);

}  // namespace

// ------------------------------------------------------------------- Add

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

using qiro::gui::AudioSourcesPanel;

// The scene model's own add of the short file into a window with `existing`
// sources and no sources panel: the part of add_source that is not the panel's.
double model_add_seconds(int existing) {
  qiro::reset_state_manager_for_testing();
  ModularMainWindow window("/no/icon.png");
  qiro::SceneModel& scene = window.scene();
  for (int i = 0; i < existing; ++i) scene.add_source(short_tone(), "tone", {3.0, 0.0, 0.0});
  std::vector<double> times;
  for (int i = 0; i < 15; ++i) {
    const auto start = Clock::now();
    const std::optional<std::string> id = scene.add_source(short_tone(), "short", {3.0, 0.0, 0.0});
    times.push_back(seconds_since(start));
    scene.remove_source(*id);
    QCoreApplication::processEvents();
  }
  return median(times);
}

void BM_AddSourcePanelWork(benchmark::State& state) {
  const int existing = static_cast<int>(state.range(0));
  qiro::gui::RecordingDialogBackend boxes;  // every name prompt keeps the file's stem
  qiro::gui::ScopedDialogBackend use_boxes(boxes);
  const double store_seconds = model_add_seconds(existing);

  qiro::reset_state_manager_for_testing();
  ModularMainWindow window("/no/icon.png");
  window.lazy_toggle_panel("audio_sources");
  auto* panel = dynamic_cast<AudioSourcesPanel*>(window.audio_sources_panel());
  for (int i = 0; i < existing; ++i) panel->add_source(QString::fromStdString(short_tone()));
  QCoreApplication::processEvents();

  double total = 0.0;
  for (auto _ : state) {
    const auto start = Clock::now();
    const std::optional<std::string> id = panel->add_source(QString::fromStdString(short_tone()));
    const double seconds = seconds_since(start);
    total += seconds;
    state.SetIterationTime(std::max(0.0, seconds - store_seconds));
    // Back to `existing` sources, untimed.
    window.scene().remove_source(*id);
    QCoreApplication::processEvents();
    boxes.requests.clear();
  }
  state.counters["add_source_ms"] = benchmark::Counter(total * 1000.0, benchmark::Counter::kAvgIterations);
  state.counters["model_add_ms"] = store_seconds * 1000.0;
}
BENCHMARK(BM_AddSourcePanelWork)
    ->Arg(200)
    ->UseManualTime()
    ->Iterations(30)
    ->Repetitions(3)
    ->Unit(benchmark::kMillisecond);

void BM_ModelAdd(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    qiro::reset_state_manager_for_testing();
    auto window = std::make_unique<ModularMainWindow>("/no/icon.png");
    window->lazy_toggle_panel("audio_sources");
    window->lazy_toggle_panel("source_properties");
    QCoreApplication::processEvents();
    state.ResumeTiming();
    for (int i = 0; i < count; ++i)
      window->scene().add_source(short_tone(), "tone " + std::to_string(i), AudioSourcesPanel::default_position(i));
    QCoreApplication::processEvents();
    state.PauseTiming();
    if (window->scene().sources().size() != static_cast<std::size_t>(count)) state.SkipWithError("an add failed");
    window.reset();
    state.ResumeTiming();
  }
  state.counters["sources"] = static_cast<double>(count);
}
BENCHMARK(BM_ModelAdd)->Arg(200)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_UndoRedoClearAll(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  qiro::reset_state_manager_for_testing();
  ModularMainWindow window("/no/icon.png");
  for (const char* panel : {"audio_sources", "source_properties", "audio_processing", "spatial_player"})
    window.lazy_toggle_panel(panel);
  for (int i = 0; i < count; ++i)
    window.scene().add_source(short_tone(), "tone " + std::to_string(i), AudioSourcesPanel::default_position(i));
  window.scene().clear_sources();
  QCoreApplication::processEvents();
  for (auto _ : state) {
    window.scene().undo();
    window.scene().redo();
  }
  if (!window.scene().sources().empty()) state.SkipWithError("Clear All was not redone");
  state.counters["sources"] = static_cast<double>(count);
}
BENCHMARK(BM_UndoRedoClearAll)->Arg(200)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (qgetenv("QT_QPA_PLATFORM").isEmpty()) qputenv("QT_QPA_PLATFORM", "offscreen");
  home();
  QApplication application(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
