/*
 * Binds SDL2's joystick functions at run time and drives one controller from them.
 * SdlJoystickLibrary opens the shared library once, resolves the needed symbols into an SdlApi
 * table and serves the JoystickLibrary calls through it; sdl_joystick_library hands out one
 * instance per process. Gamepad::set_up loads and starts that library, then has the scheduler call
 * poll every kPollIntervalMs; each poll refreshes device state, connects or drops device 0 and
 * turns axes and buttons into GamepadActions calls. cleanup ends this by stopping the poll task
 * before it closes the device and quits the library; after it, set_up and poll do nothing.
 */
#include "gui/panels/gamepad.h"

#include <dlfcn.h>
#include <fmt/format.h>

#include <cmath>
#include <numbers>
#include <utility>

#include "core/base/logging.h"
#include "gui/panels/player_scheduler.h"

namespace qiro::gui {

namespace {

Logger& logger() { return get_logger("gui.panels.spatial_player"); }

// ------------------------------------------------------------------- SDL2

// The few SDL2 declarations used here (SDL.h, SDL_joystick.h, SDL_hints.h).
constexpr std::uint32_t SDL_INIT_JOYSTICK = 0x00000200u;
constexpr int SDL_IGNORE = 0;
constexpr const char* SDL_HINT_NO_SIGNAL_HANDLERS = "SDL_NO_SIGNAL_HANDLERS";

// Each pointer is set by load from the library symbol of the matching SDL name; SDL_Joystick* is
// carried as void*.
struct SdlApi {
  int (*SetHint)(const char*, const char*);
  int (*Init)(std::uint32_t);
  void (*QuitSubSystem)(std::uint32_t);
  void (*Quit)();
  const char* (*GetError)();
  int (*NumJoysticks)();
  void* (*JoystickOpen)(int);
  void (*JoystickClose)(void*);
  const char* (*JoystickName)(void*);
  int (*JoystickGetAttached)(void*);
  int (*JoystickNumAxes)(void*);
  int (*JoystickNumButtons)(void*);
  std::int16_t (*JoystickGetAxis)(void*, int);
  std::uint8_t (*JoystickGetButton)(void*, int);
  void (*JoystickUpdate)();
  int (*JoystickEventState)(int);
};

class SdlJoystickLibrary : public JoystickLibrary {
 public:
  LoadResult load() override {
    // Later calls repeat the first answer with first_attempt false, so set_up logs the
    // missing-library warning once per process.
    if (attempted_) return {api_ != nullptr, false, reason_};
    attempted_ = true;
    // Never closed: SDL keeps threads and handlers that must not lose their code.
    void* library = dlopen("libSDL2-2.0.so.0", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
      const char* error = dlerror();
      reason_ = error != nullptr ? error : "libSDL2-2.0.so.0 not found";
      return {false, true, reason_};
    }
    auto api = std::make_unique<SdlApi>();
    bool complete = true;
    // Every symbol is looked up even after one is missing; reason_ keeps only the first missing
    // name, and api_ stays empty unless every symbol resolves.
    const auto bind = [&](auto& function, const char* symbol) {
      void* address = dlsym(library, symbol);
      if (address == nullptr && complete) {
        complete = false;
        reason_ = fmt::format("libSDL2-2.0.so.0 has no {}", symbol);
      }
      function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(address);
    };
    bind(api->SetHint, "SDL_SetHint");
    bind(api->Init, "SDL_Init");
    bind(api->QuitSubSystem, "SDL_QuitSubSystem");
    bind(api->Quit, "SDL_Quit");
    bind(api->GetError, "SDL_GetError");
    bind(api->NumJoysticks, "SDL_NumJoysticks");
    bind(api->JoystickOpen, "SDL_JoystickOpen");
    bind(api->JoystickClose, "SDL_JoystickClose");
    bind(api->JoystickName, "SDL_JoystickName");
    bind(api->JoystickGetAttached, "SDL_JoystickGetAttached");
    bind(api->JoystickNumAxes, "SDL_JoystickNumAxes");
    bind(api->JoystickNumButtons, "SDL_JoystickNumButtons");
    bind(api->JoystickGetAxis, "SDL_JoystickGetAxis");
    bind(api->JoystickGetButton, "SDL_JoystickGetButton");
    bind(api->JoystickUpdate, "SDL_JoystickUpdate");
    bind(api->JoystickEventState, "SDL_JoystickEventState");
    if (complete) api_ = std::move(api);
    return {api_ != nullptr, true, reason_};
  }

