/*
 * Tests StateManager and StatefulComponent. Subscribers run in subscription order, synchronously
 * inside emit, and updates are counted by the owning class's name. A bounded event history can be
 * filtered, and a cache expires entries by age and by events, one level of dependencies deep. A
 * hand-moved clock makes the ages, history times and 30-second reports exact. Tests of
 * StatefulComponent use the global state manager, which is reset first. Those tests check that
 * handlers are found by name and that a destroyed or cleaned-up component is no longer called.
 */
#include "core/state_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/base/logging.h"

namespace qiro {
namespace {

using log::Level;
using log::ScopedLogCapture;

// A clock the tests move by hand.
struct FakeClock {
  // The time lives behind a shared pointer so that the closure handed to the manager sees every
  // later advance.
  std::shared_ptr<double> now = std::make_shared<double>(1000.0);
  StateManager::Clock fn() const {
    return [t = now] { return *t; };
  }
  void advance(double seconds) { *now += seconds; }
};

// Records each call as "tag:event" in a shared log. Its callbacks are owned by this object, so
// their updates are counted under "Recorder".
class Recorder {
 public:
  explicit Recorder(std::vector<std::string>& log, std::string tag) : log_(log), tag_(std::move(tag)) {}
  StateCallback callback() {
    return StateCallback(this, "on_event", [this](const StateChange& c) {
      log_.push_back(tag_ + ":" + std::string(event_value(c.event_type)));
    });
  }

