// The processing panel: what each edit costs on a long source, what the
// undo history holds after several edits, and what one timeline repaint
// costs while a preview plays.
//
// Edits: each operation of the panel, run as the user runs it (entry, the
// new buffer, the store's write-back and AUDIO_DATA_EDITED with its undo
// record, the registry refresh, the preview reload), on a 10-minute 48 kHz
// stereo 64-bit source, each run in a fresh window. `vs_copy` divides the
// time by that of a plain copy of the same samples into a new buffer.
// Goal: at most 3 times a copy.
//
//   ./bench_processing --benchmark_filter=Edit
//
// Memory: RSS before and after 10 gain edits of the full-length source
// (every edit keeps its new buffer and the previous one for undo).
//
//   ./bench_processing --benchmark_filter=TenEdits
//
// Timeline: one offscreen repaint of a 450 x 50 timeline for a 900 s source,
// the knob moving 0.1 s each time as the clock moves it. Goal: under 2 ms.
//
//   ./bench_processing --benchmark_filter=Timeline
//
// Runs offscreen (QT_QPA_PLATFORM=offscreen unless set) with a temporary home
// folder and no audio device.

#include <benchmark/benchmark.h>
#include <sndfile.h>
#include <stdlib.h>

#include <QApplication>
#include <QImage>
#include <QLineEdit>
#include <QListWidget>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "core/audio_output.h"
#include "core/base/audio_buffer.h"
#include "core/state_manager.h"
#include "gui/error_dialogs.h"
#include "gui/modular_main_window.h"
#include "gui/panels/audio_processing_panel.h"
#include "gui/panels/preview_timeline.h"
#include "integration/sampler_bridge.h"
#include "integration/scene_model.h"

namespace {

namespace fs = std::filesystem;
using bench_support::home;
using bench_support::SilentOutput;
using Clock = std::chrono::steady_clock;
using qiro::AudioBuffer;
using qiro::AudioBufferPtr;
using qiro::gui::AudioProcessingPanel;
using qiro::gui::ModularMainWindow;

constexpr int kRate = 48000;
constexpr std::size_t kFrames = 600 * kRate;  // 10 minutes
constexpr std::size_t kChannels = 2;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// A short stereo file at 48 kHz, whose audio the scene then replaces.
const std::string& short_stereo_file() {
  static const std::string path = [] {
    const fs::path p = home().path() / "stereo.wav";
    SF_INFO info{};
    info.samplerate = kRate;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    std::vector<double> samples(2 * 480, 0.25);
    SNDFILE* file = sf_open(p.c_str(), SFM_WRITE, &info);
    sf_writef_double(file, samples.data(), 480);
    sf_close(file);
    return p.string();
  }();
  return path;
}

// 10 minutes of a 0.5 sine in both channels, with a second of silence at
// each end (so trimming silence has work to do).
const AudioBufferPtr& long_source() {
  static const AudioBufferPtr audio = [] {
    std::vector<double> samples(kFrames * kChannels, 0.0);
    for (std::size_t f = kRate; f < kFrames - kRate; ++f) {
      const double x = 0.5 * std::sin(2.0 * M_PI * 440.0 * static_cast<double>(f) / kRate);
      samples[f * 2] = x;
      samples[f * 2 + 1] = -x;
    }
    return AudioBuffer::make(std::move(samples), kChannels);
  }();
  return audio;
}

double copy_seconds() {
  static const double seconds = [] {
    std::vector<double> times;
    for (int i = 0; i < 3; ++i) {
      const auto start = Clock::now();
      const auto storage = long_source()->storage();
      const double* p = storage->f64();
      AudioBufferPtr copy = AudioBuffer::make(std::vector<double>(p, p + long_source()->sample_count()), kChannels);
      times.push_back(seconds_since(start));
      benchmark::DoNotOptimize(copy);
    }
    return median(times);
  }();
  return seconds;
}

long resident_megabytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6)) / 1024;
  return -1;
}

