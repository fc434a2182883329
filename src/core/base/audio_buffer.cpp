#include "core/base/audio_buffer.h"

#include <stdexcept>
#include <thread>
#include <utility>

#include <fmt/format.h>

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
      storage_(std::move(storage)),
      published_(storage_.get()) {}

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
  std::lock_guard lock(mutex_);
  return storage_;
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
  std::shared_ptr<const SampleStorage> old;
  {
    std::lock_guard lock(mutex_);
    old = std::exchange(storage_, std::move(storage));
    published_.store(storage_.get());
    // A real-time reader that pinned the old storage finishes its block
    // before the old storage can be dropped here (off the audio thread).
    while (rt_readers_.load() != 0) std::this_thread::yield();
  }
}

void AudioBuffer::scale_in_place(double gain) {
  // Two scalings at once must both apply: the second starts from the first's result.
  std::lock_guard scaling(scaling_mutex_);
  auto current = storage();
  const std::size_t n = current->size();
  std::shared_ptr<const SampleStorage> scaled;
  if (type_ == SampleType::Float64) {
    std::vector<double> v(current->f64(), current->f64() + n);
    for (double& x : v) x *= gain;
    scaled = std::make_shared<const SampleStorage>(std::move(v));
  } else {
    std::vector<float> v(current->f32(), current->f32() + n);
    const float g = static_cast<float>(gain);  // float32 audio scales in float32
    for (float& x : v) x *= g;
    scaled = std::make_shared<const SampleStorage>(std::move(v));
  }
  replace_storage(std::move(scaled));
}

AudioBuffer::RtPin::RtPin(const AudioBuffer& buffer) noexcept
    : buffer_(buffer), storage_(nullptr), offset_(buffer.offset_samples_) {
  buffer_.rt_readers_.fetch_add(1);
  storage_ = buffer_.published_.load();
}

AudioBuffer::RtPin::~RtPin() { buffer_.rt_readers_.fetch_sub(1); }

}  // namespace qiro
