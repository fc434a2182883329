#include "core/qiro_export.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

#include "core/base/logging.h"
#include "core/qiro/codec/encoders.h"
#include "core/qiro/codec/io.h"

namespace qiro {

namespace {

using codec::AmbisonicNormalization;
using codec::QIROStreamWriter;

Logger& logger() { return get_logger("core.qiro_export"); }

constexpr std::size_t kChunkSamples = 1 << 16;
constexpr double kCircleRadius = 3.0;

std::string with_qiro_suffix(const std::string& filename) {
  static const std::string suffix = ".qiro";
  const bool has_suffix =
      filename.size() >= suffix.size() && filename.compare(filename.size() - suffix.size(), suffix.size(), suffix) == 0;
  return has_suffix ? filename : filename + suffix;
}

Value origin() { return Value::tuple({0, 0, 0}); }

// Layer i of n on a horizontal circle of radius 3 m, the first at (3, 0, 0).
Value circle_position(std::size_t i, std::size_t n) {
  const double angle = 2 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(n);
  return Value::tuple({kCircleRadius * std::cos(angle), 0, kCircleRadius * std::sin(angle)});
}

codec::CartesianCoord cartesian_of(const std::string& name, const Value& position) {
  const bool usable =
      position.is_list() && position.as_list().size() == 3 &&
      std::all_of(position.as_list().begin(), position.as_list().end(), [](const Value& v) { return v.is_number(); });
  if (!usable) {
    throw std::invalid_argument(
        fmt::format("Position of layer '{}' must be three numbers, got {}", name, position.repr()));
  }
  const auto& xyz = position.as_list();
  return {xyz[0].to_double(), xyz[1].to_double(), xyz[2].to_double()};
}

// One layer as it will be written: its audio, position and metadata text.
struct PlannedLayer {
  std::string name;
  AudioBufferPtr audio;
  Value position;
  std::string metadata_text;
};

std::vector<PlannedLayer> plan_layers(const LayerAudioMap& audio_data, const std::optional<LayerPositionMap>& positions,
                                      const ValueMap& metadata, int sample_rate) {
  std::vector<PlannedLayer> layers;
  layers.reserve(audio_data.size());
  std::size_t index = 0;
  for (const auto& [name, audio] : audio_data) {
    if (!audio) throw std::invalid_argument(fmt::format("Layer '{}' has no audio", name));
    Value position;
    if (!positions) {
      position = circle_position(index, audio_data.size());
    } else if (const Value* given = positions->get(name)) {
      position = *given;
    } else {
      position = origin();
    }
    (void)cartesian_of(name, position);

    ValueMap layer_metadata;
    layer_metadata.set("position", position);
    layer_metadata.set("type", name);
    layer_metadata.set("duration", static_cast<double>(audio->frames()) / sample_rate);
    for (const auto& [key, value] : metadata) layer_metadata.set(key, value);
    std::string text = codec::serialize_layer_metadata(layer_metadata);
    QIROStreamWriter::validate_record(name, text);
    layers.push_back({name, audio, std::move(position), std::move(text)});
    ++index;
  }
  return layers;
}

// Logs how the layer is reduced to one channel (channels are never mixed),
// giving the shape of the reduced, one-dimensional signal.
void log_reduction(const AudioBuffer& audio) {
  const std::string shape = fmt::format("({},)", audio.frames());
  if (audio.is_one_dimensional()) {
    logger().debug("Already mono: shape={}", shape);
  } else if (audio.channels() == 1) {
    logger().debug("Preserved mono: shape={}", shape);
  } else if (audio.channels() == 2) {
    logger().debug("Preserved left channel from stereo: shape={}", shape);
  } else {
    logger().debug("Preserved first channel from {}-channel audio: shape={}", audio.channels(), shape);
  }
}

// Encodes the first channel of `audio` and streams it to the writer channel
// by channel, padded with zeros to n_samples.
void write_encoded_layer(QIROStreamWriter& writer, const AudioBuffer& audio, const codec::MonoSourceEncoder& encoder,
                         std::size_t n_samples, std::vector<float>& chunk) {
  const auto storage = audio.storage();
  const std::size_t frames = audio.frames();
  const std::size_t stride = audio.channels();
  for (Eigen::Index k = 0; k < encoder.channels(); ++k) {
    for (std::size_t begin = 0; begin < frames; begin += kChunkSamples) {
      const std::size_t count = std::min(kChunkSamples, frames - begin);
      const std::size_t first = audio.storage_offset() + begin * stride;
      if (storage->type() == SampleType::Float64) {
        encoder.encode_channel(k, storage->f64() + first, count, stride, chunk.data());
      } else {
        encoder.encode_channel(k, storage->f32() + first, count, stride, chunk.data());
      }
      writer.write_samples(std::span<const float>(chunk.data(), count));
    }
    writer.write_zeros(n_samples - frames);
  }
}

}  // namespace

std::string save_audio_as_qiro(const LayerAudioMap& audio_data, const std::string& filename,
                               const std::optional<LayerPositionMap>& positions, const ValueMap& metadata, int order,
                               int sample_rate, const std::array<double, 3>& /*room_dimensions*/, bool distance_gain) {
  const std::string output = with_qiro_suffix(filename);
  if (sample_rate <= 0) throw std::invalid_argument(fmt::format("Sample rate must be positive, got {}", sample_rate));

  // Everything that can be checked is checked before the file is touched.
  const std::vector<PlannedLayer> layers = plan_layers(audio_data, positions, metadata, sample_rate);
  std::size_t n_samples = 0;
  for (const auto& layer : layers) n_samples = std::max(n_samples, layer.audio->frames());
  const QIROStreamWriter::Header header{
      order, sample_rate, 32, static_cast<std::int64_t>(n_samples), layers.size(), AmbisonicNormalization::SN3D};
  QIROStreamWriter::validate(header);

  QIROStreamWriter writer(output, header);
  std::vector<float> chunk(kChunkSamples);
  for (const auto& layer : layers) {
    const AudioBuffer& audio = *layer.audio;
    logger().info("Processing layer '{}': shape={}, duration={:.2f}s", layer.name, audio.shape_text(),
                  static_cast<double>(audio.frames()) / sample_rate);
    log_reduction(audio);
    logger().debug("Position: {}", layer.position.str());
    const codec::SphericalCoord spherical = codec::convert_to_spherical(cartesian_of(layer.name, layer.position));
    const codec::MonoSourceEncoder encoder(spherical, order, AmbisonicNormalization::SN3D, distance_gain);
    writer.begin_layer(layer.name, std::string_view(layer.metadata_text));
    write_encoded_layer(writer, audio, encoder, n_samples, chunk);
  }
  writer.commit();
  return output;
}

std::string save_audio_as_qiro(const AudioBufferPtr& audio, const std::string& filename,
                               const std::optional<LayerPositionMap>& positions, const ValueMap& metadata, int order,
                               int sample_rate, const std::array<double, 3>& room_dimensions, bool distance_gain) {
  LayerAudioMap layers;
  layers.set("main", audio);
  std::optional<LayerPositionMap> placed = positions;
  if (!placed) placed = LayerPositionMap{{"main", origin()}};
  return save_audio_as_qiro(layers, filename, placed, metadata, order, sample_rate, room_dimensions, distance_gain);
}

}  // namespace qiro
