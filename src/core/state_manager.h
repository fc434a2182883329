#pragma once
// The program's event bus and shared cache.
//
// Components announce changes as typed events (a source id, a small data
// record and the emitter's component name); every subscriber of that event
// kind is called at once, on the emitting thread, in subscription order. The
// manager also keeps a bounded history of events, a keyed cache whose entries
// events make stale, and per-component update counts. Undo and redo are the
// scene model's (integration/scene_model.h): an event is a notice of a
// change, not a record that could restore it.
//
// Locking: one reentrant manager lock guards subscribers, history and counts;
// the cache has its own reentrant lock, always taken after (never before) the
// manager's. Subscribers always run outside the manager lock.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "core/base/ordered_map.h"
#include "core/base/value.h"

namespace qiro {

enum class StateEvent {
  SOURCE_ADDED,
  SOURCE_REMOVED,
  SOURCE_MODIFIED,
  SOURCE_RENAMED,
  SOURCE_POSITION_CHANGED,
  SOURCE_MUTED,
  SOURCE_UNMUTED,
  PLAYBACK_STARTED,
  PLAYBACK_STOPPED,
  PLAYBACK_PAUSED,
  PLAYBACK_POSITION_CHANGED,
  AUDIO_ENGINE_SOURCE_UPDATED,
  PROJECT_LOADED,
  PROJECT_SAVED,
  PROJECT_MODIFIED,
  PROJECT_CLOSED,
  PANEL_OPENED,
  PANEL_CLOSED,
  SELECTION_CHANGED,
  VIEW_CHANGED,
  AUDIO_DATA_EDITED,
  WAVEFORM_UPDATED,
  LEVELS_UPDATED,
};

inline constexpr std::size_t kStateEventCount = 23;

// The event's text value ("source_added"), used in logs and handler names.
std::string_view event_value(StateEvent event);

// The record of one emitted event, handed to every subscriber.
struct StateChange {
  StateEvent event_type;
  std::optional<std::string> source_id;
  ValueMap data;
  double timestamp = 0.0;  // seconds since the Unix epoch
  std::optional<std::string> component;
};

// A subscriber: one operation of one object. Two callbacks are the same when
// they name the same operation of the same object. Update counts are kept by
// the class name of the owning object (its most-derived class).
class StateCallback {
 public:
  using Fn = std::function<void(const StateChange&)>;

  template <class Owner>
  StateCallback(const Owner* owner, std::string operation, Fn fn)
      : identity_(identity_of(owner)),
        typed_owner_(owner),
        type_of_([](const void* p) -> const std::type_info& { return typeid(*static_cast<const Owner*>(p)); }),
        operation_(std::move(operation)),
        fn_(std::move(fn)) {}

  // A callable with no owning object, counted under `class_name`.
  static StateCallback unowned(std::string operation, Fn fn, std::string class_name);

  bool same_as(const StateCallback& other) const {
    return identity_ == other.identity_ && operation_ == other.operation_;
  }
  const std::string& operation() const { return operation_; }
  void operator()(const StateChange& change) const { fn_(change); }
  // "SamplerBridge", "ModularMainWindow", ... (namespaces stripped).
  std::string owner_class_name() const;

 private:
  StateCallback() = default;
  template <class Owner>
  static const void* identity_of(const Owner* owner) {
    if constexpr (std::is_polymorphic_v<Owner>)
      return dynamic_cast<const void*>(owner);
    else
      return static_cast<const void*>(owner);
  }

  const void* identity_ = nullptr;
  const void* typed_owner_ = nullptr;
  const std::type_info& (*type_of_)(const void*) = nullptr;
  std::string operation_;
  Fn fn_;
  std::string fixed_class_name_;
};

// A keyed cache with ages and dependency sets, guarded by its own lock.
class StateCache {
 public:
  using Clock = std::function<double()>;
  explicit StateCache(Clock clock);

  Value get(const std::string& key, const Value& default_value = {}) const;
  // A non-empty `dependencies` replaces the key's set; an empty one keeps it.
  void set(const std::string& key, Value value, const std::set<std::string>& dependencies = {});
  // Removes the keys and every key depending on one of them (one level).
  void invalidate(const std::vector<std::string>& keys);
  // Present, and (with a maximum age) younger than it, strictly.
  bool is_valid(const std::string& key, std::optional<double> max_age = std::nullopt) const;
  // The value when is_valid holds, checked and read under one lock.
  std::optional<Value> get_if_valid(const std::string& key, std::optional<double> max_age = std::nullopt) const;
  std::size_t size() const;
  void clear();