// A window whose one source holds the long audio, with the processing panel
// open and the source selected (its preview loaded).
struct ProcessingScene {
  SilentOutput output;
  qiro::ScopedAudioOutput use_output{output};
  qiro::gui::RecordingDialogBackend boxes;
  qiro::gui::ScopedDialogBackend use_boxes{boxes};
  std::unique_ptr<ModularMainWindow> window;
  AudioProcessingPanel* panel = nullptr;
  std::string id;

  ProcessingScene() {
    qiro::reset_state_manager_for_testing();
    window = std::make_unique<ModularMainWindow>(home().path() / "no-icon.png");
    id = window->scene().add_source(short_stereo_file(), "long", {0.0, 2.0, 0.0}).value();
    window->scene().replace_audio(id, long_source());
    window->lazy_toggle_panel("audio_processing");
    panel = dynamic_cast<AudioProcessingPanel*>(window->audio_processing_panel());
    panel->source_list()->setCurrentRow(0);
    QCoreApplication::processEvents();
  }
  ~ProcessingScene() {
    window.reset();
    // Drops the history and the undo records, and the buffers they hold.
    qiro::reset_state_manager_for_testing();
  }
};

struct Edit {
  const char* name;
  std::function<void(AudioProcessingPanel&)> run;
};

const Edit kEdits[] = {
    {"NormalizePeak", [](AudioProcessingPanel& p) { p.normalize_peak(); }},
    {"NormalizeRmsLimited",
     [](AudioProcessingPanel& p) {
       p.rms_entry()->setText("-3");
       p.normalize_rms();
     }},
    {"GainLimited", [](AudioProcessingPanel& p) { p.quick_gain("+6"); }},
    {"TrimToLength",
     [](AudioProcessingPanel& p) {
       p.length_entry()->setText("300");
       p.trim_to_length();
     }},
    {"TrimSilence", [](AudioProcessingPanel& p) { p.trim_silence(); }},
    {"AddSilence",
     [](AudioProcessingPanel& p) {
       p.silence_position_entry()->setText("300");
       p.add_silence();
     }},
};

void BM_Edit(benchmark::State& state) {
  const Edit& edit = kEdits[state.range(0)];
  state.SetLabel(edit.name);
  const double copy = copy_seconds();
  double total = 0.0;
  for (auto _ : state) {
    ProcessingScene scene;
    const auto start = Clock::now();
    edit.run(*scene.panel);
    const double seconds = seconds_since(start);
    state.SetIterationTime(seconds);
    total += seconds;
    if (scene.boxes.requests.empty() || scene.boxes.requests.back().title != "Success")
      state.SkipWithError("the edit did not succeed");
    QCoreApplication::processEvents();
  }
  state.counters["vs_copy"] = total / static_cast<double>(state.iterations()) / copy;
  state.counters["copy_ms"] = copy * 1000.0;
}
BENCHMARK(BM_Edit)->DenseRange(0, 5)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_TenEdits(benchmark::State& state) {
  for (auto _ : state) {
    ProcessingScene scene;
    const long before = resident_megabytes();
    for (int i = 0; i < 10; ++i) scene.panel->quick_gain(i % 2 == 0 ? "-1" : "+1");
    QCoreApplication::processEvents();
    const long after = resident_megabytes();
    state.counters["rss_before_MB"] = static_cast<double>(before);
    state.counters["rss_after_MB"] = static_cast<double>(after);
    state.counters["source_MB"] = static_cast<double>(long_source()->sample_count() * sizeof(double)) / (1 << 20);
  }
}
BENCHMARK(BM_TenEdits)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_TimelineRepaint(benchmark::State& state) {
  qiro::gui::PreviewTimeline timeline;
  timeline.resize(450, qiro::gui::PreviewTimeline::kHeight);
  QImage image(timeline.size(), QImage::Format_ARGB32_Premultiplied);
  double position = 0.0;
  for (auto _ : state) {
    position = std::fmod(position + 0.1, 900.0);
    timeline.set_time(position, 900.0);
    timeline.render(&image);
  }
  benchmark::DoNotOptimize(image.constBits());
}
BENCHMARK(BM_TimelineRepaint)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  if (qgetenv("QT_QPA_PLATFORM").isEmpty()) qputenv("QT_QPA_PLATFORM", "offscreen");
  home();
  QApplication application(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
