#pragma once
// Stand-ins for the spatial player's seams: a scheduler run by hand (no test
// waits for time to pass), a scripted joystick library, and a scene model of
// its own with sources made of constant files.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/audio_engine.h"
#include "core/audio_output.h"
#include "core/base/audio_buffer.h"
#include "gui/panel_context.h"
#include "gui/panels/gamepad.h"
#include "gui/panels/player_scheduler.h"
#include "gui/panels/spatial_player.h"
#include "integration/sampler_bridge.h"
#include "integration/scene_model.h"
#include "integration/scene_playback.h"
#include "support/sound_file.h"

namespace qiro::testing {

// Idle tasks run on run_idle(); timers run as advance() moves the clock.
class ManualScheduler : public gui::PlayerScheduler {
 public:
  void run_when_idle(std::function<void()> task) override { idle_.push_back(std::move(task)); }

  void run_after(int delay_ms, std::function<void()> task) override {
    timers_.push_back({now_ms_ + delay_ms, 0, next_order_++, std::move(task), nullptr});
  }

  std::unique_ptr<gui::RepeatingTask> run_every(int interval_ms, std::function<void()> task) override {
    auto active = std::make_shared<bool>(true);
    timers_.push_back({now_ms_ + interval_ms, interval_ms, next_order_++, std::move(task), active});
    return std::make_unique<Handle>(active);
  }

  double now_seconds() const override { return now_ms_ / 1000.0; }

  // Runs idle tasks until none is left; returns how many ran.
  int run_idle() {
    int ran = 0;
    while (!idle_.empty()) {
      std::function<void()> task = std::move(idle_.front());
      idle_.erase(idle_.begin());
      task();
      ++ran;
    }
    return ran;
  }

  // Moves the clock on by `ms`, running every timer that falls due in time
  // order, each followed by the idle tasks it set off.
  void advance(long long ms) {
    const long long target = now_ms_ + ms;
    run_idle();
    for (;;) {
      auto due = timers_.end();
      for (auto it = timers_.begin(); it != timers_.end(); ++it) {
        if (it->active && !*it->active) continue;
        if (it->due_ms > target) continue;
        if (due == timers_.end() || it->due_ms < due->due_ms || (it->due_ms == due->due_ms && it->order < due->order))
          due = it;
      }
      if (due == timers_.end()) break;
      now_ms_ = due->due_ms;
      std::function<void()> task = due->task;
      if (due->interval_ms > 0) {
        due->due_ms += due->interval_ms;
      } else {
        timers_.erase(due);
      }
      task();
      run_idle();
    }
    std::erase_if(timers_, [](const Timer& t) { return t.active && !*t.active; });
    now_ms_ = target;
  }

  // Single-shot timers waiting, by delay from now.
  int pending_timers() const {
    int count = 0;
    for (const Timer& t : timers_) count += t.interval_ms == 0 ? 1 : 0;
    return count;
  }
  int repeating_tasks() const {
    int count = 0;
    for (const Timer& t : timers_) count += (t.interval_ms > 0 && *t.active) ? 1 : 0;
    return count;
  }
  std::size_t idle_tasks() const { return idle_.size(); }

 private:
  struct Timer {
    long long due_ms;
    int interval_ms;  // 0: single shot
    long long order;
    std::function<void()> task;
    std::shared_ptr<bool> active;  // repeating tasks only
  };
  class Handle : public gui::RepeatingTask {
   public:
    explicit Handle(std::shared_ptr<bool> active) : active_(std::move(active)) {}
    ~Handle() override { *active_ = false; }

   private:
    std::shared_ptr<bool> active_;
  };

  long long now_ms_ = 0;
  long long next_order_ = 0;
  std::vector<std::function<void()>> idle_;
  std::vector<Timer> timers_;
};

// A joystick library whose devices a test plugs, moves and unplugs.
struct FakeJoystick {
  std::string name = "Fake Pad";
  std::vector<double> axes = std::vector<double>(4, 0.0);  // -1 to 1
  std::vector<bool> buttons = std::vector<bool>(10, false);
  bool attached = true;
};

class FakeJoystickLibrary : public gui::JoystickLibrary {
 public:
  using Device = FakeJoystick;

