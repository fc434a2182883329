// Head tracking over OSC: the cost of decoding one message (and of turning
// it into the head's orientation), and the time from a datagram sent to the
// listening port to the audio callback that renders with it.
//
//   bench_head_tracking              Google Benchmark table (decoding)
//   bench_head_tracking --latency[=MESSAGES]
//        runs the binaural engine (order 3, 1024-frame blocks at 48 kHz) on a
//        paced stand-in device, sends MESSAGES (1000) datagrams turning the
//        head alternately 90 degrees left and right from a UDP socket to the
//        receiver, each at a random phase of the block, and prints the
//        medians of: datagram to rotation published (read, decoded, composed,
//        handed to the engine) and datagram to the start of the first
//        callback that renders with it (which adds the wait for the next
//        block: half a block period on average).
#include <benchmark/benchmark.h>

#include <unistd.h>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QUdpSocket>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <thread>
#include <vector>

#include "core/audio_output.h"
#include "core/base/logging.h"
#include "core/binaural_decoder.h"
#include "core/head_tracking.h"
#include "core/native_spatial_player.h"
#include "core/osc_message.h"
#include "gui/head_tracker_receiver.h"

namespace {

using namespace qiro;
using Clock = std::chrono::steady_clock;

constexpr int kRate = 48000;
constexpr int kBlock = 1024;

std::vector<std::uint8_t> ypr_datagram(float yaw) {
  std::vector<std::uint8_t> bytes(64);
  const float values[] = {yaw, 10.0f, -5.0f};
  bytes.resize(osc::encode_message("/ypr", values, bytes));
  return bytes;
}

void BM_DecodeOscMessage(benchmark::State& state) {
  const std::vector<std::uint8_t> bytes = ypr_datagram(90.0f);
  for (auto _ : state) {
    osc::Decoded decoded = osc::decode_message(bytes);
    benchmark::DoNotOptimize(decoded);
  }
}
BENCHMARK(BM_DecodeOscMessage);

// Decoding, reading the address's convention, inverts and recentring: what
// the receiver does per datagram before handing the orientation over.
void BM_TrackerReceiveAndOrientation(benchmark::State& state) {
  const std::vector<std::uint8_t> bytes = ypr_datagram(90.0f);
  HeadTracker tracker;
  tracker.set_inverts({false, true, false});
  for (auto _ : state) {
    tracker.receive(bytes);
    Quaternion q = tracker.orientation();
    benchmark::DoNotOptimize(q);
  }
}
BENCHMARK(BM_TrackerReceiveAndOrientation);

// A device that calls the renderer every block period on a thread of its own,
// as an audio device does.
class PacedOutput final : public AudioOutput {
 public:
  using Observer = std::function<void(Clock::time_point started, const float* block, std::size_t frames)>;
  Observer observer;

  bool available() const override { return true; }
  std::string library_version() const override { return "paced"; }
  std::string unavailable_reason() const override { return ""; }
  OutputDeviceInfo default_output_device(std::string_view) override { return {"Paced", double(kRate)}; }
  std::unique_ptr<OutputStream> open_stream(const OutputStreamParameters& parameters,
                                            AudioRenderer& renderer) override {
    return std::make_unique<Stream>(parameters, renderer, observer);
  }

 private:
  class Stream final : public OutputStream {
   public:
    Stream(const OutputStreamParameters& parameters, AudioRenderer& renderer, Observer observer)
        : frames_(static_cast<int>(parameters.frames_per_buffer)),
          rate_(parameters.sample_rate),
          renderer_(renderer),
          observer_(std::move(observer)) {}
    ~Stream() override { stop(); }
    void start() override {
      running_ = true;
      thread_ = std::thread([this] { run(); });
    }
    void stop() override {
      running_ = false;
      if (thread_.joinable()) thread_.join();
    }
    void close() override { stop(); }
    bool is_active() const override { return running_; }

