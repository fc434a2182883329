// Editing panels: what one user action costs through everything it sets off,
// with the panels built as a user has them, for a small and a large scene.
//
//   ./bench_editing_panels --benchmark_filter=SliderStep
//
// Runs offscreen (QT_QPA_PLATFORM=offscreen unless set) with a temporary home
// folder and no audio device.
//
// Slider step: one single step of the properties panel's X slider, as a key
// press makes it: the panel's position handler, the spatial view, the source
// registry and its SOURCE_POSITION_CHANGED, every subscriber (the sources
// panel's row, the properties panel, the main window's Edit menu update,
// queued and run here) and the undo record. Goal: under 1 ms with 200
// sources, and within 1.5 times the 1-source figure (nothing may walk every
// source on a move).

#include <benchmark/benchmark.h>
#include <sndfile.h>
#include <stdlib.h>

#include <QApplication>
#include <QSlider>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/audio_output.h"
#include "core/base/value.h"
#include "core/state_manager.h"
#include "gui/modular_main_window.h"
#include "gui/panels/source_properties_panel.h"
#include "integration/sampler_bridge.h"

namespace {

namespace fs = std::filesystem;
using qiro::Value;
using qiro::gui::ModularMainWindow;
using qiro::gui::SourcePropertiesPanel;

// A temporary home folder (the panel layout file goes there) for the run.
class BenchHome {
 public:
  BenchHome() {
    std::string pattern = (fs::temp_directory_path() / "qiro-bench-XXXXXX").string();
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

// No audio device: previews fail quietly, nothing here plays.
class SilentOutput : public qiro::AudioOutput {
 public:
  bool available() const override { return false; }
  std::string library_version() const override { return {}; }
  std::string unavailable_reason() const override { return "benchmark without audio"; }
  qiro::OutputDeviceInfo default_output_device(std::string_view) override { throw qiro::AudioOutputError("no device"); }
  std::unique_ptr<qiro::OutputStream> open_stream(const qiro::OutputStreamParameters&, qiro::AudioRenderer&) override {
    throw qiro::AudioOutputError("no device");
  }
};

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
      const Value position = Value::position(3.0 * std::cos(angle), 0.0, 3.0 * std::sin(angle));
      window->audio_bridge()->add_audio_to_project(short_tone(), position, std::nullopt, "tone " + std::to_string(i));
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