  bool present = true;
  std::string init_error;   // non-empty: init throws it
  std::string open_error;   // non-empty: open throws it
  std::string count_error;  // non-empty: count throws it
  std::vector<std::shared_ptr<Device>> devices;
  int calls = 0;  // every call but load
  int opens = 0;
  int closes = 0;
  int quits = 0;

  std::shared_ptr<Device> plug() { return plug(Device{}); }
  std::shared_ptr<Device> plug(Device device) {
    devices.push_back(std::make_shared<Device>(std::move(device)));
    return devices.back();
  }

  LoadResult load() override {
    const bool first = !attempted_;
    attempted_ = true;
    return {present, first, present ? "" : "libSDL2-2.0.so.0: cannot open shared object file"};
  }
  void init() override {
    ++calls;
    if (!init_error.empty()) throw gui::JoystickError(init_error);
  }
  void quit() override {
    ++calls;
    ++quits;
  }
  void update() override { ++calls; }
  int count() override {
    ++calls;
    if (!count_error.empty()) throw gui::JoystickError(count_error);
    return static_cast<int>(devices.size());
  }
  gui::JoystickHandle open(int index) override {
    ++calls;
    if (!open_error.empty()) throw gui::JoystickError(open_error);
    open_.push_back(devices.at(static_cast<std::size_t>(index)));
    ++opens;
    return open_.back().get();
  }
  void close(gui::JoystickHandle) override {
    ++calls;
    ++closes;
  }
  std::string name(gui::JoystickHandle device) override { return of(device).name; }
  bool attached(gui::JoystickHandle device) override { return of(device).attached; }
  int axis_count(gui::JoystickHandle device) override { return static_cast<int>(of(device).axes.size()); }
  int button_count(gui::JoystickHandle device) override { return static_cast<int>(of(device).buttons.size()); }
  std::int16_t axis(gui::JoystickHandle device, int index) override {
    const double value = of(device).axes.at(static_cast<std::size_t>(index));
    return static_cast<std::int16_t>(std::max(-32768.0, std::min(32767.0, value * 32768.0)));
  }
  bool button(gui::JoystickHandle device, int index) override {
    return of(device).buttons.at(static_cast<std::size_t>(index));
  }

 private:
  Device& of(gui::JoystickHandle handle) {
    ++calls;
    return *static_cast<Device*>(handle);
  }
  bool attempted_ = false;
  std::vector<std::shared_ptr<Device>> open_;  // handles stay valid after an unplug
};

// A scene model of its own, over a sample store and a source registry, with
// sources made of constant mono files written into `folder`.
class TestScene {
 public:
  explicit TestScene(std::filesystem::path folder, AudioOutput& output)
      : folder_(std::move(folder)), output_(output), registry_(output) {}

  SceneModel& model() { return model_; }
  // The scene's playback, made on first use (so a test may first take the
  // output device away).
  ScenePlayback& playback() {
    if (!playback_) playback_ = std::make_unique<ScenePlayback>(model_, output_);
    return *playback_;
  }
  gui::PanelContext context() { return {&model_, &store_, &registry_, nullptr, {}, &playback()}; }

  // Adds a source whose every sample is `value`; its id.
  std::string add(const std::string& name, std::array<double, 3> position, double value = 0.5,
                  std::size_t frames = 48000, int rate = 48000) {
    return add_samples(name, position, std::vector<double>(frames, value), rate);
  }
  // Adds a mono source of these samples, recorded at `rate`; its id.
  std::string add_samples(const std::string& name, std::array<double, 3> position, const std::vector<double>& samples,
                          int rate) {
    const std::filesystem::path path = folder_ / (std::to_string(files_++) + ".wav");
    write_sound_file(path, samples, 1, rate, SF_FORMAT_WAV | SF_FORMAT_DOUBLE);
    return model_.add_source(path.string(), name, position).value();
  }

 private:
  std::filesystem::path folder_;
  int files_ = 0;
  AudioOutput& output_;
  TransparentAudioEngine registry_;
  SamplerBridge store_;
  SceneModel model_{store_, registry_};
  std::unique_ptr<ScenePlayback> playback_;
};

}  // namespace qiro::testing