 private:
  std::vector<std::string>& log_;
  std::string tag_;
};

// Subscribers run in subscription order. The throwing subscriber is logged at error level and
// skipped, and a callback subscribed twice runs twice.
TEST(StateManager, SubscribersRunInOrderAndFailuresAreSkipped) {
  StateManager manager;
  std::vector<std::string> calls;
  Recorder first(calls, "first"), third(calls, "third");
  manager.subscribe(StateEvent::SOURCE_ADDED, first.callback(), "First");
  manager.subscribe(StateEvent::SOURCE_ADDED,
                    StateCallback::unowned(
                        "boom", [](const StateChange&) { throw std::runtime_error("kaput"); }, "Failing"));
  manager.subscribe(StateEvent::SOURCE_ADDED, third.callback());
  manager.subscribe(StateEvent::SOURCE_ADDED, third.callback());  // twice: called twice

  ScopedLogCapture capture;
  manager.emit(StateEvent::SOURCE_ADDED, "id-1", {}, "Test");
  EXPECT_EQ(calls, (std::vector<std::string>{"first:source_added", "third:source_added", "third:source_added"}));
  EXPECT_TRUE(capture.contains(Level::Error, "Error in state subscriber: kaput"));

  // Update counts by the owner's class name; the failing call is not counted.
  auto stats = manager.get_performance_stats();
  // The failing subscriber is still one of the four subscribers, though its call is not counted.
  EXPECT_EQ(stats.total_subscribers, 4u);
  EXPECT_EQ(stats.recent_updates.at("Recorder"), 3);
  EXPECT_FALSE(stats.recent_updates.contains("Failing"));
  EXPECT_DOUBLE_EQ(stats.cache_hit_ratio, 0.85);

  // A callback rebuilt from the same owner and name matches the subscribed one, and only one of
  // the two duplicates is removed, as the next call list shows.
  manager.unsubscribe(StateEvent::SOURCE_ADDED, third.callback());
  calls.clear();
  manager.emit(StateEvent::SOURCE_ADDED);
  EXPECT_EQ(calls, (std::vector<std::string>{"first:source_added", "third:source_added"}));
}

// emit runs its subscribers synchronously: the emit made inside "outer" completes before the next
// SOURCE_ADDED subscriber runs.
TEST(StateManager, NestedEmissionRunsBeforeTheNextSubscriber) {
  StateManager manager;
  std::vector<std::string> calls;
  Recorder inner(calls, "inner"), last(calls, "last");
  manager.subscribe(StateEvent::SELECTION_CHANGED, inner.callback());
  manager.subscribe(StateEvent::SOURCE_ADDED, StateCallback::unowned(
                                                  "nest",
                                                  [&](const StateChange&) {
                                                    calls.push_back("outer");
                                                    manager.emit(StateEvent::SELECTION_CHANGED);
                                                  },
                                                  "Nester"));
  manager.subscribe(StateEvent::SOURCE_ADDED, last.callback());
  manager.emit(StateEvent::SOURCE_ADDED);
  EXPECT_EQ(calls, (std::vector<std::string>{"outer", "inner:selection_changed", "last:source_added"}));
}

// 1001 events are emitted one simulated second apart, so event i has timestamp 1000 + i.
TEST(StateManager, HistoryIsBoundedAndFiltered) {
  FakeClock clock;
  StateManager manager(clock.fn());
  for (int i = 0; i < 1001; ++i) {
    manager.emit(i % 2 ? StateEvent::VIEW_CHANGED : StateEvent::LEVELS_UPDATED, std::to_string(i));
    clock.advance(1.0);
  }
  // The arguments are an event filter, a start time and a limit, and a limit of 0 means no limit.
  // The history keeps 1000 records, so event "0" was dropped.
  auto all = manager.get_event_history({}, 0, 0);
  ASSERT_EQ(all.size(), 1000u);
  EXPECT_EQ(all.front().source_id, "1");  // the first record is gone
  // With no arguments, only the latest 100 records are returned, oldest first.
  auto recent = manager.get_event_history();
  ASSERT_EQ(recent.size(), 100u);
  EXPECT_EQ(recent.back().source_id, "1000");
  // Odd i from 1 to 999 are view changes: 500 of the kept records.
  auto views = manager.get_event_history(StateEvent::VIEW_CHANGED, 0, 0);
  EXPECT_EQ(views.size(), 500u);
  // The start time is inclusive: 1995 keeps i = 995 through 1000, which is six records.
  auto since = manager.get_event_history({}, 1000.0 + 995.0, 0);
  EXPECT_EQ(since.size(), 6u);  // timestamps 995..1000 seconds after the start
  EXPECT_EQ(manager.get_event_history({}, 0, 3).size(), 3u);
}

TEST(StateCache, AgesAndDependencies) {
  FakeClock clock;
  StateManager manager(clock.fn());
  manager.set_cached("zero", 1);
  // A maximum age of 0 rejects every entry, because an entry's age must be strictly below the
  // maximum.
  EXPECT_FALSE(manager.get_cached("zero", {}, 0.0).has_value());  // max age 0 is never valid
  EXPECT_EQ(manager.get_cached("zero")->as_int(), 1);             // no max age: valid until invalidated
  clock.advance(1e6);
  EXPECT_TRUE(manager.get_cached("zero").has_value());
  manager.set_cached("empty", Value());
  EXPECT_TRUE(manager.get_cached("empty").has_value());  // a stored empty value counts

  int generated = 0;
  auto gen = [&] { return Value(++generated); };
  // On a miss the generator runs and its value is stored. At age 1.9 the entry is still valid, and
  // at exactly 2.0 it is regenerated.
  EXPECT_EQ(manager.get_cached("aged", gen, 2.0)->as_int(), 1);
  clock.advance(1.9);
  EXPECT_EQ(manager.get_cached("aged", gen, 2.0)->as_int(), 1);
  clock.advance(0.1);
  EXPECT_EQ(manager.get_cached("aged", gen, 2.0)->as_int(), 2);  // strictly younger than max age

  // "Panel_source_list" depends on the key "source_list", which SOURCE_ADDED invalidates.
  // "derived" depends on "Panel_source_list" itself.
  manager.set_cached("Panel_source_list", 1, {"source_list"});
  manager.set_cached("derived", 2, {"Panel_source_list"});
  manager.emit(StateEvent::SOURCE_ADDED, "x");  // invalidates "source_list"
  EXPECT_FALSE(manager.get_cached("Panel_source_list").has_value());
  EXPECT_TRUE(manager.get_cached("derived").has_value());  // one level only

  manager.set_cached("source_data_a", 1);
  manager.set_cached("source_data_b", 1);
  // An audio edit invalidates only the entry for the edited source id, "source_data_a".
  manager.emit(StateEvent::AUDIO_DATA_EDITED, "a");
  EXPECT_FALSE(manager.get_cached("source_data_a").has_value());
  EXPECT_TRUE(manager.get_cached("source_data_b").has_value());
}

// The report is written by the first emit at least 30 seconds after the last report. It counts two
// emits times two subscribers, and then clears the per-owner counts.
TEST(StateManager, PerformanceReportEvery30SecondsWithCounts) {
  log::set_level("core.state_manager", Level::Debug);
  FakeClock clock;
  StateManager manager(clock.fn());
  std::vector<std::string> calls;
  Recorder rec(calls, "r");
  manager.subscribe(StateEvent::VIEW_CHANGED, rec.callback());
  manager.subscribe(StateEvent::VIEW_CHANGED, StateCallback::unowned(
                                                  "f", [](const StateChange&) {}, "Other"));
  ScopedLogCapture capture;
  manager.emit(StateEvent::VIEW_CHANGED);
  clock.advance(30.5);
  manager.emit(StateEvent::VIEW_CHANGED);
  log::set_level("core.state_manager", Level::Info);
  // Only the report lines are expected, so the first emit logged nothing at debug level.
  const auto messages = capture.messages("core.state_manager");
  const std::vector<std::string> expected{"State Manager Performance (30s):", "   Total updates: 4",
                                          "   Recorder: 2 updates", "   Other: 2 updates"};
  EXPECT_EQ(messages, expected);
  EXPECT_TRUE(manager.get_performance_stats().recent_updates.empty());
}

TEST(StateManager, ConcurrentEmitsLoseNothing) {
  StateManager manager;
  std::atomic<int> calls{0};
  manager.subscribe(StateEvent::SOURCE_POSITION_CHANGED, StateCallback::unowned(
                                                             "count", [&](const StateChange&) { ++calls; }, "Counter"));
  std::vector<std::thread> threads;
  threads.reserve(4);
  // Four threads emit 200 events each, 800 in total; every event must reach the history and the
  // subscriber.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) manager.emit(StateEvent::SOURCE_POSITION_CHANGED, "s");
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(manager.get_event_history({}, 0, 0).size(), 800u);
  EXPECT_GE(calls.load(), 800);
}

// The component name passed to the base class is "AudioSourcesPanel", while updates are counted
// under the class name "Panel".
class Panel : public StatefulComponent {
 public:
  Panel() : StatefulComponent("AudioSourcesPanel") {
    register_state_handler("on_source_added", [this](const StateChange&) { ++added; });
  }
  int added = 0;
};

TEST(StatefulComponent, SubscribesByHandlerNameAndCleansUp) {
  reset_state_manager_for_testing();
  Panel panel;
  ScopedLogCapture capture;
  // The default handler name is "on_" followed by the event's value. SOURCE_REMOVED has no such
  // handler, so it is only warned about and not subscribed.
  panel.subscribe_to_state(StateEvent::SOURCE_ADDED);
  panel.subscribe_to_state(StateEvent::SOURCE_REMOVED);  // no on_source_removed
  EXPECT_TRUE(capture.contains(Level::Warning, "No callback method on_source_removed found in AudioSourcesPanel"));
  EXPECT_EQ(panel.subscription_count(), 1u);
  // An explicitly named handler that does not exist throws instead of warning.
  EXPECT_THROW(panel.subscribe_to_state(StateEvent::SOURCE_ADDED, "on_missing"), std::logic_error);

  panel.emit_state_change(StateEvent::SOURCE_ADDED, "a");
  EXPECT_EQ(panel.added, 1);
  // Events emitted by a component record its component name, while the update count uses its class
  // name.
  EXPECT_EQ(state_manager().get_event_history().back().component, "AudioSourcesPanel");
  EXPECT_EQ(state_manager().get_performance_stats().recent_updates.at("Panel"), 1);

  // After cleanup, emits from the component reach no handler and no subscription remains.
  panel.cleanup_state_subscriptions();
  panel.emit_state_change(StateEvent::SOURCE_ADDED, "b");
  EXPECT_EQ(panel.added, 1);
  EXPECT_EQ(panel.subscription_count(), 0u);
}

TEST(StatefulComponent, DestroyedComponentIsNoLongerCalled) {
  reset_state_manager_for_testing();
  {
    Panel panel;
    panel.subscribe_to_state(StateEvent::SOURCE_ADDED);
  }
  // Destroying the component removes its subscriptions from the global manager.
  EXPECT_EQ(state_manager().get_performance_stats().total_subscribers, 0u);
  state_manager().emit(StateEvent::SOURCE_ADDED, "after");  // would call into a dead object
}

// The callback destroys its own owner. The update is still counted under "Panel", so the owner's
// class name must be taken before the call.
TEST(StateManager, CallbackMayDestroyItsOwner) {
  StateManager manager;
  auto panel = std::make_unique<Panel>();
  Panel* owner = panel.get();
  manager.subscribe(StateEvent::VIEW_CHANGED,
                    StateCallback(owner, "close", [&panel](const StateChange&) { panel.reset(); }));
  manager.emit(StateEvent::VIEW_CHANGED);  // the owner is gone when the update is counted
  EXPECT_EQ(panel, nullptr);
  EXPECT_EQ(manager.get_performance_stats().recent_updates.at("Panel"), 1);
}

TEST(StatefulComponent, CachedStateAndStateAwareCalls) {
  reset_state_manager_for_testing();
  Panel panel;
  int runs = 0;
  auto method = [&] { return Value(++runs); };
  // With a key, the result is cached under the component name, "_", and the key. The second call
  // within 2 seconds returns the cached 1 without running the method.
  EXPECT_EQ(state_aware_call(panel, "get_list", {1, "x"}, std::string("source_list"), 2.0, method).as_int(), 1);
  EXPECT_EQ(state_aware_call(panel, "get_list", {1, "x"}, std::string("source_list"), 2.0, method).as_int(), 1);
  EXPECT_TRUE(state_manager().get_cached("AudioSourcesPanel_source_list").has_value());
  // Without a key the arguments decide the cache entry.
  state_aware_call(panel, "get_list", {1}, std::nullopt, {}, method);
  state_aware_call(panel, "get_list", {2}, std::nullopt, {}, method);
  state_aware_call(panel, "get_list", {1}, std::nullopt, {}, method);
  EXPECT_EQ(runs, 3);
}

}  // namespace
}  // namespace qiro
