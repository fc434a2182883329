// Spatial player: what the map costs.
//
// Frame: one frame built and painted offscreen at 1200 x 800 with 0, 50, 200
// and 1000 sources (distinct names and heights), the listener turning a
// little each frame so every frame is painted. Median of the repetitions.
// Goals: 200 sources within 5 ms, 1000 within 16 ms.
//
//   ./bench_spatial_player --benchmark_filter=Frame
//
// Idle: process CPU time while the player plays with nothing moving, for
// 10 s of the real event loop and Qt's timers (the 33 ms loop runs, every
// frame is built, none is painted again). Goal: under 5 % of one core.
//
//   ./bench_spatial_player --benchmark_filter=Idle
//
// The same while paused (played, then paused): the audio stream is stopped,
// so what is left is the player's own event loop. Both play on a device
// whose stream never calls back, so the audio callback's work is not counted.
//
// Runs offscreen (QT_QPA_PLATFORM=offscreen unless set), without a sound
// card or a gamepad, with a temporary home folder for the source file.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <time.h>

#include <QApplication>
#include <QEventLoop>
#include <QImage>
#include <QMouseEvent>
#include <QTimer>
#include <array>
#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "core/audio_engine.h"
#include "core/audio_output.h"
#include "core/base/audio_buffer.h"
#include "core/base/logging.h"
#include "core/state_manager.h"
#include "gui/panel_context.h"
#include "gui/panels/gamepad.h"
#include "gui/panels/player_scheduler.h"
#include "gui/panels/spatial_player.h"
#include "integration/sampler_bridge.h"
#include "integration/scene_model.h"
#include "sine_source.h"

namespace {

using qiro::gui::SpatialPlayer;

// No audio device: the engine loads and the player plays without sound.
class SilentOutput : public qiro::AudioOutput {
 public:
  bool available() const override { return false; }
  std::string library_version() const override { return ""; }
  std::string unavailable_reason() const override { return "benchmark"; }
  qiro::OutputDeviceInfo default_output_device(std::string_view) override { throw qiro::AudioOutputError("no device"); }
  std::unique_ptr<qiro::OutputStream> open_stream(const qiro::OutputStreamParameters&, qiro::AudioRenderer&) override {
    throw qiro::AudioOutputError("no device");
  }
};

// A device whose streams start and stop but never call back: the player
// plays (Play needs a device) while only its own work is measured.
class QuietDevice : public qiro::AudioOutput {
 public:
  bool available() const override { return true; }
  std::string library_version() const override { return "benchmark"; }
  std::string unavailable_reason() const override { return ""; }
  qiro::OutputDeviceInfo default_output_device(std::string_view) override { return {"benchmark", 48000.0}; }
  std::unique_ptr<qiro::OutputStream> open_stream(const qiro::OutputStreamParameters&, qiro::AudioRenderer&) override {
    return std::make_unique<QuietStream>();
  }

 private:
  class QuietStream : public qiro::OutputStream {
   public:
    void start() override { active_ = true; }
    void stop() override { active_ = false; }
    void close() override { active_ = false; }
    bool is_active() const override { return active_; }

   private:
    bool active_ = false;
  };
};

// No gamepad library.
class NoJoysticks : public qiro::gui::JoystickLibrary {
 public:
  LoadResult load() override { return {false, false, "benchmark"}; }
  void init() override {}
  void quit() override {}
  void update() override {}
  int count() override { return 0; }
  qiro::gui::JoystickHandle open(int) override { return nullptr; }
  void close(qiro::gui::JoystickHandle) override {}
  std::string name(qiro::gui::JoystickHandle) override { return ""; }
  bool attached(qiro::gui::JoystickHandle) override { return false; }
  int axis_count(qiro::gui::JoystickHandle) override { return 0; }
  int button_count(qiro::gui::JoystickHandle) override { return 0; }
  std::int16_t axis(qiro::gui::JoystickHandle, int) override { return 0; }
  bool button(qiro::gui::JoystickHandle, int) override { return false; }
};

// Idle tasks run by hand; timers are not needed for single frames.
class HandScheduler : public qiro::gui::PlayerScheduler {
 public:
  void run_when_idle(std::function<void()> task) override { idle_.push_back(std::move(task)); }
  void run_after(int, std::function<void()>) override {}
  std::unique_ptr<qiro::gui::RepeatingTask> run_every(int, std::function<void()>) override { return nullptr; }
  double now_seconds() const override { return 0.0; }
  void run_idle() {
    while (!idle_.empty()) {
      auto task = std::move(idle_.back());
      idle_.pop_back();
      task();
    }
  }

