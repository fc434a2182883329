#include "core/base/audio_buffer.h"

#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "core/base/large_buffers.h"

namespace qiro {

namespace {
template <class T>
std::shared_ptr<AudioBuffer> make_buffer(std::vector<T> interleaved, std::size_t channels, bool one_dimensional,
                                         auto&& construct) {
  if (channels == 0) throw std::invalid_argument("AudioBuffer needs at least one channel");
  if (one_dimensional && channels != 1) throw std::invalid_argument("one-dimensional audio has one channel");
  if (interleaved.size() % channels != 0) throw std::invalid_argument("sample count is not a multiple of channels");
  const std::size_t frames = interleaved.size() / channels;
  auto storage = std::make_shared<const SampleStorage>(std::move(interleaved));
  return construct(std::move(storage), frames);
}
}  // namespace

AudioBuffer::AudioBuffer(std::shared_ptr<const SampleStorage> storage, SampleType type, std::size_t frames,
                         std::size_t channels, bool one_dimensional, std::size_t offset_samples)
    : type_(type),
      frames_(frames),
      channels_(channels),
      one_dimensional_(one_dimensional),
      offset_samples_(offset_samples),
      storage_(std::move(storage)) {}

AudioBuffer::~AudioBuffer() = default;

std::shared_ptr<AudioBuffer> AudioBuffer::make(std::vector<double> interleaved, std::size_t channels,
                                               bool one_dimensional) {
  return make_buffer(std::move(interleaved), channels, one_dimensional, [&](auto storage, std::size_t frames) {
    return std::shared_ptr<AudioBuffer>(
        new AudioBuffer(std::move(storage), SampleType::Float64, frames, channels, one_dimensional, 0));
  });
}

std::shared_ptr<AudioBuffer> AudioBuffer::make(std::vector<float> interleaved, std::size_t channels,
                                               bool one_dimensional) {
  return make_buffer(std::move(interleaved), channels, one_dimensional, [&](auto storage, std::size_t frames) {
    return std::shared_ptr<AudioBuffer>(
        new AudioBuffer(std::move(storage), SampleType::Float32, frames, channels, one_dimensional, 0));
  });
}

std::string AudioBuffer::shape_text() const {
  if (one_dimensional_) return fmt::format("({},)", frames_);
  return fmt::format("({}, {})", frames_, channels_);
}

std::shared_ptr<const SampleStorage> AudioBuffer::storage() const {
  const StoragePublisher::Reader reader(storage_);
  return *reader;
}

double AudioBuffer::sample(std::size_t frame, std::size_t channel) const {
  if (frame >= frames_ || channel >= channels_) throw std::out_of_range("AudioBuffer::sample out of range");
  auto s = storage();
  const std::size_t i = offset_samples_ + frame * channels_ + channel;
  return type_ == SampleType::Float64 ? s->f64()[i] : static_cast<double>(s->f32()[i]);
}

std::vector<double> AudioBuffer::channel_as_double(std::size_t channel) const {
  if (channel >= channels_) throw std::out_of_range("AudioBuffer::channel_as_double out of range");
  auto s = storage();
  std::vector<double> out(frames_);
  if (type_ == SampleType::Float64) {
    const double* p = s->f64() + offset_samples_ + channel;
    for (std::size_t f = 0; f < frames_; ++f) out[f] = p[f * channels_];
  } else {
    const float* p = s->f32() + offset_samples_ + channel;
    for (std::size_t f = 0; f < frames_; ++f) out[f] = p[f * channels_];
  }
  return out;
}

std::vector<double> AudioBuffer::to_double() const {
  auto s = storage();
  const std::size_t n = sample_count();
  if (type_ == SampleType::Float64) {
    const double* p = s->f64() + offset_samples_;
    return std::vector<double>(p, p + n);
  }
  const float* p = s->f32() + offset_samples_;
  return std::vector<double>(p, p + n);
}

std::shared_ptr<AudioBuffer> AudioBuffer::slice(std::size_t begin, std::size_t end) const {
  end = std::min(end, frames_);
  begin = std::min(begin, end);
  return std::shared_ptr<AudioBuffer>(
      new AudioBuffer(storage(), type_, end - begin, channels_, one_dimensional_, offset_samples_ + begin * channels_));
}

void AudioBuffer::replace_storage(std::shared_ptr<const SampleStorage> storage) {
  if (!storage || storage->type() != type_ || storage->size() < offset_samples_ + sample_count()) {
    throw std::invalid_argument("replacement storage does not match the buffer's shape and type");
  }
  storage_.publish(std::move(storage));
}

namespace {
template <class Sample>
std::shared_ptr<const SampleStorage> scaled_copy(const Sample* samples, std::size_t count, Sample gain) {
  std::vector<Sample> scaled;
  reserve_large(scaled, count);
  scaled.assign(samples, samples + count);
  for (Sample& x : scaled) x *= gain;
  return std::make_shared<const SampleStorage>(std::move(scaled));
}
}  // namespace

void AudioBuffer::scale_in_place(double gain) {
  // Built under the publishing lock: a second scaling starts from the first's result.
  storage_.update([&](std::shared_ptr<const SampleStorage>& storage) {
    const std::size_t n = storage->size();
    if (type_ == SampleType::Float64) {
      storage = scaled_copy(storage->f64(), n, gain);
    } else {
      storage = scaled_copy(storage->f32(), n, static_cast<float>(gain));  // float32 audio scales in float32
    }
  });
}

AudioBuffer::RtPin::RtPin(const AudioBuffer& buffer) noexcept
    : reader_(buffer.storage_), storage_(reader_->get()), offset_(buffer.offset_samples_) {}

AudioBuffer::RtPin::~RtPin() = default;

}  // namespace qiro
