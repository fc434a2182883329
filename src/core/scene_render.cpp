#include "core/scene_render.h"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <stdexcept>
#include <system_error>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "core/base/cancellation.h"
#include "core/base/extensible_wav.h"
#include "core/base/logging.h"
#include "core/base/mono_reduction.h"
#include "core/base/py_format.h"
#include "core/binaural_render.h"
#include "core/loudness.h"
#include "core/qiro/codec/ambix_conversion.h"
#include "core/qiro/codec/encoders.h"
#include "core/qiro/codec/speaker_layouts.h"

namespace qiro {

namespace {

Logger& logger() { return get_logger("core.scene_render"); }

constexpr std::string_view kSpeakersPrefix = "speakers";
// About 8 MiB of double-precision samples per AmbiX block, whatever the order.
constexpr std::size_t kAmbixBlockSamples = std::size_t{1} << 20;
// Samples copied per step when a layer goes to its scratch file.
constexpr std::size_t kSpillChunk = std::size_t{1} << 16;

bool ends_with_ignoring_case(const std::string& text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  return std::equal(suffix.begin(), suffix.end(), text.end() - static_cast<std::ptrdiff_t>(suffix.size()),
                    [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); });
}

codec::CartesianCoord cartesian_of(const std::string& name, const Value* position) {
  if (position == nullptr) return {0.0, 0.0, 0.0};
  const bool usable =
      position->is_list() && position->as_list().size() == 3 &&
      std::all_of(position->as_list().begin(), position->as_list().end(), [](const Value& v) { return v.is_number(); });
  if (!usable) {
    throw std::invalid_argument(
        fmt::format("Position of layer '{}' must be three numbers, got {}", name, position->repr()));
  }
  const auto& xyz = position->as_list();
  return {xyz[0].to_double(), xyz[1].to_double(), xyz[2].to_double()};
}

// The largest absolute value of the first `frames` frames of `audio`
// reduced to mono.
double mono_peak(const AudioBuffer& audio, std::size_t frames) {
  std::vector<double> mono(std::min(frames, kSpillChunk));
  double peak = 0.0;
  for (std::size_t begin = 0; begin < frames; begin += kSpillChunk) {
    const std::size_t count = std::min(kSpillChunk, frames - begin);
    reduce_to_mono(audio, begin, count, mono.data());
    for (std::size_t i = 0; i < count; ++i) peak = std::max(peak, std::abs(mono[i]));
  }
  return peak;
}

// Samples of converted layers while a render runs: an unnamed file in the
// output's folder (gone when closed, even after a crash), read back block by
// block.
class ScratchFile {
 public:
  explicit ScratchFile(const std::filesystem::path& near) {
    std::filesystem::path folder = near.parent_path();
    if (folder.empty()) folder = ".";
    fd_ = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd_ < 0) {
      // File systems without unnamed files: a named one, unlinked at once.
      std::string pattern = (folder / ".qiro-render-XXXXXX").string();
      fd_ = ::mkstemp(pattern.data());
      if (fd_ < 0)
        throw std::system_error(errno, std::generic_category(), "Cannot create a scratch file in " + folder.string());
      ::unlink(pattern.c_str());
    }
  }
  ~ScratchFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;

  std::uint64_t end() const { return end_; }

