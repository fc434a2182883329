#include "core/qiro_export.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <span>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

#include "core/base/cancellation.h"
#include "core/base/logging.h"
#include "core/base/mono_reduction.h"
#include "core/base/py_format.h"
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

// One layer as it will be written: where it is and its metadata text.
struct PlannedLayer {
  Value position;
  std::string metadata_text;
};

std::vector<PlannedLayer> plan_layers(const StreamedLayers& streamed, const std::optional<LayerPositionMap>& positions,
                                      const ValueMap& metadata, int sample_rate) {
  std::vector<PlannedLayer> layers;
  layers.reserve(streamed.size());
  std::size_t index = 0;
  for (const StreamedLayer& layer : streamed) {
    const std::string& name = layer.name;
    if (!layer.make_audio) throw std::invalid_argument(fmt::format("Layer '{}' has no audio", name));
    if (!std::isfinite(layer.gain)) {
      throw std::invalid_argument(
          fmt::format("Gain of layer '{}' must be finite, got {}", name, format_real(layer.gain)));
    }
    Value position;
    if (!positions) {
      position = circle_position(index, streamed.size());
    } else if (const Value* given = positions->get(name)) {
      position = *given;
    } else {
      position = origin();
    }
    (void)cartesian_of(name, position);

    ValueMap layer_metadata;
    layer_metadata.set("position", position);
    layer_metadata.set("type", name);
    layer_metadata.set("duration", static_cast<double>(layer.frames) / sample_rate);
    for (const auto& [key, value] : metadata) layer_metadata.set(key, value);
    std::string text = codec::serialize_layer_metadata(layer_metadata);
    QIROStreamWriter::validate_record(name, text);
    layers.push_back({std::move(position), std::move(text)});
    ++index;
  }
  return layers;
}

// The shape of the layer as written: `frames` frames of the audio's layout.
std::string layer_shape_text(const AudioBuffer& audio, std::size_t frames) {
  if (audio.is_one_dimensional()) return fmt::format("({},)", frames);
  return fmt::format("({}, {})", frames, audio.channels());
}

// Logs how the layer is reduced to one channel, giving the shape of the
// reduced, one-dimensional signal.
void log_reduction(const AudioBuffer& audio, std::size_t frames) {
  const std::string shape = fmt::format("({},)", frames);
  if (audio.is_one_dimensional()) {
    logger().debug("Already mono: shape={}", shape);
  } else if (audio.channels() == 1) {
    logger().debug("Preserved mono: shape={}", shape);
  } else {
    logger().debug("Averaged {} channels to mono: shape={}", audio.channels(), shape);
  }
}

// Channel k of `count` frames of interleaved audio with `channels` channels:
// each frame reduced to mono (the average of its channels), multiplied by the
// layer's gain, then encoded.
template <class Sample>
void encode_frames(const codec::MonoSourceEncoder& encoder, Eigen::Index k, const Sample* frames, std::size_t count,
                   std::size_t channels, double gain, float* out) {
  if (channels == 1) {
    encoder.encode_channel(k, frames, count, 1, gain, out);
  } else if (channels == 2) {
    // The common case, with the channel count known, so that it vectorises.
    for (std::size_t i = 0; i < count; ++i)
      out[i] = static_cast<float>(encoder.encode_sample(k, average_channels(frames + 2 * i, 2) * gain));
  } else {
    for (std::size_t i = 0; i < count; ++i)
      out[i] = static_cast<float>(encoder.encode_sample(k, average_channels(frames + i * channels, channels) * gain));
  }
}

// Writes `count` frames of encoded silence to channel k: the encoder's output
// for a zero sample of the audio's type, which is -0.0 where the channel's
// gain is negative. That keeps the bytes those of audio padded with zeros.
void write_encoded_silence(QIROStreamWriter& writer, const AudioBuffer& audio, const codec::MonoSourceEncoder& encoder,
                           Eigen::Index k, std::size_t count, double gain, std::vector<float>& chunk) {
  if (count == 0) return;
  float silence = 0.0F;
  if (audio.sample_type() == SampleType::Float64) {
    const double zero = 0.0;
    encode_frames(encoder, k, &zero, 1, 1, gain, &silence);
  } else {
    const float zero = 0.0F;
    encode_frames(encoder, k, &zero, 1, 1, gain, &silence);
  }
  if (silence == 0.0F && !std::signbit(silence)) {
    writer.write_zeros(count);
    return;
  }
  std::fill(chunk.begin(), chunk.end(), silence);
  for (std::size_t done = 0; done < count; done += chunk.size()) {
    writer.write_samples(std::span<const float>(chunk.data(), std::min(chunk.size(), count - done)));
  }
}

// Encoded samples that a 32-bit float cannot hold (64-bit audio beyond its
// range, or a gain that overflows) become 0, so the file holds no infinity
// or NaN; returns how many there were.
std::size_t zero_non_finite(std::span<float> samples) {
  std::size_t count = 0;
  for (float& sample : samples) {
    if (!std::isfinite(sample)) {
      sample = 0.0F;
      ++count;
    }
  }
  return count;
}