   private:
    void run() {
      std::vector<float> block(2 * static_cast<std::size_t>(frames_));
      const auto period = std::chrono::nanoseconds(static_cast<long long>(1e9 * frames_ / rate_));
      Clock::time_point next = Clock::now();
      while (running_) {
        std::this_thread::sleep_until(next);
        const Clock::time_point started = Clock::now();
        renderer_.render_output(block.data(), static_cast<std::size_t>(frames_), 0);
        if (observer_) observer_(started, block.data(), static_cast<std::size_t>(frames_));
        next += period;
      }
    }
    int frames_;
    double rate_;
    AudioRenderer& renderer_;
    Observer observer_;
    std::atomic<bool> running_{false};
    std::thread thread_;
  };
};

// Handing an orientation to the engine: composing it with the look and
// building the field's rotation (order 7) for the callback.
void BM_EngineSetHeadOrientation(benchmark::State& state) {
  PacedOutput output;
  NativeSpatialAudioEngine engine(output, kRate, kBlock);
  double yaw = 0.0;
  for (auto _ : state) {
    engine.set_head_orientation(from_head_angles({yaw, 10.0, -5.0}));
    yaw = yaw > 170.0 ? -170.0 : yaw + 1.0;
  }
}
BENCHMARK(BM_EngineSetHeadOrientation)->Unit(benchmark::kMicrosecond);

double median_ms(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0.0 : values[values.size() / 2];
}

int measure_latency(int messages) {
  int argc = 1;
  char name[] = "bench_head_tracking";
  char* argv[] = {name, nullptr};
  QCoreApplication application(argc, argv);

  // When the first block rendered with each rotation started, by the
  // rotation's number (the callback records, the main thread reads).
  constexpr std::size_t kSlots = 1 << 16;
  std::vector<std::atomic<long long>> rendered_at(kSlots);
  std::atomic<std::uint64_t> last_seen{0};
  NativeSpatialAudioEngine* playing = nullptr;
  PacedOutput output;
  output.observer = [&](Clock::time_point started, const float*, std::size_t) {
    const std::uint64_t version = playing->rotation_rendered();
    if (version == last_seen.load(std::memory_order_relaxed)) return;
    last_seen.store(version, std::memory_order_relaxed);
    rendered_at[version % kSlots].store(
        std::chrono::duration_cast<std::chrono::nanoseconds>(started.time_since_epoch()).count(),
        std::memory_order_release);
  };
  NativeSpatialAudioEngine engine(output, kRate, kBlock);
  BinauralHead head = load_binaural_head("", 3, kRate, kBlock);
  engine.set_binaural_head(head.decoder);
  playing = &engine;
  std::mt19937 generator(1);
  std::uniform_real_distribution<double> uniform(-0.3, 0.3);
  std::vector<double> samples(static_cast<std::size_t>(kRate) * 600);
  for (double& s : samples) s = uniform(generator);
  engine.load_sources({{"ahead", AudioBuffer::make_1d(samples), Value::position(0.0, 0.0, 2.0), Value("1")}});

  QUdpSocket probe;
  probe.bind(QHostAddress::LocalHost, 0);
  HeadTrackerSettings settings;
  settings.port = probe.localPort();
  probe.close();
  const std::filesystem::path settings_file =
      std::filesystem::temp_directory_path() / ("qiro-bench-head-tracker-" + std::to_string(::getpid()) + ".json");
  settings.save(settings_file);
  gui::HeadTrackerReceiver receiver(engine, settings_file);
  std::filesystem::remove(settings_file);
  if (!receiver.listening()) {
    std::fprintf(stderr, "cannot listen: %s\n", receiver.status_text().toStdString().c_str());
    return 1;
  }
  engine.play();
  QUdpSocket sender;
  std::uniform_int_distribution<int> pause_us(0, 1000000 * kBlock / kRate);
  std::vector<double> to_published, to_callback;
  for (int i = 0; i < messages; ++i) {
    const std::vector<std::uint8_t> bytes = ypr_datagram(i % 2 == 0 ? 90.0f : -90.0f);
    const long long accepted = receiver.messages_accepted();
    std::this_thread::sleep_for(std::chrono::microseconds(pause_us(generator)));  // any phase of the block
    const Clock::time_point sent = Clock::now();
    sender.writeDatagram(reinterpret_cast<const char*>(bytes.data()), qint64(bytes.size()), QHostAddress::LocalHost,
                         receiver.bound_port());
    while (receiver.messages_accepted() == accepted) QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    const Clock::time_point published = Clock::now();
    const std::uint64_t version = engine.rotation_published();
    std::atomic<long long>& slot = rendered_at[version % kSlots];
    while (engine.rotation_rendered() < version || slot.load(std::memory_order_acquire) == 0)
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    const Clock::time_point heard{std::chrono::nanoseconds(slot.load(std::memory_order_acquire))};
    to_published.push_back(std::chrono::duration<double, std::milli>(published - sent).count());
    to_callback.push_back(std::chrono::duration<double, std::milli>(heard - sent).count());
  }
  engine.stop();
  std::printf("messages: %d, block %d frames at %d Hz (%.2f ms)\n", messages, kBlock, kRate, 1000.0 * kBlock / kRate);
  std::printf("datagram -> rotation published: median %.3f ms\n", median_ms(to_published));
  std::printf("datagram -> first callback rendering it: median %.3f ms (max %.3f ms)\n", median_ms(to_callback),
              *std::max_element(to_callback.begin(), to_callback.end()));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  log::set_level("core.native_spatial_player", log::Level::Warning);
  log::set_level("gui.head_tracker_receiver", log::Level::Warning);
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--latency", 9) == 0) {
      int messages = 1000;
      if (argv[i][9] == '=') messages = std::atoi(argv[i] + 10);
      return measure_latency(messages);
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
