/*
 * Keeps one process-wide StateManager that records each emitted StateChange in a bounded history,
 * drops the cache entries that event makes stale, and then calls the event's subscribers from a
 * copy of their list taken under the lock. StateCache maps keys to values, together with the clock
 * time each was set and the keys it depends on. Invalidating a key also drops every entry that
 * lists it as a dependency. StatefulComponent subscribes its named handlers through the global
 * manager, prefixes its cache keys with its own name, and unsubscribes all of them when it is
 * destroyed. Successful subscriber calls are counted per owner class and logged once each report
 * interval has passed.
 */
#include "core/state_manager.h"

#include <cxxabi.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <stdexcept>
#include <typeindex>

#include "core/base/logging.h"

namespace qiro {

namespace {

Logger& logger() { return get_logger("core.state_manager"); }

// Seconds since the epoch as a double; the manager's clock when none is given.
double wall_clock() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

struct EventInfo {
  StateEvent event;
  std::string_view value;
};

// info() indexes this table by the enum's value, so the rows must stay in enumerator order with
// nothing left out.
constexpr std::array<EventInfo, kStateEventCount> kEvents{{
    {StateEvent::SOURCE_ADDED, "source_added"},
    {StateEvent::SOURCE_REMOVED, "source_removed"},
    {StateEvent::SOURCE_MODIFIED, "source_modified"},
    {StateEvent::SOURCE_RENAMED, "source_renamed"},
    {StateEvent::SOURCE_POSITION_CHANGED, "source_position_changed"},
    {StateEvent::SOURCE_MUTED, "source_muted"},
    {StateEvent::SOURCE_UNMUTED, "source_unmuted"},
    {StateEvent::PLAYBACK_STARTED, "playback_started"},
    {StateEvent::PLAYBACK_STOPPED, "playback_stopped"},
    {StateEvent::PLAYBACK_PAUSED, "playback_paused"},
    {StateEvent::PLAYBACK_POSITION_CHANGED, "playback_position_changed"},
    {StateEvent::AUDIO_ENGINE_SOURCE_UPDATED, "audio_engine_source_updated"},
    {StateEvent::PROJECT_LOADED, "project_loaded"},
    {StateEvent::PROJECT_SAVED, "project_saved"},
    {StateEvent::PROJECT_MODIFIED, "project_modified"},
    {StateEvent::PROJECT_CLOSED, "project_closed"},
    {StateEvent::PANEL_OPENED, "panel_opened"},
    {StateEvent::PANEL_CLOSED, "panel_closed"},
    {StateEvent::SELECTION_CHANGED, "selection_changed"},
    {StateEvent::VIEW_CHANGED, "view_changed"},
    {StateEvent::AUDIO_DATA_EDITED, "audio_data_edited"},
    {StateEvent::WAVEFORM_UPDATED, "waveform_updated"},
    {StateEvent::LEVELS_UPDATED, "levels_updated"},
}};

// No bounds check: `event` must be one of the listed enumerators.
const EventInfo& info(StateEvent event) { return kEvents[static_cast<std::size_t>(event)]; }

// Demangled class name without namespaces, cached per type.
std::string class_name_of(const std::type_info& type) {
  // Static and shared by all threads, so every lookup and insertion happens under this mutex.
  static std::mutex mutex;
  static std::map<std::type_index, std::string> names;
  std::lock_guard lock(mutex);
  // The first lookup of a type inserts an empty name, and `inserted` tells that the name still has
  // to be computed.
  auto [it, inserted] = names.try_emplace(std::type_index(type));
  if (inserted) {
    int status = 0;
    // On failure, status is non-zero and the mangled name is used instead; the demangled buffer is
    // malloc'd, hence std::free.
    char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    std::string name = status == 0 && demangled ? demangled : type.name();
    std::free(demangled);
    // Strip namespaces outside template arguments: "qiro::gui::X" -> "X".
    const auto angle = name.find('<');
    // With no '<', angle is npos and the whole name is searched. Example:
    // "qiro::gui::Panel<qiro::X>" has '<' at 16, the last "::" before it is at 9, and the result
    // is "Panel<qiro::X>".
    const auto colons = name.rfind("::", angle);
    if (colons != std::string::npos) name = name.substr(colons + 2);
    it->second = std::move(name);
  }
  return it->second;
}

// The manager lives behind a function-local static, so state_manager() can create it lazily and
// the testing reset can replace it.
std::unique_ptr<StateManager>& global_manager() {
  static std::unique_ptr<StateManager> manager;
  return manager;
}

std::mutex& global_manager_mutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

std::string_view event_value(StateEvent event) { return info(event).value; }

// ------------------------------------------------------------ StateCallback --

StateCallback StateCallback::unowned(std::string operation, Fn fn, std::string class_name) {
  // With no typed owner, owner_class_name() reports `class_name` as given.
  StateCallback cb;
  cb.operation_ = std::move(operation);
  cb.fn_ = std::move(fn);
  cb.fixed_class_name_ = std::move(class_name);
  return cb;
}

std::string StateCallback::owner_class_name() const {
  // A typed owner is named from its dynamic type at each call; the demangled name is cached per
  // type.
  if (type_of_ && typed_owner_) return class_name_of(type_of_(typed_owner_));
  return fixed_class_name_;
}

// --------------------------------------------------------------- StateCache --

StateCache::StateCache(Clock clock) : clock_(std::move(clock)) {}

Value StateCache::get(const std::string& key, const Value& default_value) const {
  std::lock_guard lock(mutex_);
  const Value* v = values_.get(key);
  // Returns a copy, so the caller holds nothing inside the map once the lock is released.
  return v ? *v : default_value;
}

void StateCache::set(const std::string& key, Value value, const std::set<std::string>& dependencies) {
  std::lock_guard lock(mutex_);
  values_.set(key, std::move(value));
  times_.set(key, clock_());
  // An empty set leaves the key's earlier dependencies in place.
  if (!dependencies.empty()) dependencies_.set(key, dependencies);
}

void StateCache::invalidate(const std::vector<std::string>& keys) {
  std::lock_guard lock(mutex_);
  // Keys are collected first so that dependencies_ is not changed while it is iterated.
  std::vector<std::string> doomed;
  for (const auto& key : keys)
    if (values_.contains(key) || dependencies_.contains(key)) doomed.push_back(key);
  // Only direct dependents go. If a depends on b and c depends on a, invalidating "b" drops b and
  // a but keeps c.
  for (const auto& [key, deps] : dependencies_) {
    for (const auto& k : keys) {
      if (deps.contains(k)) {
        doomed.push_back(key);
        break;
      }
    }
  }
  for (const auto& key : doomed) {
    values_.erase(key);
    times_.erase(key);
    dependencies_.erase(key);
  }
}

bool StateCache::is_valid(const std::string& key, std::optional<double> max_age) const {
  std::lock_guard lock(mutex_);
  if (!values_.contains(key)) return false;
  if (!max_age) return true;
  // Age is measured on the cache's clock; an entry exactly max_age old is stale.
  return clock_() - times_.at(key) < *max_age;
}

std::optional<Value> StateCache::get_if_valid(const std::string& key, std::optional<double> max_age) const {
  std::lock_guard lock(mutex_);
  if (!is_valid(key, max_age)) return std::nullopt;
  return values_.at(key);
}

std::size_t StateCache::size() const {
  std::lock_guard lock(mutex_);
  return values_.size();
}

void StateCache::clear() {
  std::lock_guard lock(mutex_);
  values_.clear();
  times_.clear();
  dependencies_.clear();
}

// ------------------------------------------------------------- StateManager --

StateManager::StateManager(Clock clock)
    : clock_(clock ? std::move(clock) : Clock(wall_clock)), cache_(clock_), last_report_time_(clock_()) {
  logger().info("State Manager initialized");
}

void StateManager::subscribe(StateEvent event, StateCallback callback,
                             const std::optional<std::string>& component_name) {
  std::lock_guard lock(mutex_);
  // Callbacks are shared so that the copy emit() iterates keeps one alive even if it is
  // unsubscribed mid-dispatch.
  subscribers_[static_cast<std::size_t>(event)].push_back(std::make_shared<const StateCallback>(std::move(callback)));
  logger().debug("{} subscribed to {}", component_name.value_or("Component"), event_value(event));
}

void StateManager::unsubscribe(StateEvent event, const StateCallback& callback) {
  std::lock_guard lock(mutex_);
  auto& list = subscribers_[static_cast<std::size_t>(event)];
  // Only the first match is removed, so a callback subscribed twice needs two unsubscribes.
  auto it = std::find_if(list.begin(), list.end(), [&](const auto& c) { return c->same_as(callback); });
  if (it != list.end()) list.erase(it);
}

// Called with mutex_ held. Only the newest kHistoryLimit changes are kept.
void StateManager::record(const StateChange& change) {
  history_.push_back(change);
  if (history_.size() > kHistoryLimit) history_.pop_front();
}

// Changes with no source id skip the per-source keys. Events not listed here invalidate nothing.
void StateManager::invalidate_for(const StateChange& change) {
  const auto& s = change.source_id;
  switch (change.event_type) {
    case StateEvent::SOURCE_ADDED:
    case StateEvent::SOURCE_REMOVED:
      cache_.invalidate({"source_list", "source_count", "source_names"});
      break;
    case StateEvent::SOURCE_MODIFIED:
      if (s) cache_.invalidate({"source_data_" + *s, "waveform_" + *s});
      break;
    case StateEvent::PLAYBACK_STARTED:
    case StateEvent::PLAYBACK_STOPPED:
      cache_.invalidate({"playback_state", "transport_state"});
      break;
    case StateEvent::AUDIO_DATA_EDITED:
      if (s) cache_.invalidate({"source_data_" + *s, "waveform_" + *s, "audio_levels_" + *s, "audio_engine_state"});
      break;
    default:
      break;
  }
}

void StateManager::emit(StateEvent event, std::optional<std::string> source_id, ValueMap data,
                        std::optional<std::string> component) {
  // One timestamp, taken before anything else, serves the history and every subscriber.
  StateChange change{event, std::move(source_id), std::move(data), clock_(), std::move(component)};
  std::vector<std::shared_ptr<const StateCallback>> callbacks;
  {
    std::lock_guard lock(mutex_);
    record(change);
  }
  // Stale entries are dropped before any subscriber runs, so a subscriber that reads the cache
  // gets regenerated values.
  invalidate_for(change);
  {
    std::lock_guard lock(mutex_);
    // Dispatch uses this copy, so callbacks may subscribe or unsubscribe without disturbing the
    // loop.
    callbacks = subscribers_[static_cast<std::size_t>(event)];
  }
  for (const auto& callback : callbacks) {
    // Named before the call: a callback may destroy the object that owns it.
    const std::string owner_class = callback->owner_class_name();
    try {
      (*callback)(change);
    } catch (const std::exception& e) {
      logger().exception("Error in state subscriber: {}", e.what());
      // A callback that throws is logged and not counted, and the remaining subscribers still run.
      continue;
    } catch (...) {
      logger().exception("Error in state subscriber: unknown error");
      continue;
    }
    count_update(owner_class);
  }
  // maybe_report_performance() expects mutex_ held.
  std::lock_guard lock(mutex_);
  maybe_report_performance();
}

void StateManager::count_update(const std::string& class_name) {
  std::lock_guard lock(mutex_);
  update_counts_[class_name] += 1;
}

void StateManager::maybe_report_performance() {
  const double now = clock_();
  // Reports only once more than kReportInterval has passed. With no counted updates the time is
  // not reset, so the next emit checks again.
  if (now - last_report_time_ <= kReportInterval) return;
  std::int64_t total = 0;
  for (const auto& [name, count] : update_counts_) total += count;
  if (total == 0) return;
  std::vector<std::pair<std::string, std::int64_t>> ranked(update_counts_.begin(), update_counts_.end());
  // The sort is stable, so classes with equal counts keep the map's name order.
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  logger().debug("State Manager Performance (30s):");
  logger().debug("   Total updates: {}", total);
  for (const auto& [name, count] : ranked)
    if (count > 0) logger().debug("   {}: {} updates", name, count);
  update_counts_.clear();
  last_report_time_ = now;
}

std::optional<Value> StateManager::get_cached(const std::string& key, const std::function<Value()>& generator,
                                              std::optional<double> max_age,
                                              const std::set<std::string>& dependencies) {
  if (auto cached = cache_.get_if_valid(key, max_age)) return cached;
  // No valid entry and no generator: nothing is cached and none is returned.
  if (!generator) return std::nullopt;
  // The generator runs outside the cache lock, so it may take the manager's.
  Value value = generator();
  cache_.set(key, value, dependencies);
  return value;
}

void StateManager::set_cached(const std::string& key, Value value, const std::set<std::string>& dependencies) {
  cache_.set(key, std::move(value), dependencies);
}

void StateManager::invalidate_cache(const std::vector<std::string>& keys) { cache_.invalidate(keys); }

std::vector<StateChange> StateManager::get_event_history(std::optional<StateEvent> event_type, double since,
                                                         std::size_t limit) const {
  std::lock_guard lock(mutex_);
  std::vector<StateChange> out;
  for (const auto& change : history_) {
    if (event_type && change.event_type != *event_type) continue;
    // A `since` of 0 means no lower bound.
    if (since != 0.0 && change.timestamp < since) continue;
    out.push_back(change);
  }
  // Keeps the newest `limit` matches, so 5 matches with limit 2 give the last two; a limit of 0
  // keeps all.
  if (limit != 0 && out.size() > limit) out.erase(out.begin(), out.end() - static_cast<std::ptrdiff_t>(limit));
  return out;
}

StatePerformanceStats StateManager::get_performance_stats() const {
  std::lock_guard lock(mutex_);
  StatePerformanceStats stats;
  // Counts subscriptions over all events, so one callback subscribed to two events counts twice.
  for (const auto& list : subscribers_) stats.total_subscribers += list.size();
  stats.cache_size = cache_.size();
  stats.event_history_size = history_.size();
  stats.recent_updates = update_counts_;
  return stats;
}

// ------------------------------------------------------------ process-wide --

StateManager& state_manager() {
  std::lock_guard lock(global_manager_mutex());
  auto& manager = global_manager();
  // Made on first use, with the wall clock.
  if (!manager) manager = std::make_unique<StateManager>();
  return *manager;
}

void reset_state_manager_for_testing(StateManager::Clock clock) {
  std::lock_guard lock(global_manager_mutex());
  // The new manager starts with empty history, cache and subscribers; an empty clock means the
  // wall clock.
  global_manager() = std::make_unique<StateManager>(std::move(clock));
}

// -------------------------------------------------------- StatefulComponent --

StatefulComponent::StatefulComponent(std::string component_name) : component_name_(std::move(component_name)) {}

// A destroyed component must not stay subscribed: its callbacks would
// outlive the object they call into.
StatefulComponent::~StatefulComponent() { cleanup_state_subscriptions(); }

void StatefulComponent::register_state_handler(const std::string& name, StateCallback::Fn handler) {
  // Registering an existing name again replaces its handler.
  handlers_.set(name, std::move(handler));
}

// An explicit name that is not registered throws. The default name, e.g. "on_source_added" for
// SOURCE_ADDED, only logs a warning when it is missing, and nothing is subscribed.
void StatefulComponent::subscribe_to_state(StateEvent event, std::optional<std::string> callback_method_name) {
  std::string name;
  if (callback_method_name) {
    name = *callback_method_name;
    if (!handlers_.contains(name)) {
      throw std::logic_error(component_name_ + " has no operation named " + name);
    }
  } else {
    name = "on_" + std::string(event_value(event));
    if (!handlers_.contains(name)) {
      get_logger("core.state_manager").warning("No callback method {} found in {}", name, component_name_);
      return;
    }
  }
  // The handler is looked up at call time, so a later registration under the
  // same name is what runs.
  StateCallback callback(this, name, [this, name](const StateChange& change) {
    if (const auto* fn = handlers_.get(name)) (*fn)(change);
  });
  state_manager().subscribe(event, callback, component_name_);
  // The kept copy is what cleanup passes to unsubscribe, which finds the subscription through
  // same_as().
  subscriptions_.emplace_back(event, std::move(callback));
}

void StatefulComponent::emit_state_change(StateEvent event, std::optional<std::string> source_id, ValueMap data) {
  state_manager().emit(event, std::move(source_id), std::move(data), component_name_);
}

std::optional<Value> StatefulComponent::get_cached_state(const std::string& key,
                                                         const std::function<Value()>& generator,
                                                         std::optional<double> max_age) {
  // Keys are prefixed with the component's name: component "Mixer" and key "levels" give
  // "Mixer_levels". No dependencies are recorded here.
  return state_manager().get_cached(component_name_ + "_" + key, generator, max_age);
}

void StatefulComponent::set_cached_state(const std::string& key, Value value,
                                         const std::set<std::string>& dependencies) {
  state_manager().set_cached(component_name_ + "_" + key, std::move(value), dependencies);
}

void StatefulComponent::cleanup_state_subscriptions() {
  auto& log = get_logger("core.state_manager");
  // A failed unsubscribe is logged and the rest continue; the list is cleared either way.
  for (const auto& [event, callback] : subscriptions_) {
    try {
      state_manager().unsubscribe(event, callback);
      log.debug("{} unsubscribed from {}", component_name_, event_value(event));
    } catch (const std::exception& e) {
      log.warning("Failed to unsubscribe {} from {}: {}", component_name_, event_value(event), e.what());
    }
  }
  subscriptions_.clear();
}

Value state_aware_call(StatefulComponent& component, std::string_view method_name, const std::vector<Value>& args,
                       const std::optional<std::string>& cache_key, std::optional<double> max_age,
                       const std::function<Value()>& method) {
  std::string key;
  if (cache_key) {
    key = *cache_key;
  } else {
    // Without a cache key, the key is the method name plus a hash of the arguments' text, so calls
    // with equal argument text share one entry.
    const std::string text = Value::tuple(args).repr();
    key = std::string(method_name) + "_" + std::to_string(std::hash<std::string>{}(text));
  }
  // When there is neither a valid entry nor a method, a default Value is returned.
  return component.get_cached_state(key, method, max_age).value_or(Value());
}

}  // namespace qiro