// Encodes the layer's audio reduced to mono, at the layer's gain, and
// streams it to the writer channel by channel: `frames` frames (the audio's
// first frames, then encoded silence), then zeros up to n_samples. Returns
// the count of encoded samples written as 0 because they were not finite.
std::size_t write_encoded_layer(QIROStreamWriter& writer, const AudioBuffer& audio,
                                const codec::MonoSourceEncoder& encoder, std::size_t frames, std::size_t n_samples,
                                double gain, std::vector<float>& chunk) {
  std::size_t non_finite = 0;
  const auto storage = audio.storage();
  const std::size_t audio_frames = std::min(audio.frames(), frames);
  const std::size_t channels = audio.channels();
  for (Eigen::Index k = 0; k < encoder.channels(); ++k) {
    for (std::size_t begin = 0; begin < audio_frames; begin += kChunkSamples) {
      throw_if_cancelled();
      const std::size_t count = std::min(kChunkSamples, audio_frames - begin);
      const std::size_t first = audio.storage_offset() + begin * channels;
      if (storage->type() == SampleType::Float64) {
        encode_frames(encoder, k, storage->f64() + first, count, channels, gain, chunk.data());
      } else {
        encode_frames(encoder, k, storage->f32() + first, count, channels, gain, chunk.data());
      }
      non_finite += zero_non_finite(std::span<float>(chunk.data(), count));
      writer.write_samples(std::span<const float>(chunk.data(), count));
    }
    write_encoded_silence(writer, audio, encoder, k, frames - audio_frames, gain, chunk);
    writer.write_zeros(n_samples - frames);
  }
  return non_finite;
}

}  // namespace

std::string save_streamed_audio_as_qiro(const StreamedLayers& layers, const std::string& filename,
                                        const std::optional<LayerPositionMap>& positions, const ValueMap& metadata,
                                        int order, int sample_rate, bool distance_gain) {
  const std::string output = with_qiro_suffix(filename);
  if (sample_rate <= 0) throw std::invalid_argument(fmt::format("Sample rate must be positive, got {}", sample_rate));

  // Everything that can be checked is checked before the file is touched.
  const std::vector<PlannedLayer> planned = plan_layers(layers, positions, metadata, sample_rate);
  std::size_t n_samples = 0;
  for (const StreamedLayer& layer : layers) n_samples = std::max(n_samples, layer.frames);
  const QIROStreamWriter::Header header{
      order, sample_rate, 32, static_cast<std::int64_t>(n_samples), layers.size(), AmbisonicNormalization::SN3D};
  QIROStreamWriter::validate(header);

  QIROStreamWriter writer(output, header);
  std::vector<float> chunk(kChunkSamples);
  for (std::size_t i = 0; i < layers.size(); ++i) {
    const StreamedLayer& layer = layers[i];
    const AudioBufferPtr audio = layer.make_audio();
    if (!audio) throw std::invalid_argument(fmt::format("Layer '{}' has no audio", layer.name));
    logger().info("Processing layer '{}': shape={}, duration={:.2f}s", layer.name,
                  layer_shape_text(*audio, layer.frames), static_cast<double>(layer.frames) / sample_rate);
    log_reduction(*audio, layer.frames);
    logger().debug("Position: {}", planned[i].position.str());
    if (layer.gain != 1.0) logger().debug("Gain: {}", format_real(layer.gain));
    const codec::SphericalCoord spherical = codec::convert_to_spherical(cartesian_of(layer.name, planned[i].position));
    const codec::MonoSourceEncoder encoder(spherical, order, AmbisonicNormalization::SN3D, distance_gain);
    writer.begin_layer(layer.name, std::string_view(planned[i].metadata_text));
    if (const std::size_t zeroed =
            write_encoded_layer(writer, *audio, encoder, layer.frames, n_samples, layer.gain, chunk)) {
      logger().warning(
          "Layer '{}': {} encoded samples were not finite (beyond the 32-bit float range); they were "
          "written as 0",
          layer.name, zeroed);
    }
  }
  writer.commit();
  return output;
}

std::string save_audio_as_qiro(const LayerAudioMap& audio_data, const std::string& filename,
                               const std::optional<LayerPositionMap>& positions, const ValueMap& metadata, int order,
                               int sample_rate, const std::array<double, 3>& /*room_dimensions*/, bool distance_gain) {
  StreamedLayers layers;
  layers.reserve(audio_data.size());
  for (const auto& [name, audio] : audio_data) {
    if (!audio) throw std::invalid_argument(fmt::format("Layer '{}' has no audio", name));
    layers.push_back({name, audio->frames(), [audio = audio] { return audio; }});
  }
  return save_streamed_audio_as_qiro(layers, filename, positions, metadata, order, sample_rate, distance_gain);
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