  // Appends `size` bytes; returns where they start.
  std::uint64_t append(const void* data, std::size_t size) {
    const std::uint64_t start = end_;
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (std::size_t done = 0; done < size;) {
      const ssize_t n = ::pwrite(fd_, bytes + done, size - done, static_cast<off_t>(end_ + done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw std::system_error(errno, std::generic_category(), "Cannot write a scratch file");
      done += static_cast<std::size_t>(n);
    }
    end_ += size;
    return start;
  }

  void read(std::uint64_t offset, void* out, std::size_t size) const {
    auto* bytes = static_cast<unsigned char*>(out);
    for (std::size_t done = 0; done < size;) {
      const ssize_t n = ::pread(fd_, bytes + done, size - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw std::system_error(n < 0 ? errno : EIO, std::generic_category(), "Cannot read a scratch file");
      done += static_cast<std::size_t>(n);
    }
  }

 private:
  int fd_ = -1;
  std::uint64_t end_ = 0;
};

// One layer as the render reads it: its audio reduced to mono (the export's
// reduction), block by block, encoded at the layer's gain as the .qiro
// export encodes it.
class LayerInput {
 public:
  LayerInput(const StreamedLayer& layer, AudioBufferPtr audio, const codec::SphericalCoord& position, int order,
             bool distance_gain)
      : audio_frames_(std::min(audio->frames(), layer.frames)),
        // One channel is encoded from its samples as they are; several are averaged in double precision.
        type_(audio->channels() == 1 ? audio->sample_type() : SampleType::Float64),
        encoder_(position, order, codec::AmbisonicNormalization::SN3D, distance_gain),
        gain_(layer.gain),
        audio_(std::move(audio)) {}

  // Keeps the mono signal in `scratch` and lets the audio go.
  void spill(ScratchFile& scratch) {
    scratch_offset_ = scratch.end();
    const auto copy = [&](auto& chunk) {
      for (std::size_t begin = 0; begin < audio_frames_; begin += kSpillChunk) {
        throw_if_cancelled();
        const std::size_t count = std::min(kSpillChunk, audio_frames_ - begin);
        chunk.resize(count);
        mono_from_audio(begin, count, chunk.data());
        scratch.append(chunk.data(), count * sizeof chunk[0]);
      }
    };
    if (type_ == SampleType::Float64) {
      copy(f64_);
    } else {
      copy(f32_);
    }
    scratch_ = &scratch;
    audio_.reset();
  }

  Eigen::Index channels() const { return encoder_.channels(); }
  // Encoded samples that were not finite and were rendered as 0.
  std::size_t non_finite() const { return non_finite_; }

  // Adds the layer's encoded frames [start, start + count) to `sum`
  // (channels rows, `stride` apart), each encoded value rounded to single
  // precision first, as the .qiro file stores it.
  void add_encoded(std::size_t start, std::size_t count, double* sum, std::size_t stride) {
    const std::size_t real = start < audio_frames_ ? std::min(count, audio_frames_ - start) : 0;
    if (real == 0) return;  // silence adds nothing
    encoded_.resize(real);
    if (type_ == SampleType::Float64) {
      const double* mono = read_mono(start, real, f64_);
      for (Eigen::Index k = 0; k < channels(); ++k) add_channel(k, mono, real, sum + k * stride);
    } else {
      const float* mono = read_mono(start, real, f32_);
      for (Eigen::Index k = 0; k < channels(); ++k) add_channel(k, mono, real, sum + k * stride);
    }
  }

 private:
  // Mono frames [start, start + count) of the audio.
  template <class Sample>
  void mono_from_audio(std::size_t start, std::size_t count, Sample* out) const {
    if constexpr (std::is_same_v<Sample, double>) {
      if (audio_->channels() > 1) {
        reduce_to_mono(*audio_, start, count, out);
        return;
      }
    }
    const auto storage = audio_->storage();
    const Sample* samples = nullptr;
    if constexpr (std::is_same_v<Sample, double>) {
      samples = storage->f64();
    } else {
      samples = storage->f32();
    }
    std::copy_n(samples + audio_->storage_offset() + start, count, out);
  }

  template <class Sample>
  const Sample* read_mono(std::size_t start, std::size_t count, std::vector<Sample>& block) {
    block.resize(count);
    if (scratch_ != nullptr) {
      scratch_->read(scratch_offset_ + start * sizeof(Sample), block.data(), count * sizeof(Sample));
    } else {
      mono_from_audio(start, count, block.data());
    }
    return block.data();
  }

  // As the .qiro export writes them: an encoded value a 32-bit float cannot
  // hold becomes 0 (and is counted).
  template <class Sample>
  void add_channel(Eigen::Index k, const Sample* mono, std::size_t count, double* sum) {
    encoder_.encode_channel(k, mono, count, 1, gain_, encoded_.data());
    for (std::size_t i = 0; i < count; ++i) {
      if (std::isfinite(encoded_[i])) {
        sum[i] += encoded_[i];
      } else {
        ++non_finite_;
      }
    }
  }

  std::size_t audio_frames_;
  SampleType type_;
  codec::MonoSourceEncoder encoder_;
  double gain_;
  AudioBufferPtr audio_;
  ScratchFile* scratch_ = nullptr;
  std::uint64_t scratch_offset_ = 0;
  std::vector<double> f64_;
  std::vector<float> f32_;
  std::vector<float> encoded_;
  std::size_t non_finite_ = 0;
};

struct RenderRequest {
  const RenderOptions& options;
  const StoredSamplesTest& stored;
  const StreamedLayers& layers;
  const LayerPositionMap& positions;
  int order = 3;
  int sample_rate = 48000;
  bool distance_gain = false;
  RenderSummary* summary = nullptr;  // filled in when the file is written
};

// The head's filters for the render at `order`; the head itself (its
// measured responses) goes before the layers are made.
std::shared_ptr<const codec::SHFilterBank> head_filters(const RenderRequest& request, int order) {
  auto filters = codec::binaural_filter_bank(*load_render_head(request.options.hrtf_path, request.sample_rate), order);
  const auto available = static_cast<int>((*filters)[0].rows());
  if (available < (order + 1) * (order + 1)) {
    logger().warning(
        "HRTF database only supports up to order {}, but got signals of order {}. Truncating to available order.",
        static_cast<int>(std::lround(std::sqrt(static_cast<double>(available)))) - 1, order);
  }
  return filters;
}

// What a WAV render writes: its channels, their mask and how each block of
// the summed sound field (channels x frames, planar) becomes them.
struct WavPlan {
  FloatWavFormat format;
  std::string label;
  // AmbiX: a gain per channel; loudspeakers: the decoding matrix.
  std::vector<double> ambix_factors;
  Eigen::MatrixXd decoder;
  // BS.1770-4 weight of each channel (binaural and loudspeakers).
  std::vector<double> loudness_weights;
};

WavPlan wav_plan(const RenderOptions& options, int order, int sample_rate, int channels) {
  switch (options.format) {
    case RenderFormat::Binaural:
      return {{2, sample_rate, kStereoChannelMask}, "Binaural WAV", {}, {}, {1.0, 1.0}};
    case RenderFormat::Speakers: {
      const codec::SpeakerLayout* layout = codec::find_speaker_layout(options.layout);
      if (layout == nullptr) throw std::invalid_argument(fmt::format("Unknown loudspeaker layout: {}", options.layout));
      std::vector<double> weights;
      for (const codec::SpeakerChannel& c : layout->channels)
        weights.push_back(c.lfe ? 0.0 : bs1770_channel_weight(c.azimuth_degrees, c.elevation_degrees));
      return {{static_cast<int>(layout->channels.size()), sample_rate, layout->channel_mask},
              fmt::format("Loudspeaker WAV ({})", layout->name),
              {},
              codec::layout_decoding_matrix(*layout, order),
              std::move(weights)};
    }
    default:
      return {{channels, sample_rate, 0},
              "AmbiX WAV",
              codec::ambix_channel_factors(order, codec::AmbisonicNormalization::SN3D),
              {},
              {}};
  }
}

// The layers of one render, checked when it starts, made in order when
// asked (converted ones kept in a scratch file), and summed block by block
// into the sound field.
class LayerSum {
 public:
  // Checks every layer (its audio, a finite gain, a usable position);
  // makes none yet.
  LayerSum(const RenderRequest& request, int order) : request_(request), order_(order) {
    if (request.sample_rate <= 0)
      throw std::invalid_argument(fmt::format("Sample rate must be positive, got {}", request.sample_rate));
    if (order < 0) throw std::invalid_argument(fmt::format("Order must not be negative, got {}", order));
    for (const StreamedLayer& layer : request.layers) {
      if (!layer.make_audio) throw std::invalid_argument(fmt::format("Layer '{}' has no audio", layer.name));
      if (!std::isfinite(layer.gain)) {
        throw std::invalid_argument(
            fmt::format("Gain of layer '{}' must be finite, got {}", layer.name, format_real(layer.gain)));
      }
      frames_ = std::max(frames_, layer.frames);
      directions_.push_back(codec::convert_to_spherical(cartesian_of(layer.name, request.positions.get(layer.name))));
    }
  }
  LayerSum(const LayerSum&) = delete;
  LayerSum& operator=(const LayerSum&) = delete;

  std::size_t frames() const { return frames_; }
  std::size_t channels() const { return static_cast<std::size_t>(order_ + 1) * static_cast<std::size_t>(order_ + 1); }

  // Makes each layer when its turn comes, in order, as the .qiro writer
  // would make it; converted ones wait in a scratch file beside `output`.
  void make_layers(const std::string& output) {
    inputs_.reserve(request_.layers.size());
    for (std::size_t i = 0; i < request_.layers.size(); ++i) {
      throw_if_cancelled();
      const StreamedLayer& layer = request_.layers[i];
      AudioBufferPtr audio = layer.make_audio();
      if (!audio) throw std::invalid_argument(fmt::format("Layer '{}' has no audio", layer.name));
      const bool held = !request_.stored || request_.stored(*audio);
      inputs_.emplace_back(layer, std::move(audio), directions_[i], order_, request_.distance_gain);
      if (!held) {
        if (!scratch_) scratch_.emplace(output);
        inputs_.back().spill(*scratch_);
      }
    }
  }

  // Frames [start, start + count) of the field into `sum` (channels rows,
  // `stride` apart); the rest of each row is silence.
  void sum(std::vector<double>& sum, std::size_t stride, std::size_t start, std::size_t count) {
    std::fill(sum.begin(), sum.end(), 0.0);
    for (LayerInput& input : inputs_) input.add_encoded(start, count, sum.data(), stride);
  }

  void warn_non_finite() const {
    for (std::size_t i = 0; i < inputs_.size(); ++i) {
      if (const std::size_t zeroed = inputs_[i].non_finite()) {
        logger().warning(
            "Layer '{}': {} encoded samples were not finite (beyond the 32-bit float range); they were "
            "written as 0",
            request_.layers[i].name, zeroed);
      }
    }
  }

 private:
  const RenderRequest& request_;
  int order_;
  std::size_t frames_ = 0;
  std::vector<codec::SphericalCoord> directions_;
  std::optional<ScratchFile> scratch_;
  std::vector<LayerInput> inputs_;
};

// The head's responses and the fit's work arrays are gone once the filters
// are made; hand their pages back before the layers are converted, rather
// than holding them beside every converted layer.
void release_freed_memory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

// The gain from what `meter` measured to `target`, within the ceiling.
LoudnessGain logged_loudness_gain(const LoudnessMeter& meter, double target) {
  const LoudnessGain loudness = loudness_gain(meter.integrated_lufs(), meter.true_peak(), target);
  logger().info("Loudness {:.1f} LUFS, true peak {:.1f} dBTP (gain {:+.1f} dB)", loudness.loudness_lufs,
                loudness.true_peak_dbtp, 20 * std::log10(loudness.gain));
  if (loudness.limited) {
    logger().info("Loudness held at {:.1f} LUFS by the {:.1f} dBTP ceiling", loudness.loudness_lufs,
                  kTruePeakCeilingDbtp);
  }
  return loudness;
}

// The binaural render of the layers with the head of the request, measured
// as `qiro binaural` would write it (both ears as 32-bit floats) but not
// written, and the gain that brings it to `target`.
LoudnessGain binaural_loudness(const RenderRequest& request, const std::string& near, double target) {
  LayerSum layers(request, request.order);
  const auto filters = head_filters(request, request.order);
  release_freed_memory();
  layers.make_layers(near);
  codec::BinauralStreamRenderer renderer(*filters, layers.channels());
  LoudnessMeter meter({1.0, 1.0}, request.sample_rate);
  const std::size_t block = renderer.block_size();
  std::vector<double> sum(layers.channels() * block);
  std::vector<double> left(block);
  std::vector<double> right(block);
  std::vector<float> interleaved(2 * block);
  for (std::size_t start = 0; start < layers.frames(); start += block) {
    throw_if_cancelled();
    const std::size_t count = std::min(block, layers.frames() - start);
    layers.sum(sum, block, start, count);
    renderer.process(sum.data(), block, left.data(), right.data());
    for (std::size_t i = 0; i < count; ++i) {
      interleaved[2 * i] = static_cast<float>(left[i]);
      interleaved[2 * i + 1] = static_cast<float>(right[i]);
    }
    meter.add(interleaved.data(), count);
  }
  return logged_loudness_gain(meter, target);
}

std::string render(const RenderRequest& request, const std::string& output) {
  const RenderFormat target = request.options.format;
  // Loudspeakers need at least third order: at first order a source between
  // two loudspeakers of a dense layout reaches far ones almost as loudly.
  const int order =
      target == RenderFormat::Speakers ? std::max(request.order, codec::kLowestSpeakerOrder) : request.order;
  LayerSum layers(request, order);
  const std::size_t channels = layers.channels();
  const std::size_t frames = layers.frames();
  // A loudness target: the file is measured as it is written.
  const std::optional<double> loudness_target = request.options.loudness_target_lufs;
  if (loudness_target && target != RenderFormat::Binaural && target != RenderFormat::Speakers)
    throw std::invalid_argument("The AmbiX render is measured on the binaural render, before it is written");
  // The file's layout is checked before anything is converted or written.
  const WavPlan plan = wav_plan(request.options, order, request.sample_rate, static_cast<int>(channels));
  (void)extensible_float_wav_header(plan.format, frames, needs_rf64(frames, plan.format.channels));
  const auto filters = target == RenderFormat::Binaural ? head_filters(request, order) : nullptr;
  release_freed_memory();
  layers.make_layers(output);

  double peak = 0.0;
  std::optional<LoudnessMeter> meter;
  if (loudness_target) meter.emplace(plan.loudness_weights, request.sample_rate);
  LoudnessGain loudness;
  if (target == RenderFormat::Binaural) {
    BinauralWavRender wav(output, request.sample_rate, frames, *filters, channels);
    if (meter) wav.measure_with(&*meter);
    const std::size_t block = wav.block_size();
    std::vector<double> sum(channels * block);
    for (std::size_t start = 0; start < frames; start += block) {
      throw_if_cancelled();
      const std::size_t count = std::min(block, frames - start);
      layers.sum(sum, block, start, count);
      wav.add_block(sum.data(), block, count);
    }
    if (meter) {
      loudness = logged_loudness_gain(*meter, *loudness_target);
      wav.finish_scaled(loudness.gain);
      peak = wav.peak();
    } else {
      wav.finish();
      peak = wav.peak() > 0 ? kBinauralPeak : 0.0;
    }
  } else {
    const auto outputs = static_cast<std::size_t>(plan.format.channels);
    ExtensibleFloatWavWriter wav(output, plan.format, frames);
    const std::size_t block = std::max<std::size_t>(1, kAmbixBlockSamples / channels);
    std::vector<double> sum(channels * block);
    Eigen::MatrixXd feeds;
    std::vector<float> interleaved;
    for (std::size_t start = 0; start < frames; start += block) {
      throw_if_cancelled();
      const std::size_t count = std::min(block, frames - start);
      layers.sum(sum, block, start, count);
      interleaved.resize(count * outputs);
      if (target == RenderFormat::Speakers) {
        // Rows of `sum` are channels, `block` apart: a row-major map.
        const Eigen::Map<const Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>> field(
            sum.data(), static_cast<Eigen::Index>(channels), static_cast<Eigen::Index>(block));
        feeds.noalias() = plan.decoder * field.leftCols(static_cast<Eigen::Index>(count));
        for (std::size_t i = 0; i < count; ++i) {
          for (std::size_t c = 0; c < outputs; ++c)
            interleaved[i * outputs + c] =
                static_cast<float>(feeds(static_cast<Eigen::Index>(c), static_cast<Eigen::Index>(i)));
        }
      } else {
        for (std::size_t c = 0; c < channels; ++c) {
          const double* row = sum.data() + c * block;
          const double factor = plan.ambix_factors[c];
          for (std::size_t i = 0; i < count; ++i) interleaved[i * channels + c] = static_cast<float>(row[i] * factor);
        }
      }
      for (const float sample : interleaved) peak = std::max(peak, static_cast<double>(std::abs(sample)));
      if (meter) meter->add(interleaved.data(), count);
      wav.write(interleaved);
    }
    if (meter) {
      loudness = logged_loudness_gain(*meter, *loudness_target);
      if (loudness.gain != 1.0) wav.scale(loudness.gain);
      peak *= loudness.gain;
    }
    wav.commit();
  }
  layers.warn_non_finite();
  if (request.summary != nullptr) {
    *request.summary = {frames, request.sample_rate, plan.format.channels, peak, plan.label, {}, {}};
    if (meter) {
      request.summary->loudness_lufs = loudness.loudness_lufs;
      request.summary->true_peak_dbtp = loudness.true_peak_dbtp;
    }
  }
  logger().info("Rendered {} ({} layers, {} frames at {} Hz)", output, request.layers.size(), frames,
                request.sample_rate);
  return output;
}

}  // namespace

std::string_view render_format_name(RenderFormat format) {
  switch (format) {
    case RenderFormat::Qiro:
      return "qiro";
    case RenderFormat::Ambix:
      return "ambix";
    case RenderFormat::Binaural:
      return "binaural";
    case RenderFormat::Speakers:
      return kSpeakersPrefix;
  }
  return "qiro";
}

std::vector<std::string> render_target_names() {
  std::vector<std::string> names;
  for (RenderFormat format : kRenderFormats) {
    if (format != RenderFormat::Speakers) {
      names.emplace_back(render_format_name(format));
      continue;
    }
    for (const codec::SpeakerLayout& layout : codec::speaker_layouts())
      names.push_back(fmt::format("{}:{}", kSpeakersPrefix, layout.name));
  }
  return names;
}

std::optional<RenderOptions> parse_render_target(std::string_view name) {
  RenderOptions options;
  if (name.starts_with(kSpeakersPrefix) && name.substr(kSpeakersPrefix.size()).starts_with(':')) {
    const std::string_view layout = name.substr(kSpeakersPrefix.size() + 1);
    if (codec::find_speaker_layout(layout) == nullptr) return std::nullopt;
    options.format = RenderFormat::Speakers;
    options.layout = std::string(layout);
    return options;
  }
  for (RenderFormat format : kRenderFormats) {
    if (format != RenderFormat::Speakers && render_format_name(format) == name) {
      options.format = format;
      return options;
    }
  }
  return std::nullopt;
}

std::string render_file_name(const std::string& filename, RenderFormat format) {
  if (format == RenderFormat::Qiro) {
    static const std::string suffix = ".qiro";
    const bool has_suffix = filename.size() >= suffix.size() &&
                            filename.compare(filename.size() - suffix.size(), suffix.size(), suffix) == 0;
    return has_suffix ? filename : filename + suffix;
  }
  return ends_with_ignoring_case(filename, ".wav") ? filename : filename + ".wav";
}

bool uses_binaural_head(const RenderOptions& options) {
  return options.format == RenderFormat::Binaural ||
         (options.loudness_target_lufs && options.format != RenderFormat::Speakers);
}

std::shared_ptr<const codec::HRTFData> load_render_head(const std::string& sofa_path, int sample_rate) {
  if (sofa_path.empty()) return std::make_shared<const codec::HRTFData>(codec::default_hrtf_database(sample_rate));
  return std::make_shared<const codec::HRTFData>(codec::load_hrtf_database(sofa_path, sample_rate));
}

LayeredExportFunction render_layers_function(RenderOptions options, StoredSamplesTest stored,
                                             std::shared_ptr<RenderSummary> summary) {
  if (options.format == RenderFormat::Qiro) throw std::invalid_argument("The .qiro file is written by the export");
  if (options.format == RenderFormat::Ambix && options.loudness_target_lufs) {
    RenderOptions unmeasured = options;
    unmeasured.loudness_target_lufs.reset();
    LayeredExportFunction write = render_layers_function(std::move(unmeasured), stored, summary);
    return binaural_loudness_export(std::move(options), std::move(stored), std::move(summary), std::move(write));
  }
  return [options = std::move(options), stored = std::move(stored), summary = std::move(summary)](
             const StreamedLayers& layers, const std::string& filename, const LayerPositionMap& positions,
             const ValueMap& /*metadata*/, int order, int sample_rate, bool distance_gain) {
    const RenderRequest request{options, stored, layers, positions, order, sample_rate, distance_gain, summary.get()};
    return render(request, render_file_name(filename, options.format));
  };
}

LayeredExportFunction summarised_qiro_export(LayeredExportFunction write_qiro, std::shared_ptr<RenderSummary> summary) {
  return [write_qiro = std::move(write_qiro), summary = std::move(summary)](
             const StreamedLayers& layers, const std::string& filename, const LayerPositionMap& positions,
             const ValueMap& metadata, int order, int sample_rate, bool distance_gain) {
    double peak = 0.0;
    std::size_t frames = 0;
    StreamedLayers measured = layers;
    for (StreamedLayer& layer : measured) {
      frames = std::max(frames, layer.frames);
      const Value* position = positions.get(layer.name);
      if (!layer.make_audio || position == nullptr) continue;  // the writer says what is wrong
      layer.make_audio = [make = layer.make_audio, name = layer.name, position = *position, limit = layer.frames,
                          gain = std::abs(layer.gain), order, distance_gain, &peak]() {
        AudioBufferPtr audio = make();
        if (audio) {
          const codec::MonoSourceEncoder encoder(codec::convert_to_spherical(cartesian_of(name, &position)), order,
                                                 codec::AmbisonicNormalization::SN3D, distance_gain);
          const double mono = mono_peak(*audio, std::min(limit, audio->frames()));
          for (Eigen::Index k = 0; k < encoder.channels(); ++k)
            peak = std::max(peak, std::abs(encoder.encode_sample(k, mono)) * gain);
        }
        return audio;
      };
    }
    std::string written = write_qiro(measured, filename, positions, metadata, order, sample_rate, distance_gain);
    if (summary) *summary = {frames, sample_rate, (order + 1) * (order + 1), peak, "QIRO (.qiro)", {}, {}};
    return written;
  };
}

LayeredExportFunction binaural_loudness_export(RenderOptions options, StoredSamplesTest stored,
                                               std::shared_ptr<RenderSummary> summary, LayeredExportFunction write) {
  if (!options.loudness_target_lufs) return write;
  return [options = std::move(options), stored = std::move(stored), summary = std::move(summary),
          write = std::move(write)](const StreamedLayers& layers, const std::string& filename,
                                    const LayerPositionMap& positions, const ValueMap& metadata, int order,
                                    int sample_rate, bool distance_gain) {
    const RenderRequest request{options, stored, layers, positions, order, sample_rate, distance_gain, nullptr};
    const LoudnessGain loudness = binaural_loudness(request, filename, *options.loudness_target_lufs);
    StreamedLayers scaled = layers;
    for (StreamedLayer& layer : scaled) layer.gain *= loudness.gain;
    std::string written = write(scaled, filename, positions, metadata, order, sample_rate, distance_gain);
    if (summary) {
      summary->loudness_lufs = loudness.loudness_lufs;
      summary->true_peak_dbtp = loudness.true_peak_dbtp;
    }
    return written;
  };
}

}  // namespace qiro
