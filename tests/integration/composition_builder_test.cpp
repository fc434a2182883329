#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/base/atomic_file.h"
#include "core/base/logging.h"
#include "core/qiro/codec/io.h"
#include "integration/audio_fixtures.h"
#include "integration/resampling.h"
#include "integration/sampler_bridge.h"
#include "support/streamed_layers.h"
#include "support/temp_dir.h"

namespace qiro {
namespace {

using log::Level;
using log::ScopedLogCapture;

using testing::FreshState;

struct ExportCall {
  LayerAudioMap layers;
  std::string filename;
  LayerPositionMap positions;
  ValueMap metadata;
  int order = 0;
  int sample_rate = 0;
  bool distance_gain = false;
};

class CompositionTest : public ::testing::Test {
 protected:
  CompositionTest() {
    store_.set_layered_export([this](const StreamedLayers& layers, const std::string& filename,
                                     const LayerPositionMap& positions, const ValueMap& metadata, int order,
                                     int sample_rate, bool distance_gain) {
      exports_.push_back(
          {testing::make_all_layers(layers), filename, positions, metadata, order, sample_rate, distance_gain});
      return filename + ".qiro";
    });
  }

  std::string add(const std::string& name, double seconds, int channels, int rate) {
    testing::write_sine_file(dir_ / name, seconds, channels, rate, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    return store_.add_audio_to_project((dir_ / name).string()).value_or("");
  }
  static Value entry(const std::string& id, const std::string& export_name = "") {
    ValueMap e{{"id", id}, {"position", Value::tuple({1, 0, 2})}, {"volume", 1.0}};
    if (!export_name.empty()) e.set("export_name", export_name);
    return Value(std::move(e));
  }
  bool compose(const std::vector<Value>& sources, int rate, const std::string& length_handling = "pad") {
    return store_.create_qiro_composition(sources, (dir_ / "scene.qiro").string(), 3, rate, Value::tuple({0, 0, 0}),
                                          false, length_handling,
                                          [this](int i, const std::string& name, const std::string& stage) {
                                            progress_.push_back(std::to_string(i) + " " + name + " " + stage);
                                          });
  }
  std::size_t layer_frames(const std::string& name) const { return (*exports_.back().layers.get(name))->frames(); }

  FreshState fresh_state_;
  testing::TempDir dir_;
  ScopedLogCapture logs_;
  SamplerBridge store_;
  std::vector<ExportCall> exports_;
  std::vector<std::string> progress_;
};

TEST_F(CompositionTest, SourcesAreResampledToTheExportRateOnlyWhenNeeded) {
  const std::string slow = add("slow.wav", 10.0, 1, 44100);
  const std::string fast = add("fast.wav", 10.0, 2, 48000);
  ASSERT_TRUE(compose({entry(slow, "Birds"), entry(fast)}, 48000));

  ASSERT_EQ(exports_.size(), 1u);
  const ExportCall& call = exports_[0];
  EXPECT_EQ(call.layers.keys(), (std::vector<std::string>{"Birds", fast}));
  EXPECT_EQ(layer_frames("Birds"), 480000u);
  EXPECT_TRUE((*call.layers.get("Birds"))->is_one_dimensional());
  // A source at the export rate is handed over as the stored buffer itself.
  EXPECT_EQ(*call.layers.get(fast), store_.get_source_audio(fast));
  EXPECT_EQ(call.sample_rate, 48000);
  EXPECT_EQ(call.order, 3);
  EXPECT_EQ(call.positions.get("Birds")->repr(), "(1, 0, 2)");
  EXPECT_EQ(progress_, (std::vector<std::string>{"0 Birds Loading", "0 Birds Resampling", "0 Birds Processed",
                                                 "1 " + fast + " Loading", "1 " + fast + " Processed"}));
  EXPECT_TRUE(logs_.contains(Level::Info, "Source 'Birds': 44100Hz -> 48000Hz"));
  EXPECT_TRUE(logs_.contains(Level::Debug, "Resampled 'Birds' successfully"));
  EXPECT_TRUE(
      logs_.contains(Level::Debug, "Added source 'Birds' (was '" + slow + "') at position (1, 0, 2) (480000 samples)"));
  EXPECT_TRUE(logs_.contains(Level::Info, "QIRO composition saved: " + (dir_ / "scene.qiro").string() + ".qiro"));
  EXPECT_TRUE(logs_.contains(Level::Debug, "Layer names in QIRO file: ['Birds', '" + fast + "']"));
  // Stored audio is untouched.
  EXPECT_EQ(store_.get_source_audio(slow)->frames(), 441000u);
}

TEST_F(CompositionTest, SceneMetadataKeysAndValues) {
  const std::string id = add("a.wav", 0.1, 1, 48000);
  ASSERT_TRUE(store_.create_qiro_composition({entry(id)}, (dir_ / "forest.qiro").string(), 1, 48000,
                                             Value::position(0.0, 1.5, -2.0), true));
  const ValueMap& metadata = exports_[0].metadata;
  EXPECT_EQ(metadata.keys(), (std::vector<std::string>{"title", "created_by", "listener_spawn_position", "source_count",
                                                       "creation_time"}));
  EXPECT_EQ(metadata.get("title")->as_text(), "forest");
  EXPECT_EQ(metadata.get("created_by")->as_text(), "QIRO Studio");
  EXPECT_EQ(metadata.get("listener_spawn_position")->repr(), "(0.0, 1.5, -2.0)");
  EXPECT_EQ(metadata.get("source_count")->as_int(), 1);
  const std::string time = metadata.get("creation_time")->as_text();
  std::tm parsed{};
  EXPECT_EQ(time.size(), 19u);
  EXPECT_NE(strptime(time.c_str(), "%Y-%m-%d %H:%M:%S", &parsed), nullptr) << time;
  EXPECT_TRUE(exports_[0].distance_gain);

  ASSERT_TRUE(store_.create_qiro_composition({entry(id)}, (dir_ / "untitled").string(), 1, 48000));
  EXPECT_EQ(exports_[1].metadata.get("title")->as_text(), "untitled");
}

struct LengthCase {
  const char* rule;
  std::size_t short_layer;
  std::size_t long_layer;
};

TEST_F(CompositionTest, LengthRulesBringLayersToOneLength) {
  const std::string three = add("three.wav", 3.0, 2, 48000);
  const std::string five = add("five.wav", 5.0, 1, 48000);
  const std::vector<float> stored_before = [&] {
    const auto d = store_.get_source_audio(three)->to_double();
    return std::vector<float>(d.begin(), d.begin() + 1000);
  }();
  const LengthCase cases[] = {
      {"trim", 144000, 144000},
      {"pad", 240000, 240000},
      {"stretch", 240000, 240000},
      {"keep", 144000, 240000},  // an unknown rule leaves lengths alone
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    ASSERT_TRUE(compose({entry(three, "short"), entry(five, "long")}, 48000, c.rule));
    EXPECT_EQ(layer_frames("short"), c.short_layer);
    EXPECT_EQ(layer_frames("long"), c.long_layer);
    EXPECT_EQ((*exports_.back().layers.get("short"))->channels(), 2u);
  }
  // Padding appended two-column silence to the stereo layer.
  EXPECT_TRUE(logs_.contains(Level::Debug, "Padded 'short' with 96000 samples of silence"));
  EXPECT_TRUE(logs_.contains(Level::Debug, "Stretched 'short' by 1.67x"));
  EXPECT_TRUE(logs_.contains(Level::Info, "Trimming all sources to 144000 samples"));
  // The store's buffers were never changed.
  EXPECT_EQ(store_.get_source_audio(three)->frames(), 144000u);
  const auto after = store_.get_source_audio(three)->to_double();
  EXPECT_EQ(std::vector<float>(after.begin(), after.begin() + 1000), stored_before);
}

TEST_F(CompositionTest, ASingleSourceIsNeverTrimmedPaddedOrStretched) {
  const std::string id = add("one.wav", 0.2, 1, 48000);
  for (const char* rule : {"trim", "pad", "stretch"}) {
    ASSERT_TRUE(compose({entry(id)}, 48000, rule));
    EXPECT_EQ(*exports_.back().layers.get(id), store_.get_source_audio(id));
  }
}

TEST_F(CompositionTest, TwoEntriesWithOneExportNameGiveOneLayerButBothLengthsCount) {
  const std::string a = add("a.wav", 0.1, 1, 48000);
  const std::string b = add("b.wav", 0.2, 1, 48000);
  ASSERT_TRUE(compose({entry(b, "same"), entry(a, "same")}, 48000, "pad"));
  const ExportCall& call = exports_.back();
  EXPECT_EQ(call.layers.keys(), (std::vector<std::string>{"same"}));
  EXPECT_EQ(call.metadata.get("source_count")->as_int(), 1);
  EXPECT_EQ(layer_frames("same"), 9600u);  // the later entry, padded to the earlier one's length
}

TEST_F(CompositionTest, MissingSourcesAreSkippedAndNoSourceMeansNoExport) {
  const std::string id = add("a.wav", 0.1, 1, 48000);
  ASSERT_TRUE(compose({entry("ghost"), entry(id)}, 48000));
  EXPECT_TRUE(logs_.contains(Level::Warning, "Source 'ghost' not found in loaded samples"));
  EXPECT_EQ(progress_.front(), "1 " + id + " Loading");

  exports_.clear();
  EXPECT_FALSE(compose({entry("ghost"), entry("phantom")}, 48000));
  EXPECT_TRUE(exports_.empty());
  EXPECT_TRUE(logs_.contains(Level::Error, "No audio sources available for export"));
  EXPECT_EQ(store_.last_export_error(), "No audio sources available for export");
}

TEST_F(CompositionTest, ErrorsEndTheExportWithFalseAndNeverEscape) {
  const std::string id = add("a.wav", 0.1, 1, 48000);
  store_.set_layered_export([](auto&&...) -> std::string { throw std::runtime_error("disk full"); });
  EXPECT_FALSE(compose({entry(id)}, 48000));
  EXPECT_TRUE(logs_.contains(Level::Error, "QIRO export failed: disk full"));
  EXPECT_EQ(store_.last_export_error(), "disk full");

  // Progress is reported as the writer reaches each layer.
  store_.set_layered_export([](const StreamedLayers& layers, auto&&...) -> std::string {
    testing::make_all_layers(layers);
    return "unreached";
  });
  EXPECT_FALSE(store_.create_qiro_composition(
      {entry(id)}, "x", 3, 48000, Value::tuple({0, 0, 0}), false, "pad",
      [](int, const std::string&, const std::string&) { throw std::runtime_error("dialog gone"); }));
  EXPECT_TRUE(logs_.contains(Level::Error, "QIRO export failed: dialog gone"));
  EXPECT_FALSE(compose({Value(ValueMap{{"position", Value::tuple({0, 0, 0})}})}, 48000));  // no "id"
}

TEST_F(CompositionTest, ASourceThatCannotBeResampledSetsTheRateOfEveryLayer) {
  const std::string early = add("early.wav", 0.1, 1, 44100);
  const std::string late = add("late.wav", 0.2, 1, 32000);
  // The resampler fails for 32000 Hz audio only.
  AudioConverters converters = AudioConverters::standard();
  auto resample = converters.resample;
  converters.resample = [resample](const AudioBuffer& audio, int from, int to) {
    if (from == 32000) throw std::runtime_error("unsupported ratio");
    return resample(audio, from, to);
  };
  store_.set_audio_converters(converters);

  ASSERT_TRUE(compose({entry(early), entry(late)}, 48000, "none"));
  EXPECT_TRUE(logs_.contains(Level::Error, "Resample failed for '" + late + "': unsupported ratio"));
  EXPECT_TRUE(logs_.contains(Level::Info, "Preserving original sample rate: 32000Hz"));
  const ExportCall& call = exports_.back();
  EXPECT_EQ(call.sample_rate, 32000);
  EXPECT_EQ(layer_frames(early), 3200u);  // made again from the stored audio at 32000 Hz
  EXPECT_EQ(*call.layers.get(late), store_.get_source_audio(late));

  // Without any resampler an earlier layer at the requested rate cannot follow: no file.
  const std::string native = add("native.wav", 0.1, 1, 48000);
  store_.set_audio_converters({});
  exports_.clear();
  EXPECT_FALSE(compose({entry(native), entry(late)}, 48000));
  EXPECT_TRUE(exports_.empty());
  EXPECT_EQ(store_.last_export_error(),
            "Source '" + native + "' is at 48000Hz and cannot be converted to the export rate 32000Hz");
  // With the real writer, neither the abandoned pass nor the failed one leaves a file.
  store_.set_layered_export(standard_layered_export());
  const testing::TempDir out;
  EXPECT_FALSE(store_.create_qiro_composition({entry(native), entry(late)}, (out / "scene").string(), 3, 48000));
  EXPECT_TRUE(std::filesystem::is_empty(out.path()));
}

TEST_F(CompositionTest, WithoutATimeStretcherStretchPadsInstead) {
  const std::string a = add("a.wav", 0.1, 1, 48000);
  const std::string b = add("b.wav", 0.2, 1, 48000);
  AudioConverters converters = AudioConverters::standard();
  converters.stretch = nullptr;
  store_.set_audio_converters(converters);
  ASSERT_TRUE(compose({entry(a), entry(b)}, 48000, "stretch"));
  EXPECT_TRUE(logs_.contains(Level::Warning, "Time-stretching unavailable"));
  EXPECT_EQ(layer_frames(a), 9600u);
  EXPECT_EQ((*exports_.back().layers.get(a))->sample(9000, 0), 0.0);
}

// The streamed composition against the whole-layer one it replaces: every
// source converted to the final rate and brought to one length up front,
// then written with save_audio_as_qiro. The files must match byte for byte
// (the creation time is taken from the streamed file).
struct SourceSpec {
  double seconds;
  int channels;
  int rate;
};

struct StreamCase {
  const char* label;
  std::vector<SourceSpec> sources;
  const char* rule;
  int final_rate;  // the export asks for 48000 Hz
};

// A resampler that cannot take 32000 Hz audio, as a converter may fail.
AudioConverters converters_failing_at_32k() {
  AudioConverters converters = AudioConverters::standard();
  converters.resample = [resample = converters.resample](const AudioBuffer& audio, int from, int to) {
    if (from == 32000) throw std::runtime_error("unsupported ratio");
    return resample(audio, from, to);
  };
  return converters;
}

std::vector<AudioBufferPtr> whole_layers(const std::vector<AudioBufferPtr>& stored,
                                         const std::vector<SourceSpec>& specs, const std::string& rule, int rate,
                                         const AudioConverters& converters) {
  std::vector<AudioBufferPtr> layers;
  for (std::size_t i = 0; i < stored.size(); ++i) {
    layers.push_back(specs[i].rate == rate ? stored[i] : converters.resample(*stored[i], specs[i].rate, rate));
  }
  std::size_t shortest = layers[0]->frames();
  std::size_t longest = shortest;
  for (const auto& layer : layers) {
    shortest = std::min(shortest, layer->frames());
    longest = std::max(longest, layer->frames());
  }
  for (auto& layer : layers) {
    if (rule == "trim") layer = layer->slice(0, shortest);
    if (rule == "pad" && layer->frames() < longest) layer = testing::padded_with_zeros(*layer, longest);
    if (rule == "stretch" && layer->frames() < longest) layer = converters.stretch(*layer, rate, longest);
  }
  return layers;
}

TEST_F(CompositionTest, StreamedFileIsByteForByteTheWholeLayerFile) {
  const StreamCase cases[] = {
      {"pad", {{0.3, 1, 48000}, {0.5, 2, 48000}}, "pad", 48000},
      {"trim", {{0.3, 1, 48000}, {0.5, 2, 48000}}, "trim", 48000},
      {"stretch", {{0.3, 1, 48000}, {0.5, 2, 48000}}, "stretch", 48000},
      {"mixed", {{0.3, 1, 44100}, {0.5, 2, 48000}, {0.2, 1, 22050}}, "pad", 48000},
      // The third source keeps its rate: the first two are made again at it.
      {"fallback", {{0.2, 1, 44100}, {0.3, 2, 48000}, {0.25, 1, 32000}, {0.1, 1, 22050}}, "pad", 32000},
  };
  const AudioConverters converters = converters_failing_at_32k();
  store_.set_audio_converters(converters);
  store_.set_layered_export(standard_layered_export());
  for (const StreamCase& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::string> ids;
    std::vector<Value> entries;
    std::vector<AudioBufferPtr> stored;
    for (std::size_t i = 0; i < c.sources.size(); ++i) {
      const SourceSpec& spec = c.sources[i];
      ids.push_back(add(std::string(c.label) + std::to_string(i) + ".wav", spec.seconds, spec.channels, spec.rate));
      entries.push_back(entry(ids.back()));
      stored.push_back(store_.get_source_audio(ids.back()));
    }
    const testing::TempDir out;
    const std::string streamed = (out / "scene.qiro").string();
    ASSERT_TRUE(store_.create_qiro_composition(entries, streamed, 3, 48000, Value::tuple({0, 0, 0}), false, c.rule));

    const std::vector<AudioBufferPtr> layers = whole_layers(stored, c.sources, c.rule, c.final_rate, converters);
    LayerAudioMap audio;
    LayerPositionMap positions;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      audio.set(ids[i], layers[i]);
      positions.set(ids[i], Value::tuple({1, 0, 2}));
    }
    const codec::QIROFileReader reader(streamed);
    const ValueMap metadata{{"title", "scene"},
                            {"created_by", "QIRO Studio"},
                            {"listener_spawn_position", Value::tuple({0, 0, 0})},
                            {"source_count", static_cast<std::int64_t>(ids.size())},
                            {"creation_time", *reader.get_layer_metadata(ids[0]).get("creation_time")}};
    std::filesystem::create_directory(out / "whole");
    const std::string whole =
        save_audio_as_qiro(audio, (out / "whole" / "scene.qiro").string(), positions, metadata, 3, c.final_rate);
    EXPECT_EQ(reader.get_file_info().sample_rate, static_cast<unsigned>(c.final_rate));
    EXPECT_TRUE(read_file(streamed) == read_file(whole));
    // Only the file itself is left, whatever the number of passes.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(out.path()), {}), 2);
  }
  EXPECT_TRUE(logs_.contains(Level::Info, "Writing the file again from the first layer at 32000Hz"));
}

TEST_F(CompositionTest, ARateChangeReportsEveryStageOnceAndInOrder) {
  store_.set_audio_converters(converters_failing_at_32k());
  const std::string a = add("a.wav", 0.1, 1, 44100);
  const std::string b = add("b.wav", 0.1, 1, 32000);
  const std::string c = add("c.wav", 0.1, 1, 22050);
  ASSERT_TRUE(compose({entry(a), entry(b), entry(c)}, 48000));
  EXPECT_EQ(exports_.back().sample_rate, 32000);
  EXPECT_EQ(progress_,
            (std::vector<std::string>{"0 " + a + " Loading", "0 " + a + " Resampling", "0 " + a + " Processed",
                                      "1 " + b + " Loading", "1 " + b + " Resampling", "1 " + b + " Processed",
                                      "2 " + c + " Loading", "2 " + c + " Resampling", "2 " + c + " Processed"}));
}

TEST(CompositionFile, WritesAReadableQiroFile) {
  FreshState fresh_state;
  testing::TempDir dir;
  SamplerBridge store;
  testing::write_sine_file(dir / "a.wav", 0.5, 2, 44100);
  testing::write_sine_file(dir / "b.wav", 0.25, 1, 48000);
  const std::string a = *store.add_audio_to_project((dir / "a.wav").string());
  const std::string b = *store.add_audio_to_project((dir / "b.wav").string());
  const std::vector<Value> sources = {
      Value(ValueMap{{"id", a}, {"position", Value::tuple({2, 0, 1})}, {"export_name", "Birds"}}),
      Value(ValueMap{{"id", b}, {"position", Value::position(0.0, 0.0, 3.0)}}),
  };
  ASSERT_TRUE(store.create_qiro_composition(sources, (dir / "forest").string(), 1, 48000));

  const codec::QIROFileReader reader(dir / "forest.qiro");
  EXPECT_EQ(reader.get_file_info().sample_rate, 48000u);
  EXPECT_EQ(reader.get_file_info().order, 1u);
  EXPECT_EQ(reader.get_layer_names(), (std::vector<std::string>{"Birds", b}));
  const Value& metadata = reader.get_layer_metadata("Birds");
  EXPECT_EQ(metadata.get("title")->as_text(), "forest");
  EXPECT_EQ(metadata.get("source_count")->as_int(), 2);
  EXPECT_EQ(metadata.get("duration")->to_double(), 0.5);
  EXPECT_EQ(reader.get_layer_metadata(b).get("duration")->to_double(), 0.5);  // padded to the longest layer
}

}  // namespace
}  // namespace qiro
