// The scene model's undo history: what old audio costs it.
//
// Retained: 60 gain edits (x 0.99) of one 10 s stereo 48 kHz source (7.68 MB
// as 64-bit samples) through the scene model at the default undo budget (the
// smaller of 1 GiB and a quarter of the memory): the bytes of old audio the
// undo stack keeps, the steps it keeps, and the time of one edit.
//
//   ./bench_scene_history --benchmark_filter=Retained
//
// Runs with a temporary home folder for the source file and no audio device.

#include <benchmark/benchmark.h>

#include <string>

#include "bench_support.h"
#include "core/audio_engine.h"
#include "core/base/logging.h"
#include "integration/audio_edits.h"
#include "integration/sampler_bridge.h"
#include "integration/scene_model.h"
#include "sine_source.h"

namespace {

void BM_RetainedAfterSixtyEdits(benchmark::State& state) {
  bench_support::SilentOutput output;
  const std::string path = (bench_support::home().path() / "long.wav").string();
  bench_support::write_sine_source(path, 0, 10.0, 48000);
  for (auto _ : state) {
    state.PauseTiming();
    qiro::TransparentAudioEngine registry(output);
    qiro::SamplerBridge store;
    qiro::SceneModel scene(store, registry);
    const std::string id = scene.add_source(path, "long", {0.0, 0.0, 0.0}).value();
    // Stereo, as the edited source: the mono file twice side by side.
    const qiro::AudioBufferPtr mono = scene.audio(id);
    std::vector<double> stereo(mono->frames() * 2);
    for (std::size_t f = 0; f < mono->frames(); ++f) stereo[2 * f] = stereo[2 * f + 1] = mono->sample(f, 0);
    scene.replace_audio(id, qiro::AudioBuffer::make(std::move(stereo), 2));
    state.ResumeTiming();
    for (int i = 0; i < 60; ++i) scene.replace_audio(id, qiro::audio_edits::scaled(*scene.audio(id), 0.99));
    state.PauseTiming();
    state.counters["retained_MiB"] = static_cast<double>(scene.retained_audio_bytes()) / (1 << 20);
    state.counters["budget_MiB"] = static_cast<double>(scene.undo_budget()) / (1 << 20);
    state.counters["undo_steps"] = static_cast<double>(scene.history().undo_size());
    state.ResumeTiming();
  }
}
BENCHMARK(BM_RetainedAfterSixtyEdits)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  bench_support::home();
  qiro::log::set_level("", qiro::log::Level::Warning);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
