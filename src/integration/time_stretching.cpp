/*
 * Stretches every channel of a buffer to an exact frame count while keeping its pitch. The
 * interleaved samples are split into per-channel float arrays, and an OfflineStretch drives Rubber
 * Band's offline mode: a study pass over the whole input, then a process pass, with output drained
 * as it appears. The result is interleaved back at exactly the target length, in the input's
 * sample type.
 */
#include "integration/time_stretching.h"

#include <rubberband/RubberBandStretcher.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace qiro {

namespace {

// The block size used for both passes; setMaxProcessSize is given the same figure so that no block
// exceeds what the stretcher was set up for.
constexpr std::size_t kBlockFrames = 4096;

using Planar = std::vector<std::vector<float>>;

Planar to_planar(const AudioBuffer& audio) {
  const std::size_t channels = audio.channels();
  Planar planar(channels, std::vector<float>(audio.frames()));
  const auto storage = audio.storage();
  const std::size_t offset = audio.storage_offset();
  for (std::size_t f = 0; f < audio.frames(); ++f) {
    for (std::size_t c = 0; c < channels; ++c) {
      // Interleaved index: with 2 channels and offset 0, frame 3 of channel 1 is sample 7.
      const std::size_t i = offset + f * channels + c;
      planar[c][f] =
          audio.sample_type() == SampleType::Float64 ? static_cast<float>(storage->f64()[i]) : storage->f32()[i];
    }
  }
  return planar;
}

template <class Sample>
std::vector<Sample> interleave(const Planar& planar, std::size_t frames) {
  const std::size_t channels = planar.size();
  std::vector<Sample> out(frames * channels, Sample{0});
  for (std::size_t c = 0; c < channels; ++c) {
    // Copies at most `frames` samples per channel: a longer stretch is cut, and a shorter one
    // leaves the zero fill as trailing silence.
    const std::size_t available = std::min(frames, planar[c].size());
    for (std::size_t f = 0; f < available; ++f) out[f * channels + c] = static_cast<Sample>(planar[c][f]);
  }
  return out;
}

class OfflineStretch {
 public:
  // `ratio` is the time ratio; the pitch scale stays at 1.0.
  OfflineStretch(int sample_rate, std::size_t channels, double ratio)
      : stretcher_(
            static_cast<std::size_t>(sample_rate), channels,
            RubberBand::RubberBandStretcher::OptionProcessOffline | RubberBand::RubberBandStretcher::OptionEngineFiner,
            ratio, 1.0),
        output_(channels) {
    stretcher_.setMaxProcessSize(kBlockFrames);
  }

  Planar run(const Planar& input) {
    // The frame count comes from the first channel; to_planar gives every channel the same length.
    const std::size_t frames = input.front().size();
    // Offline mode is told the length before studying, then studies the whole input before any
    // processing.
    stretcher_.setExpectedInputDuration(frames);
    feed(input, frames, /*study=*/true);
    feed(input, frames, /*study=*/false);
    collect();
    // Moves output_ out, so one OfflineStretch serves a single run.
    return std::move(output_);
  }

 private:
  void feed(const Planar& input, std::size_t frames, bool study) {
    std::vector<const float*> pointers(input.size());
    for (std::size_t start = 0; start < frames; start += kBlockFrames) {
      const std::size_t count = std::min(kBlockFrames, frames - start);
      for (std::size_t c = 0; c < input.size(); ++c) pointers[c] = input[c].data() + start;
      // Marks the last block: 10000 frames go in as 4096, 4096 and 1808, with only the last
      // flagged final.
      const bool final = start + count >= frames;
      if (study) {
        stretcher_.study(pointers.data(), count, final);
      } else {
        stretcher_.process(pointers.data(), count, final);
        // Draining after each process call keeps the stretcher's output buffer from growing; the
        // final collect in run picks up what the last block leaves.
        collect();
      }
    }
  }

  void collect() {
    int available;
    while ((available = stretcher_.available()) > 0) {
      std::vector<float*> pointers(output_.size());
      for (std::size_t c = 0; c < output_.size(); ++c) {
        output_[c].resize(output_[c].size() + static_cast<std::size_t>(available));
        pointers[c] = output_[c].data() + output_[c].size() - static_cast<std::size_t>(available);
      }
      const std::size_t got = stretcher_.retrieve(pointers.data(), static_cast<std::size_t>(available));
      for (auto& channel : output_) channel.resize(channel.size() - (static_cast<std::size_t>(available) - got));
    }
  }

  RubberBand::RubberBandStretcher stretcher_;
  Planar output_;
};

}  // namespace

AudioBufferPtr stretch_buffer(const AudioBuffer& audio, int sample_rate, std::size_t target_frames) {
  if (audio.frames() == 0 || target_frames == 0) throw std::invalid_argument("Cannot stretch empty audio");
  if (sample_rate <= 0) throw std::invalid_argument("Sample rate must be positive");
  // E.g. 48000 frames stretched to 72000 gives a ratio of 1.5.
  const double ratio = static_cast<double>(target_frames) / static_cast<double>(audio.frames());
  OfflineStretch stretch(sample_rate, audio.channels(), ratio);
  const Planar stretched = stretch.run(to_planar(audio));
  if (audio.sample_type() == SampleType::Float64) {
    return AudioBuffer::make(interleave<double>(stretched, target_frames), audio.channels(),
                             audio.is_one_dimensional());
  }
  return AudioBuffer::make(interleave<float>(stretched, target_frames), audio.channels(), audio.is_one_dimensional());
}

}  // namespace qiro