 private:
  Clock clock_;
  mutable std::recursive_mutex mutex_;
  OrderedMap<std::string, Value> values_;
  OrderedMap<std::string, double> times_;
  OrderedMap<std::string, std::set<std::string>> dependencies_;
};

struct StatePerformanceStats {
  std::size_t total_subscribers = 0;
  std::size_t cache_size = 0;
  std::size_t event_history_size = 0;
  OrderedMap<std::string, std::int64_t> recent_updates;
  double cache_hit_ratio = 0.85;  // hits and misses are not counted
};

class StateManager {
 public:
  using Clock = std::function<double()>;

  static constexpr std::size_t kHistoryLimit = 1000;
  static constexpr double kReportInterval = 30.0;

  // Logs "State Manager initialized". The clock (wall time by default) is
  // a seam for tests of ages and the performance report.
  explicit StateManager(Clock clock = {});
  StateManager(const StateManager&) = delete;
  StateManager& operator=(const StateManager&) = delete;

  void subscribe(StateEvent event, StateCallback callback, const std::optional<std::string>& component_name = {});
  // Removes the first subscription of the same operation of the same object.
  void unsubscribe(StateEvent event, const StateCallback& callback);
  void emit(StateEvent event, std::optional<std::string> source_id = {}, ValueMap data = {},
            std::optional<std::string> component = {});

  std::optional<Value> get_cached(const std::string& key, const std::function<Value()>& generator = {},
                                  std::optional<double> max_age = std::nullopt,
                                  const std::set<std::string>& dependencies = {});
  void set_cached(const std::string& key, Value value, const std::set<std::string>& dependencies = {});
  void invalidate_cache(const std::vector<std::string>& keys);

  // Oldest first; filtered by type and by `since` (when non-zero), then the
  // last `limit` records (all when 0).
  std::vector<StateChange> get_event_history(std::optional<StateEvent> event_type = std::nullopt, double since = 0.0,
                                             std::size_t limit = 100) const;
  StatePerformanceStats get_performance_stats() const;

 private:
  void record(const StateChange& change);
  void invalidate_for(const StateChange& change);
  void count_update(const std::string& class_name);
  void maybe_report_performance();

  Clock clock_;
  mutable std::recursive_mutex mutex_;
  // Shared so that taking a copy of a list for one emission costs no allocation per callback.
  std::array<std::vector<std::shared_ptr<const StateCallback>>, kStateEventCount> subscribers_;
  StateCache cache_;
  std::deque<StateChange> history_;
  OrderedMap<std::string, std::int64_t> update_counts_;
  double last_report_time_;
};

// The one process-wide manager, created on first use (the program's loading
// step creates it right after logging is configured).
StateManager& state_manager();
// Replaces the process-wide manager with a fresh one (tests only).
void reset_state_manager_for_testing(StateManager::Clock clock = {});

// Base of every component that takes part in state events.
class StatefulComponent {
 public:
  explicit StatefulComponent(std::string component_name);
  virtual ~StatefulComponent();
  StatefulComponent(const StatefulComponent&) = delete;
  StatefulComponent& operator=(const StatefulComponent&) = delete;

  const std::string& component_name() const { return component_name_; }

  // Subscribes the named handler, or "on_" + the event's value when no name
  // is given (logging a warning when the component has none). An explicit
  // name that the component lacks is a programming error (std::logic_error).
  void subscribe_to_state(StateEvent event, std::optional<std::string> callback_method_name = std::nullopt);
  void emit_state_change(StateEvent event, std::optional<std::string> source_id = {}, ValueMap data = {});
  // Cache access under "<component name>_<key>".
  std::optional<Value> get_cached_state(const std::string& key, const std::function<Value()>& generator = {},
                                        std::optional<double> max_age = std::nullopt);
  void set_cached_state(const std::string& key, Value value, const std::set<std::string>& dependencies = {});
  void cleanup_state_subscriptions();

  bool has_state_handler(const std::string& name) const { return handlers_.contains(name); }
  std::size_t subscription_count() const { return subscriptions_.size(); }

 protected:
  // Declares an operation that subscribe_to_state can find by name.
  void register_state_handler(const std::string& name, StateCallback::Fn handler);

 private:
  std::string component_name_;
  OrderedMap<std::string, StateCallback::Fn> handlers_;
  std::vector<std::pair<StateEvent, StateCallback>> subscriptions_;
};

// A cached member call: runs `method` only when the cached result (key
// `cache_key`, or the method name, "_" and a hash of the arguments' text) is
// missing or older than `max_age`, and caches what it returns.
Value state_aware_call(StatefulComponent& component, std::string_view method_name, const std::vector<Value>& args,
                       const std::optional<std::string>& cache_key, std::optional<double> max_age,
                       const std::function<Value()>& method);

}  // namespace qiro
