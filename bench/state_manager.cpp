// Cost of StateManager::emit with 0, 1 and 10 cheap subscribers, for a
// source event and a view event.

#include <benchmark/benchmark.h>

#include "core/state_manager.h"

namespace {

struct Counter {
  std::int64_t calls = 0;
};

// Subscribes `subscribers` callbacks to the one event, each counting into its own Counter. The
// vector is sized before any subscription, so the addresses the lambdas capture stay valid for the
// whole run.
void emit_with_subscribers(benchmark::State& state, qiro::StateEvent event) {
  qiro::StateManager manager;
  const auto subscribers = static_cast<int>(state.range(0));
  std::vector<Counter> counters(static_cast<std::size_t>(subscribers));
  for (auto& counter : counters) {
    manager.subscribe(
        event, qiro::StateCallback(&counter, "on_event", [&counter](const qiro::StateChange&) { ++counter.calls; }));
  }
  // One position payload is built outside the timed loop, so each iteration measures only emit and
  // the subscriber calls.
  const qiro::ValueMap data{{"position", qiro::Value::position(1.0, 2.0, 3.0)}};
  for (auto _ : state) manager.emit(event, std::string("source-1"), data, std::string("Bench"));
  // kIsRate with kInvert reports seconds per subscriber call. For example, 1000 iterations with 10
  // subscribers count 10000 calls. With 0 subscribers the count is zero.
  state.counters["subscriber_calls"] = benchmark::Counter(static_cast<double>(state.iterations()) * subscribers,
                                                          benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_EmitSourcePositionChanged(benchmark::State& state) {
  emit_with_subscribers(state, qiro::StateEvent::SOURCE_POSITION_CHANGED);
}
void BM_EmitViewChanged(benchmark::State& state) { emit_with_subscribers(state, qiro::StateEvent::VIEW_CHANGED); }

BENCHMARK(BM_EmitSourcePositionChanged)->Arg(0)->Arg(1)->Arg(10);
BENCHMARK(BM_EmitViewChanged)->Arg(0)->Arg(1)->Arg(10);

}  // namespace

BENCHMARK_MAIN();
