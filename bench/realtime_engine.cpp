// Render cost of the real-time spatial engine: one 1024-frame buffer at
// 48 kHz for 1 ... 10000 sources, single-threaded, in steady state, with the
// panning renderer and the binaural one (measured head at orders 3 and 7).
// Also the time to load a head (read, fit and plan) and to decode a block. Every
// source has its own samples (8 buffers long, so the working set is far
// beyond the caches) and its own position; the listener turns a little
// between buffers so the gains are recomputed each time (and, where named
// "walking", also steps forward, so every source's gains glide over each
// block). Also the load of 8 sources of 60 s at 44.1 kHz into a 48 kHz engine
// (resampled at load).
//
//   bench_realtime_engine                      Google Benchmark table
//   bench_realtime_engine --budget             largest source count rendering
//                                              within 25 % of the 21.3 ms period,
//                                              panning and binaural (orders 3
//                                              and 7, turning and walking) side
//                                              by side; then the time from
//                                              choosing a head to hearing it
//   bench_realtime_engine --jack=SECONDS[,SOURCES]
//        plays through PortAudio's JACK host API under real-time pacing, e.g.
//        with `jackd --no-realtime -d dummy -r 48000 -p 1024` running, and
//        reports the callback status records (underruns) seen.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/audio_output.h"
#include "core/base/logging.h"
#include "core/binaural_decoder.h"
#include "core/native_spatial_player.h"
#include "core/qiro/codec/hrtf_fit.h"

namespace {

using namespace qiro;

constexpr int kRate = 48000;
constexpr int kBufferFrames = 1024;
constexpr std::size_t kBuffersPerSource = 8;
constexpr double kPeriodSeconds = static_cast<double>(kBufferFrames) / kRate;
constexpr double kBudgetSeconds = 0.25 * kPeriodSeconds;

// A backend without output: the engine renders only when asked.
class NoOutput final : public AudioOutput {
 public:
  bool available() const override { return false; }
  std::string library_version() const override { return ""; }
  std::string unavailable_reason() const override { return "benchmark"; }
  OutputDeviceInfo default_output_device(std::string_view) override { throw AudioOutputError("no device"); }
  std::unique_ptr<OutputStream> open_stream(const OutputStreamParameters&, AudioRenderer&) override {
    throw AudioOutputError("no device");
  }
};

// The default PortAudio backend with every stream on one host API.
class HostApiOutput final : public AudioOutput {
 public:
  explicit HostApiOutput(std::string host_api) : host_api_(std::move(host_api)) {}
  bool available() const override { return audio_output().available(); }
  std::string library_version() const override { return audio_output().library_version(); }
  std::string unavailable_reason() const override { return audio_output().unavailable_reason(); }
  OutputDeviceInfo default_output_device(std::string_view) override {
    return audio_output().default_output_device(host_api_);
  }
  std::unique_ptr<OutputStream> open_stream(const OutputStreamParameters& p, AudioRenderer& r) override {
    return audio_output().open_stream({p.sample_rate, p.frames_per_buffer, host_api_}, r);
  }

 private:
  std::string host_api_;
};

std::vector<SpatialSourceData> make_scene(std::size_t count) {
  std::vector<SpatialSourceData> scene;
  scene.reserve(count);
  std::uint64_t state = 0x9e3779b97f4a7c15ull;
  auto next = [&state] {  // xorshift: cheap noise in [-0.5, 0.5)
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return static_cast<double>(state >> 11) * 0x1.0p-53 - 0.5;
  };
  for (std::size_t i = 0; i < count; ++i) {
    std::vector<double> samples(kBuffersPerSource * kBufferFrames);
    for (double& s : samples) s = 0.01 * next();
    const Value position = Value::position(20 * next(), 4 * next(), 20 * next());
    scene.push_back({"source " + std::to_string(i), AudioBuffer::make_1d(std::move(samples)), position, Value(i)});
  }
  return scene;
}

// Renders buffer after buffer; reloads the scene when its layers have ended.
// The renderer a loop measures: panning (order 0) or binaural at an order.
std::shared_ptr<BinauralDecoder> head_of(int order) {
  if (order == 0) return nullptr;
  static std::map<int, std::shared_ptr<BinauralDecoder>> heads;
  auto& head = heads[order];
  if (!head) head = load_binaural_head("", order, kRate, kBufferFrames).decoder;
  return head;
}

class RenderLoop {
 public:
  explicit RenderLoop(const std::vector<SpatialSourceData>& scene, int order = 0, bool walking = false)
      : scene_(scene), engine_(no_output_, kRate, kBufferFrames), block_(2 * kBufferFrames), walking_(walking) {
    engine_.set_binaural_head(head_of(order));
    engine_.set_renderer(order == 0 ? SpatialRenderer::Panning : SpatialRenderer::Binaural);
  }

