#include "integration/resampling.h"

#include <soxr.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace qiro {

std::size_t resampled_length(std::size_t frames, int from_rate, int to_rate) {
  const auto from = static_cast<unsigned long long>(from_rate);
  const auto to = static_cast<unsigned long long>(to_rate);
  return static_cast<std::size_t>((frames * to + from / 2) / from);
}

namespace {

template <class Sample>
std::vector<Sample> run_soxr(const Sample* input, std::size_t frames, std::size_t channels, int from_rate, int to_rate,
                             soxr_datatype_t type) {
  const std::size_t out_frames = resampled_length(frames, from_rate, to_rate);
  std::vector<Sample> output(out_frames * channels);
  if (frames == 0 || out_frames == 0) return output;
  const soxr_io_spec_t io = soxr_io_spec(type, type);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  std::size_t produced = 0;
  const soxr_error_t error = soxr_oneshot(from_rate, to_rate, static_cast<unsigned>(channels), input, frames, nullptr,
                                          output.data(), out_frames, &produced, &io, &quality, nullptr);
  if (error) throw std::runtime_error(std::string("Resampling failed: ") + error);
  // Frames soxr did not produce (never seen in practice) stay silent.
  return output;
}

}  // namespace

AudioBufferPtr resample_buffer(const AudioBuffer& audio, int from_rate, int to_rate) {
  if (from_rate <= 0 || to_rate <= 0) throw std::invalid_argument("Sample rates must be positive");
  const auto storage = audio.storage();
  const std::size_t offset = audio.storage_offset();
  const std::size_t channels = audio.channels();
  if (audio.sample_type() == SampleType::Float64) {
    auto out = run_soxr(storage->f64() + offset, audio.frames(), channels, from_rate, to_rate, SOXR_FLOAT64_I);
    return AudioBuffer::make(std::move(out), channels, audio.is_one_dimensional());
  }
  auto out = run_soxr(storage->f32() + offset, audio.frames(), channels, from_rate, to_rate, SOXR_FLOAT32_I);
  return AudioBuffer::make(std::move(out), channels, audio.is_one_dimensional());
}

}  // namespace qiro
