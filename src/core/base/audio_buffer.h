#pragma once
// One source's decoded audio, shared by every holder (sample store, source
// registry, preview, engines, export). Samples are frames x channels,
// interleaved (row-major), either 64-bit or 32-bit floats. A buffer may be
// "one-dimensional" (mono from the primary decoder), which is told apart from
// a frames x 1 buffer by several rules even though both have one channel.
//
// The shape never changes. The samples live in an immutable SampleStorage;
// an in-place change (level normalisation) builds new storage and publishes it
// inside the same AudioBuffer (through a RealtimePublisher), so every holder
// sees the new level and no reader ever sees a half-written block:
//  - ordinary readers take `storage()` (a shared_ptr that keeps it alive);
//  - real-time readers take an `RtPin` for one audio block: no lock, no
//    allocation, and the pinned storage is never freed on the audio thread.
//    Any number of pins may be held at once, on any threads.

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/base/realtime.h"

namespace qiro {

enum class SampleType { Float32, Float64 };

class SampleStorage {
 public:
  explicit SampleStorage(std::vector<double> samples) : data_(std::move(samples)) {}
  explicit SampleStorage(std::vector<float> samples) : data_(std::move(samples)) {}
  SampleStorage(const SampleStorage&) = delete;
  SampleStorage& operator=(const SampleStorage&) = delete;

  SampleType type() const {
    return std::holds_alternative<std::vector<double>>(data_) ? SampleType::Float64 : SampleType::Float32;
  }
  std::size_t size() const {
    return std::visit([](const auto& v) { return v.size(); }, data_);
  }
  const double* f64() const { return std::get<std::vector<double>>(data_).data(); }
  const float* f32() const { return std::get<std::vector<float>>(data_).data(); }

 private:
  std::variant<std::vector<double>, std::vector<float>> data_;
};

class AudioBuffer {
  using StoragePublisher = RealtimePublisher<std::shared_ptr<const SampleStorage>>;

 public:
  // Frames x channels interleaved samples. `one_dimensional` requires one channel.
  static std::shared_ptr<AudioBuffer> make(std::vector<double> interleaved, std::size_t channels,
                                           bool one_dimensional = false);
  static std::shared_ptr<AudioBuffer> make(std::vector<float> interleaved, std::size_t channels,
                                           bool one_dimensional = false);
  // A one-dimensional 64-bit buffer (the primary decoder's mono layout).
  static std::shared_ptr<AudioBuffer> make_1d(std::vector<double> samples) { return make(std::move(samples), 1, true); }

  AudioBuffer(const AudioBuffer&) = delete;
  AudioBuffer& operator=(const AudioBuffer&) = delete;
  ~AudioBuffer();

  SampleType sample_type() const { return type_; }
  bool is_one_dimensional() const { return one_dimensional_; }
  std::size_t frames() const { return frames_; }
  std::size_t channels() const { return channels_; }
  std::size_t sample_count() const { return frames_ * channels_; }
  // "(600000, 2)" for frames x channels, "(600000,)" for one-dimensional audio.
  std::string shape_text() const;

  // The storage currently published, kept alive by the returned pointer.
  std::shared_ptr<const SampleStorage> storage() const;
  // First sample of this buffer inside its storage (non-zero for slices).
  std::size_t storage_offset() const { return offset_samples_; }

  // Reads one sample as double (ordinary readers; not for hot loops).
  double sample(std::size_t frame, std::size_t channel) const;
  // Every sample of one channel as doubles.
  std::vector<double> channel_as_double(std::size_t channel) const;
  // Every sample, interleaved, as doubles.
  std::vector<double> to_double() const;

  // A new buffer over frames [begin, end) sharing this buffer's storage.
  // The range is clamped to the buffer's end.
  std::shared_ptr<AudioBuffer> slice(std::size_t begin, std::size_t end) const;

  // Publishes new samples of the same shape and type without waiting for
  // real-time readers: storage still pinned is released at a later
  // replacement or with the buffer, never on the audio thread.
  void replace_storage(std::shared_ptr<const SampleStorage> storage);
  // Multiplies every sample by `gain`, published as new storage. Scalings
  // from several threads all apply, one after the other.
  void scale_in_place(double gain);

  // Real-time read access for one audio block.
  class RtPin {
   public:
    explicit RtPin(const AudioBuffer& buffer) noexcept;
    ~RtPin();
    RtPin(const RtPin&) = delete;
    RtPin& operator=(const RtPin&) = delete;
    // Points at this buffer's first sample (the storage offset applied).
    const double* f64() const noexcept { return storage_->f64() + offset_; }
    const float* f32() const noexcept { return storage_->f32() + offset_; }

   private:
    StoragePublisher::Reader reader_;
    const SampleStorage* storage_;
    std::size_t offset_;
  };

 private:
  AudioBuffer(std::shared_ptr<const SampleStorage> storage, SampleType type, std::size_t frames, std::size_t channels,
              bool one_dimensional, std::size_t offset_samples);

  const SampleType type_;
  const std::size_t frames_;
  const std::size_t channels_;
  const bool one_dimensional_;
  const std::size_t offset_samples_;

  StoragePublisher storage_;
};

using AudioBufferPtr = std::shared_ptr<AudioBuffer>;

}  // namespace qiro
