#include "integration/resampling.h"

#include <soxr.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/base/large_buffers.h"

namespace qiro {

std::size_t resampled_length(std::size_t frames, int from_rate, int to_rate) {
  const auto from = static_cast<unsigned long long>(from_rate);
  const auto to = static_cast<unsigned long long>(to_rate);
  return static_cast<std::size_t>((frames * to + from / 2) / from);
}

namespace {

// Inputs at least this long are fed to the resampler in blocks of this size.
// A one-shot call keeps float copies of the whole input and output inside
// the resampler (about 22 MB for a minute of mono audio); blocks keep that
// small and give the very same samples at these lengths. Shorter inputs keep
// the one-shot call, whose output for a handful of frames differs (its last
// frames stay silent) and must stay as it is.
constexpr std::size_t kBlockFrames = std::size_t{1} << 16;

using Resampler = std::unique_ptr<soxr, decltype(&soxr_delete)>;

void check(soxr_error_t error) {
  if (error) throw std::runtime_error(std::string("Resampling failed: ") + error);
}

template <class Sample>
void run_soxr_in_blocks(const Sample* input, std::size_t frames, std::size_t channels, int from_rate, int to_rate,
                        const soxr_io_spec_t& io, const soxr_quality_spec_t& quality, std::vector<Sample>& output) {
  soxr_error_t error = nullptr;
  const Resampler resampler(
      soxr_create(from_rate, to_rate, static_cast<unsigned>(channels), &error, &io, &quality, nullptr), &soxr_delete);
  check(error);
  const std::size_t out_frames = output.size() / channels;
  std::size_t fed = 0;
  std::size_t produced = 0;
  while (produced < out_frames) {
    const std::size_t block = std::min(kBlockFrames, frames - fed);
    const bool final_block = fed + block == frames;
    // The final block is passed without a "used" count, which tells the
    // resampler the input ends there; later calls without input flush it.
    const Sample* in = final_block && block == 0 ? nullptr : input + fed * channels;
    std::size_t used = 0;
    std::size_t made = 0;
    check(soxr_process(resampler.get(), in, block, final_block ? nullptr : &used, output.data() + produced * channels,
                       out_frames - produced, &made));
    fed += final_block ? block : used;
    produced += made;
    // Done once a call after the end of the input makes nothing; a call that
    // neither takes input nor makes output would otherwise repeat forever.
    if (made == 0 && (final_block || used == 0)) break;
  }
  // Frames the resampler did not produce (never seen in practice) stay silent.
}

template <class Sample>
std::vector<Sample> run_soxr(const Sample* input, std::size_t frames, std::size_t channels, int from_rate, int to_rate,
                             soxr_datatype_t type) {
  const std::size_t out_frames = resampled_length(frames, from_rate, to_rate);
  std::vector<Sample> output;
  resize_large(output, out_frames * channels);
  if (frames == 0 || out_frames == 0) return output;
  const soxr_io_spec_t io = soxr_io_spec(type, type);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  if (frames >= kBlockFrames) {
    run_soxr_in_blocks(input, frames, channels, from_rate, to_rate, io, quality, output);
    return output;
  }
  std::size_t produced = 0;
  check(soxr_oneshot(from_rate, to_rate, static_cast<unsigned>(channels), input, frames, nullptr, output.data(),
                     out_frames, &produced, &io, &quality, nullptr));
  // Frames soxr did not produce stay silent.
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
