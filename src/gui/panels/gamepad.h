#pragma once
// Gamepad input for the spatial player through the joystick interface of
// SDL2, which is optional at run time: the library is loaded with dlopen on
// first need, and without it the player works with keyboard and mouse only.
//
// JoystickLibrary is the seam (SDL2 in the program, a scripted library in
// tests); Gamepad polls device 0 every 16 ms and turns sticks and buttons
// into the player's actions.
//
// Controls: the left stick walks (x by stick x * 0.33, z by -(stick y) * 0.33
// per poll), the right stick faces the listener absolutely (azimuth
// atan2(x, -y): forward 0, right +90, back 180, left -90, the same sense as
// the engine's azimuth), A toggles playback, Y resets, the right and left
// bumpers raise and lower by 0.02 per poll. A stick acts once either of its
// axes passes the dead zone of 0.15.
//
// Threads: GUI thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace qiro::gui {

class PlayerScheduler;
class RepeatingTask;

class JoystickError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An open device (SDL_Joystick*).
using JoystickHandle = void*;

class JoystickLibrary {
 public:
  struct LoadResult {
    bool available = false;
    bool first_attempt = false;  // this call tried to load it
    std::string reason;          // why it is not available
  };

  virtual ~JoystickLibrary() = default;
  // Loads the library on the first call; later calls give the same answer.
  virtual LoadResult load() = 0;
  // Starts the library and its joystick subsystem, with joystick events
  // ignored (they would only fill the library's queue: devices are polled)
  // and without the library's own signal handlers. Throws JoystickError.
  virtual void init() = 0;
  // Shuts the joystick subsystem and the library down.
  virtual void quit() = 0;
  // Refreshes device states and the device list.
  virtual void update() = 0;
  // Devices present. Throws JoystickError.
  virtual int count() = 0;
  // Throws JoystickError when the device cannot be opened.
  virtual JoystickHandle open(int index) = 0;
  virtual void close(JoystickHandle device) = 0;
  // The device's name; "" when it has none.
  virtual std::string name(JoystickHandle device) = 0;
  // False once the device behind the handle has gone.
  virtual bool attached(JoystickHandle device) = 0;
  virtual int axis_count(JoystickHandle device) = 0;
  virtual int button_count(JoystickHandle device) = 0;
  virtual std::int16_t axis(JoystickHandle device, int index) = 0;
  virtual bool button(JoystickHandle device, int index) = 0;
};

// SDL2 ("libSDL2-2.0.so.0"), loaded once per process and never unloaded.
JoystickLibrary& sdl_joystick_library();

// What the gamepad does to the player.
struct GamepadActions {
  std::function<void(double dx, double dz)> walk;
  std::function<void(double azimuth_degrees)> face;
  std::function<void(double dy)> rise;
  std::function<void()> toggle_playback;
  std::function<void()> reset_position;
  std::function<void(const std::string& message)> notify;
};

class Gamepad {
 public:
  static constexpr int kPollIntervalMs = 16;
  static constexpr double kDeadZone = 0.15;
  static constexpr double kStickStep = 0.33;
  static constexpr double kBumperStep = 0.02;

  Gamepad(JoystickLibrary& library, PlayerScheduler& scheduler, GamepadActions actions);
  ~Gamepad();
  Gamepad(const Gamepad&) = delete;
  Gamepad& operator=(const Gamepad&) = delete;

  // Loads and starts the library, opens device 0 when present and starts
  // polling. A missing library disables the gamepad (one warning per process).
  void set_up();
  // One poll: hot plug, then input. Runs every kPollIntervalMs once set up.
  void poll();
  // Stops polling, closes the device and shuts the library down. Safe to
  // repeat; the destructor runs it. No library call follows it.
  void cleanup();

  bool connected() const { return device_ != nullptr; }
  bool polling() const { return poll_task_ != nullptr; }

 private:
  void connect_first_device();
  void disconnect();
  void read_input();
  // A warning that would repeat at every poll is logged once, until a poll
  // goes through without one.
  void warn(const std::string& message);

  JoystickLibrary& library_;
  PlayerScheduler& scheduler_;
  GamepadActions actions_;
  bool initialised_ = false;
  bool cleaned_up_ = false;
  JoystickHandle device_ = nullptr;
  bool a_was_down_ = false;
  bool y_was_down_ = false;
  bool warned_ = false;
  bool warned_this_poll_ = false;
  std::unique_ptr<RepeatingTask> poll_task_;
};

}  // namespace qiro::gui