  // This and the calls below dereference api_, so they may run only after load has reported the
  // library available.
  void init() override {
    // Without this hint SDL takes SIGINT and SIGTERM for its own quit event,
    // and the program would no longer end on SIGTERM.
    api_->SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    // Only the result counts: SDL_GetError() may hold an old text after a success.
    if (api_->Init(SDL_INIT_JOYSTICK) < 0) throw JoystickError(error_text());
    api_->JoystickEventState(SDL_IGNORE);
  }

  void quit() override {
    api_->QuitSubSystem(SDL_INIT_JOYSTICK);
    api_->Quit();
  }

  void update() override { api_->JoystickUpdate(); }

  int count() override {
    const int count = api_->NumJoysticks();
    // A negative count is SDL's failure signal and becomes a JoystickError carrying SDL's text.
    if (count < 0) throw JoystickError(error_text());
    return count;
  }

  JoystickHandle open(int index) override {
    void* device = api_->JoystickOpen(index);
    if (device == nullptr) throw JoystickError(fmt::format("Could not open controller {}: {}", index, error_text()));
    return device;
  }

  void close(JoystickHandle device) override { api_->JoystickClose(device); }

  std::string name(JoystickHandle device) override {
    const char* name = api_->JoystickName(device);
    return name != nullptr ? name : "";
  }

  bool attached(JoystickHandle device) override { return api_->JoystickGetAttached(device) != 0; }
  int axis_count(JoystickHandle device) override { return api_->JoystickNumAxes(device); }
  int button_count(JoystickHandle device) override { return api_->JoystickNumButtons(device); }
  std::int16_t axis(JoystickHandle device, int index) override { return api_->JoystickGetAxis(device, index); }
  bool button(JoystickHandle device, int index) override { return api_->JoystickGetButton(device, index) != 0; }

 private:
  std::string error_text() const {
    const char* error = api_->GetError();
    // A null or empty SDL message falls back to a fixed text, so the thrown error never has an
    // empty reason.
    return error != nullptr && *error != '\0' ? error : "unknown SDL error";
  }