 private:
  std::vector<std::function<void()>> idle_;
};

// A 0.1 s mono file, written once in the run's home folder.
const std::string& short_file() {
  static const std::string path = [] {
    const std::filesystem::path p = bench_support::home().path() / "short.wav";
    bench_support::write_sine_source(p, 0, 0.1, 48000);
    return p.string();
  }();
  return path;
}

// `count` sources on a spiral within 12 m, each with its own name and height,
// in a scene model of their own.
class BenchScene {
 public:
  explicit BenchScene(int count, qiro::AudioOutput& output) : registry_(output) {
    const char* kinds[] = {"Kick", "Bass", "Pad", "Rain", "Melody", "Voice"};
    for (int i = 0; i < count; ++i) {
      const double angle = i * 2.39996;
      const double radius = 1.0 + 11.0 * std::sqrt((i + 0.5) / std::max(count, 1));
      scene_.add_source(short_file(), fmt::format("{} {}", kinds[i % 6], i),
                        {radius * std::sin(angle), -3.0 + 6.0 * ((i * 37) % 100) / 100.0, radius * std::cos(angle)});
    }
  }
  qiro::gui::PanelContext context() { return {&scene_, &store_, &registry_, nullptr, {}}; }

 private:
  qiro::TransparentAudioEngine registry_;
  qiro::SamplerBridge store_;
  qiro::SceneModel scene_{store_, registry_};
};

void drag_by(QWidget* canvas, double dx) {
  const QPointF from(600, 400);
  const QPointF to(600 + dx, 400);
  QMouseEvent press(QEvent::MouseButtonPress, from, from, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(canvas, &press);
  QMouseEvent move(QEvent::MouseMove, to, to, Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(canvas, &move);
  QMouseEvent release(QEvent::MouseButtonRelease, to, to, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
  QApplication::sendEvent(canvas, &release);
}

void BM_Frame(benchmark::State& state) {
  SilentOutput output;
  qiro::ScopedAudioOutput use_output(output);
  NoJoysticks joysticks;
  BenchScene scene(static_cast<int>(state.range(0)), output);
  auto scheduler = std::make_shared<HandScheduler>();
  SpatialPlayer player(scene.context(), nullptr, {&joysticks, scheduler});
  player.refresh_sources();
  player.create_window();
  player.canvas()->resize(1200, 800);
  scheduler->run_idle();
  QImage image(1200, 800, QImage::Format_ARGB32_Premultiplied);
  for (auto _ : state) {
    drag_by(player.canvas(), 1.0);  // turns the listener: the frame differs
    scheduler->run_idle();          // builds the frame
    player.canvas()->render(&image);
    benchmark::DoNotOptimize(image.constBits());
  }
  state.counters["sources"] = static_cast<double>(state.range(0));
  state.counters["items"] = static_cast<double>(player.canvas()->items().size());
}
BENCHMARK(BM_Frame)->Arg(0)->Arg(50)->Arg(200)->Arg(1000)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(
    benchmark::kMillisecond);

double process_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + now.tv_nsec * 1e-9;
}

void measure_idle(benchmark::State& state, bool paused) {
  QuietDevice output;
  qiro::ScopedAudioOutput use_output(output);
  NoJoysticks joysticks;
  BenchScene scene(static_cast<int>(state.range(0)), output);
  SpatialPlayer player(scene.context(), nullptr, {&joysticks, nullptr});
  player.refresh_sources();
  player.show();
  player.toggle_playback();
  if (!player.is_playing()) state.SkipWithError("the player did not play");
  if (paused) player.toggle_playback();
  QEventLoop settle;
  QTimer::singleShot(500, &settle, &QEventLoop::quit);
  settle.exec();
  for (auto _ : state) {
    const long long frames = player.frames_rendered();
    const std::size_t repaints = player.canvas()->repaints_requested();
    const double cpu = process_cpu_seconds();
    QEventLoop loop;
    QTimer::singleShot(10000, &loop, &QEventLoop::quit);
    loop.exec();
    const double busy = process_cpu_seconds() - cpu;
    state.counters["cpu_percent"] = busy / 10.0 * 100.0;
    state.counters["frames"] = static_cast<double>(player.frames_rendered() - frames);
    state.counters["repaints"] = static_cast<double>(player.canvas()->repaints_requested() - repaints);
  }
  state.counters["sources"] = static_cast<double>(state.range(0));
}

void BM_IdleWhilePlaying(benchmark::State& state) { measure_idle(state, false); }
BENCHMARK(BM_IdleWhilePlaying)->Arg(200)->Iterations(1)->Unit(benchmark::kSecond);

void BM_IdleWhilePaused(benchmark::State& state) { measure_idle(state, true); }
BENCHMARK(BM_IdleWhilePaused)->Arg(200)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  if (qgetenv("QT_QPA_PLATFORM").isEmpty()) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);
  qiro::log::set_level("gui.panels.spatial_player", qiro::log::Level::Warning);
  qiro::log::set_level("core.native_spatial_player", qiro::log::Level::Warning);
  qiro::log::set_level("integration.sampler_bridge", qiro::log::Level::Warning);
  qiro::log::set_level("core.audio_engine", qiro::log::Level::Warning);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