  bool needs_reload() const { return buffers_left_ == 0; }
  void reload() {
    engine_.load_sources(scene_);
    engine_.seek(0.0);
    buffers_left_ = kBuffersPerSource;
  }
  void render() {
    if (walking_) engine_.update_listener_position(0.0, 0.0, 0.01 * static_cast<double>(turn_ % 100));
    engine_.update_listener_rotation(static_cast<double>(turn_++ % 360), 0.0);
    engine_.render(block_.data(), kBufferFrames);
    benchmark::DoNotOptimize(block_.data());
    --buffers_left_;
  }

 private:
  const std::vector<SpatialSourceData>& scene_;
  NoOutput no_output_;
  NativeSpatialAudioEngine engine_;
  std::vector<float> block_;
  bool walking_;
  std::size_t buffers_left_ = 0;
  int turn_ = 0;
};

void BM_RenderBuffer(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  const std::vector<SpatialSourceData> scene = make_scene(count);
  RenderLoop loop(scene, static_cast<int>(state.range(1)));
  for (auto _ : state) {
    if (loop.needs_reload()) {
      state.PauseTiming();
      loop.reload();
      state.ResumeTiming();
    }
    loop.render();
  }
  state.counters["ns_per_source"] =
      benchmark::Counter(static_cast<double>(count) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
// Second argument: 0 panning, else the binaural renderer's order.
BENCHMARK(BM_RenderBuffer)
    ->ArgsProduct({{1, 10, 100, 1000, 10000}, {0, 3, 7}})
    ->ArgNames({"sources", "order"})
    ->Unit(benchmark::kMicrosecond);

// The time from choosing a head to hearing it: reading the SOFA file,
// fitting its filters (not cached) and planning the decoder.
void BM_LoadHead(benchmark::State& state) {
  for (auto _ : state) {
    codec::clear_sh_hrtf_cache();
    benchmark::DoNotOptimize(load_binaural_head("", static_cast<int>(state.range(0)), kRate, kBufferFrames));
  }
}
BENCHMARK(BM_LoadHead)->Arg(3)->Arg(7)->Unit(benchmark::kMillisecond)->Iterations(2);

// One block decoded to the ears (no sources: the decode alone).
void BM_DecodeBlock(benchmark::State& state) {
  const std::shared_ptr<BinauralDecoder> head = head_of(static_cast<int>(state.range(0)));
  std::vector<float> field(static_cast<std::size_t>(head->channels()) * kBufferFrames, 0.01f);
  std::vector<float> left(kBufferFrames), right(kBufferFrames);
  for (auto _ : state) {
    head->decode(field.data(), kBufferFrames, kBufferFrames, left.data(), right.data());
    benchmark::DoNotOptimize(left.data());
  }
}
BENCHMARK(BM_DecodeBlock)->Arg(1)->Arg(3)->Arg(7)->Unit(benchmark::kMicrosecond);

// Loading resamples every source to the engine's rate once: 8 sources of
// 60 s at 44.1 kHz into a 48 kHz engine, each load into a new engine.
void BM_LoadResampledScene(benchmark::State& state) {
  constexpr int kFileRate = 44100;
  std::vector<SpatialSourceData> scene;
  for (int i = 0; i < 8; ++i) {
    std::vector<double> samples(static_cast<std::size_t>(60 * kFileRate));
    for (std::size_t f = 0; f < samples.size(); ++f)
      samples[f] = 0.1 * std::sin(0.01 * (i + 1) * static_cast<double>(f));
    SpatialSourceData record{"source " + std::to_string(i), AudioBuffer::make_1d(std::move(samples)),
                             Value::position(i, 0, 1), Value(i)};
    record.sample_rate = kFileRate;
    scene.push_back(std::move(record));
  }
  NoOutput no_output;
  for (auto _ : state) {
    NativeSpatialAudioEngine engine(no_output, kRate, kBufferFrames);
    engine.load_sources(scene);
    benchmark::DoNotOptimize(engine.get_duration());
  }
}
BENCHMARK(BM_LoadResampledScene)->Unit(benchmark::kMillisecond)->Iterations(3);

// This thread's CPU time: other processes on a shared machine then slow the
// figure only through the caches and the memory bus, not by preemption.
double thread_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Steady-state CPU seconds per buffer with the first `count` sources: the
// median over passes of the mean of one pass through the sources' samples.
double seconds_per_buffer(const std::vector<SpatialSourceData>& all, std::size_t count, int order, bool walking) {
  const std::vector<SpatialSourceData> scene(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(count));
  RenderLoop loop(scene, order, walking);
  loop.reload();
  while (!loop.needs_reload()) loop.render();  // warm-up pass
  std::vector<double> pass_means;
  for (int pass = 0; pass < 9; ++pass) {
    loop.reload();
    const double start = thread_cpu_seconds();
    while (!loop.needs_reload()) loop.render();
    pass_means.push_back((thread_cpu_seconds() - start) / kBuffersPerSource);
  }
  std::nth_element(pass_means.begin(), pass_means.begin() + 4, pass_means.end());
  return pass_means[4];
}

// The largest source count within the budget for one renderer.
std::size_t budget_of(const std::vector<SpatialSourceData>& all, int order, bool walking) {
  std::size_t low = 0, high = all.size();  // low fits, high does not (or is the cap)
  if (seconds_per_buffer(all, high, order, walking) <= kBudgetSeconds) return high;
  while (high - low > 20) {
    const std::size_t middle = (low + high) / 2;
    const double seconds = seconds_per_buffer(all, middle, order, walking);
    std::printf("  order %d%s, %6zu sources: %.3f ms per buffer (%.1f %% of the period)\n", order,
                walking ? " walking" : "", middle, seconds * 1e3, 100.0 * seconds / kPeriodSeconds);
    (seconds <= kBudgetSeconds ? low : high) = middle;
  }
  return low;
}

int find_budget() {
  constexpr std::size_t kMax = 16000;
  std::printf("building %zu sources...\n", kMax);
  const std::vector<SpatialSourceData> all = make_scene(kMax);
  struct Renderer {
    const char* name;
    int order;
    bool walking;
  };
  std::vector<std::pair<const char*, std::size_t>> found;
  for (const Renderer& r :
       {Renderer{"panning", 0, false}, Renderer{"binaural order 3", 3, false}, Renderer{"binaural order 7", 7, false},
        Renderer{"binaural order 3, walking", 3, true}, Renderer{"binaural order 7, walking", 7, true}})
    found.emplace_back(r.name, budget_of(all, r.order, r.walking));
  std::printf("largest source count within 25 %% of the %.1f ms period:\n", kPeriodSeconds * 1e3);
  for (const auto& [name, count] : found) std::printf("  %-26s %zu\n", name, count);

  // A chosen head is read, fitted (not yet cached) and planned on the GUI
  // thread; the callback decodes with it from its next buffer.
  std::printf("choosing a head to hearing it (median of 3 loads, wall clock, plus at most one %.1f ms period):\n",
              kPeriodSeconds * 1e3);
  for (int order : {3, 7}) {
    std::vector<double> loads;
    for (int i = 0; i < 3; ++i) {
      codec::clear_sh_hrtf_cache();
      const auto start = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(load_binaural_head("", order, kRate, kBufferFrames));
      loads.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::nth_element(loads.begin(), loads.begin() + 1, loads.end());
    std::printf("  order %d: %.0f ms\n", order, loads[1] * 1e3);
  }
  return 0;
}

int play_through_jack(double seconds, std::size_t count) {
  log::ScopedLogCapture capture;
  HostApiOutput jack("JACK Audio Connection Kit");
  const std::vector<SpatialSourceData> scene = make_scene(count);
  NativeSpatialAudioEngine engine(jack, kRate, kBufferFrames);
  if (!engine.audio_available()) {
    for (const auto& m : capture.messages()) std::printf("%s\n", m.c_str());
    return 1;
  }
  // Sources long enough for the whole run would not fit in memory: the scene
  // is reloaded whenever its layers have ended.
  engine.load_sources(scene);
  engine.play();
  const auto start = std::chrono::steady_clock::now();
  int underrun_reports = 0;
  while (std::chrono::steady_clock::now() - start < std::chrono::duration<double>(seconds)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));  // the layers last 8 buffers (171 ms)
    engine.load_sources(scene);
    engine.seek(0.0);
    capture.clear();
    engine.report_callback_events();
    for (const auto& m : capture.messages()) {
      if (m.starts_with("Audio callback status")) {
        ++underrun_reports;
        std::printf("%s\n", m.c_str());
      }
    }
  }
  const double rendered = engine.get_current_time();
  engine.stop();
  std::printf("JACK: %zu sources, %.1f s played in %.1f s, %d status reports\n", count, rendered, seconds,
              underrun_reports);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  log::set_level("core.native_spatial_player", log::Level::Warning);
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--budget") == 0) return find_budget();
    if (std::strncmp(argv[i], "--jack=", 7) == 0) {
      double seconds = 60.0;
      std::size_t count = 5000;
      std::sscanf(argv[i] + 7, "%lf,%zu", &seconds, &count);
      return play_through_jack(seconds, count);
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
