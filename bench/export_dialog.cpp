// The export dialog's cost to the GUI thread: the longest time the event
// loop goes without running while an export of 8 sources x 60 s (44.1 kHz
// mono files, resampled to 48 kHz, order 3, levels evened out) runs, from
// the press of Export to the last update. A 1 ms timer on the GUI thread
// measures the gaps; the press itself and every progress update fall inside
// them. Goal: under 50 ms. Beside it: the Export button's own handler
// (press_ms) and the most GUI-thread CPU time between two ticks
// (longest_busy_ms); a wall-clock gap well above these is the thread waiting
// for a CPU, which a loaded machine shows.
//
//   ./bench_export_dialog
//
// Runs offscreen (QT_QPA_PLATFORM=offscreen unless set) with a temporary home
// folder and no audio device.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <time.h>

#include <QApplication>
#include <QEventLoop>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "core/audio_output.h"
#include "core/base/logging.h"
#include "core/state_manager.h"
#include "gui/export_dialog.h"
#include "gui/export_runner.h"
#include "gui/modular_main_window.h"
#include "gui/panels/audio_sources_panel.h"
#include "integration/sampler_bridge.h"
#include "integration/scene_model.h"
#include "sine_source.h"

namespace {

namespace fs = std::filesystem;
using bench_support::home;
using bench_support::SilentOutput;
using Clock = std::chrono::steady_clock;
using qiro::gui::ExportDialog;
using qiro::gui::ModularMainWindow;

constexpr int kSources = 8;
constexpr double kSeconds = 60.0;
constexpr int kSourceRate = 44100;

// CPU time of the calling thread, in seconds.
double thread_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

double seconds_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

fs::path write_source(int index) {
  const fs::path path = home().path() / ("source" + std::to_string(index) + ".wav");
  bench_support::write_sine_source(path, index, kSeconds, kSourceRate);
  return path;
}

// Runs the event loop until `done` fires, with a 1 ms timer measuring how
// long the loop goes without running: the longest wall-clock gap and the
// most GUI-thread CPU time spent within one gap.
struct Stall {
  double longest = 0.0;
  double longest_busy = 0.0;
};

template <class Sender, class Signal>
Stall measure_stall(const Sender* sender, Signal done, const std::function<void()>& begin) {
  QEventLoop loop;
  QObject::connect(sender, done, &loop, &QEventLoop::quit);
  Stall stall;
  Clock::time_point last = Clock::now();
  double last_cpu = thread_cpu_seconds();
  QTimer ticker;
  ticker.setTimerType(Qt::PreciseTimer);
  ticker.setInterval(1);
  QObject::connect(&ticker, &QTimer::timeout, [&] {
    const Clock::time_point now = Clock::now();
    const double cpu = thread_cpu_seconds();
    stall.longest = std::max(stall.longest, seconds_between(last, now));
    stall.longest_busy = std::max(stall.longest_busy, cpu - last_cpu);
    last = now;
    last_cpu = cpu;
  });
  ticker.start();
  QTimer::singleShot(0, &loop, begin);
  loop.exec();
  stall.longest = std::max(stall.longest, seconds_between(last, Clock::now()));
  return stall;
}

struct ExportScene {
  SilentOutput output;
  qiro::ScopedAudioOutput use_output{output};
  std::unique_ptr<ModularMainWindow> window;

  ExportScene() {
    qiro::reset_state_manager_for_testing();
    window = std::make_unique<ModularMainWindow>(home().path() / "no-icon.png");
    window->create_panel("audio_sources");
    for (int i = 0; i < kSources; ++i) {
      const double angle = 2.0 * M_PI * i / kSources;
      window->scene().add_source(write_source(i).string(), "source " + std::to_string(i),
                                 {3.0 * std::cos(angle), 0.0, 3.0 * std::sin(angle)});
    }
    QCoreApplication::processEvents();
  }
};

void BM_LongestGuiStallDuringExport(benchmark::State& state) {
  ExportScene scene;
  Stall worst;
  double worst_press = 0.0;  // the Export button's own handler
  double export_seconds = 0.0;
  for (auto _ : state) {
    auto* dialog = new ExportDialog(scene.window.get(), &scene.window->scene(), scene.window->audio_bridge(),
                                    scene.window->export_runner());
    dialog->filename_entry()->setText(QString::fromStdString((home().path() / "scene.qiro").string()));
    dialog->rate_button(48000)->setChecked(true);
    dialog->show();
    QCoreApplication::processEvents();

    double press = 0.0;
    const Clock::time_point start = Clock::now();
    const Stall stall = measure_stall(scene.window->export_runner(), &qiro::gui::ExportRunner::finished, [&] {
      const Clock::time_point pressed = Clock::now();
      dialog->export_button()->click();
      press = seconds_between(pressed, Clock::now());
    });
    export_seconds = seconds_between(start, Clock::now());
    state.SetIterationTime(stall.longest);
    worst.longest = std::max(worst.longest, stall.longest);
    worst.longest_busy = std::max(worst.longest_busy, stall.longest_busy);
    worst_press = std::max(worst_press, press);

    dialog->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  state.counters["longest_stall_ms"] = worst.longest * 1000.0;
  state.counters["longest_busy_ms"] = worst.longest_busy * 1000.0;
  state.counters["press_ms"] = worst_press * 1000.0;
  state.counters["export_s"] = export_seconds;
}
BENCHMARK(BM_LongestGuiStallDuringExport)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// The same measurement for as long with nothing exporting: the gaps the
// machine's own load causes, to read the figure above against.
void BM_LongestGuiStallIdle(benchmark::State& state) {
  for (auto _ : state) {
    QTimer end;
    end.setSingleShot(true);
    const Stall stall = measure_stall(&end, &QTimer::timeout, [&] { end.start(5000); });
    state.SetIterationTime(stall.longest);
    state.counters["longest_stall_ms"] = stall.longest * 1000.0;
    state.counters["longest_busy_ms"] = stall.longest_busy * 1000.0;
  }
}
BENCHMARK(BM_LongestGuiStallIdle)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (qgetenv("QT_QPA_PLATFORM").isEmpty()) qputenv("QT_QPA_PLATFORM", "offscreen");
  home();
  // The export's records would otherwise go to the console inside the measurement.
  qiro::log::set_level("", qiro::log::Level::Warning);
  QApplication application(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