  bool attempted_ = false;
  std::string reason_;
  std::unique_ptr<SdlApi> api_;
};

// Scales the raw axis to about -1..1: -32768 gives -1.0, 32767 gives about 0.99997.
double stick_value(std::int16_t raw) { return raw / 32768.0; }

}  // namespace

// Built on first call and shared by every Gamepad, so the load attempt and its answer happen once
// per process.
JoystickLibrary& sdl_joystick_library() {
  static SdlJoystickLibrary library;
  return library;
}

// ---------------------------------------------------------------- Gamepad

Gamepad::Gamepad(JoystickLibrary& library, PlayerScheduler& scheduler, GamepadActions actions)
    : library_(library), scheduler_(scheduler), actions_(std::move(actions)) {}

Gamepad::~Gamepad() { cleanup(); }

void Gamepad::set_up() {
  // After cleanup, or after a set_up that already started the library, this does nothing.
  if (cleaned_up_ || initialised_) return;
  const JoystickLibrary::LoadResult loaded = library_.load();
  if (!loaded.available) {
    if (loaded.first_attempt) logger().warning("SDL2 not available - gamepad support disabled: {}", loaded.reason);
    return;
  }
  // If init throws, initialised_ stays false and set_up returns without polling; a failure after
  // init (counting or opening device 0) still starts polling, so a later poll can connect.
  try {
    library_.init();
    initialised_ = true;
    const int count = library_.count();
    logger().info("Gamepad system initialized. Controllers detected: {}", count);
    if (count > 0) connect_first_device();
  } catch (const std::exception& e) {
    logger().warning("Gamepad initialization failed: {}", e.what());
    if (!initialised_) return;
  }
  poll_task_ = scheduler_.run_every(kPollIntervalMs, [this] { poll(); });
}

void Gamepad::poll() {
  if (cleaned_up_ || !initialised_) return;
  // Cleared here so the end of this poll can tell whether any warning was raised during it.
  warned_this_poll_ = false;
  try {
    library_.update();
    const int count = library_.count();
    // A handle whose device has gone counts as no controller; device 0 (if
    // any) is opened again at the next poll.
    if (device_ != nullptr && (count == 0 || !library_.attached(device_))) {
      disconnect();
    } else if (device_ == nullptr && count > 0) {
      connect_first_device();
    }
    if (device_ != nullptr) read_input();
  } catch (const std::exception& e) {
    warn(fmt::format("Gamepad polling error: {}", e.what()));
  }
  // warned_ is cleared only after a poll without warnings, so a failure that repeats at every poll
  // is logged once, and a new failure after a good poll is logged again.
  if (!warned_this_poll_) warned_ = false;
}

void Gamepad::connect_first_device() {
  JoystickHandle device = library_.open(0);
  device_ = device;
  // The edge flags start clear for the new device, so a button already held when it connects
  // counts as a press at the first read.
  a_was_down_ = false;
  y_was_down_ = false;
  std::string name = library_.name(device);
  if (name.empty()) name = "Unknown controller";
  if (actions_.notify) actions_.notify("Controller connected: " + name);
  logger().info("Gamepad connected: {}", name);
}

void Gamepad::disconnect() {
  // device_ is cleared before close, so connected() reports false from here on.
  JoystickHandle device = std::exchange(device_, nullptr);
  library_.close(device);
  if (actions_.notify) actions_.notify("Controller disconnected");
  logger().info("Controller disconnected");
}

void Gamepad::read_input() {
  try {
    const int axes = library_.axis_count(device_);
    const int buttons = library_.button_count(device_);
    // Axes the device lacks read as 0.0; on a device with two axes the right stick stays at rest
    // and never acts.
    const auto axis = [&](int index) { return index < axes ? stick_value(library_.axis(device_, index)) : 0.0; };
    const auto beyond_dead_zone = [](double x, double y) {
      return std::fabs(x) > kDeadZone || std::fabs(y) > kDeadZone;
    };

    const double left_x = axis(0);
    const double left_y = axis(1);
    // Once either axis clears the dead zone, both values are passed on; for example x 0.5 and y
    // 0.05 walk by (0.165, -0.0165).
    if (beyond_dead_zone(left_x, left_y) && actions_.walk) actions_.walk(left_x * kStickStep, -left_y * kStickStep);

    const double right_x = axis(2);
    const double right_y = axis(3);
    if (beyond_dead_zone(right_x, right_y) && actions_.face) {
      // For example, the right stick fully right (x 1, y 0) gives atan2(1, 0) = 90 degrees, and
      // fully forward (y -1) gives 0.
      actions_.face(std::atan2(right_x, -right_y) * 180.0 / std::numbers::pi);
    }

    // The button count is checked before each index is read. A and Y act only on the poll where
    // they go down, while the bumpers act on every poll they are held.
    const bool a_down = buttons >= 1 && library_.button(device_, 0);
    const bool y_down = buttons >= 4 && library_.button(device_, 3);
    const bool a_pressed = a_down && !a_was_down_;
    const bool y_pressed = y_down && !y_was_down_;
    a_was_down_ = a_down;
    y_was_down_ = y_down;
    if (a_pressed && actions_.toggle_playback) actions_.toggle_playback();
    if (y_pressed && actions_.reset_position) actions_.reset_position();
    // Right bumper first, then left: holding both leaves the height as it is.
    if (buttons >= 6 && library_.button(device_, 5) && actions_.rise) actions_.rise(kBumperStep);
    if (buttons >= 5 && library_.button(device_, 4) && actions_.rise) actions_.rise(-kBumperStep);
  } catch (const std::exception& e) {
    warn(fmt::format("Gamepad input error: {}", e.what()));
  }
}

void Gamepad::warn(const std::string& message) {
  // Set even when the message is suppressed, so poll keeps warned_ set for as long as the failure
  // lasts.
  warned_this_poll_ = true;
  if (warned_) return;
  warned_ = true;
  logger().warning("{}", message);
}

void Gamepad::cleanup() {
  // cleaned_up_ is set first, so set_up and poll return at once from now on, even if the shutdown
  // below throws.
  if (cleaned_up_) return;
  cleaned_up_ = true;
  // The poll timer stops before the device and library go, so no poll runs against a closed
  // library.
  poll_task_.reset();
  // A library that was never started gets no close or quit call.
  if (!initialised_) return;
  initialised_ = false;
  try {
    if (JoystickHandle device = std::exchange(device_, nullptr)) library_.close(device);
    library_.quit();
  } catch (const std::exception& e) {
    logger().warning("Gamepad failed to shut down: {}", e.what());
  }
}

}  // namespace qiro::gui
