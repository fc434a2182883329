#pragma once
// A headphone (binaural) WAV file made block by block from an ambisonic
// stream: each block is rendered with the head's spherical-harmonic filters
// (codec BinauralStreamRenderer) and written at once as 32-bit float
// stereo, so memory holds one block whatever the length. Once every block
// is in, finish() brings the peak of both ears to 0.99, as the whole-signal
// renderer does, by rescaling the written samples in place, and renames the
// file over its target.
//
// The file is WAVE_FORMAT_EXTENSIBLE with the front-left and front-right
// mask (RF64 beyond 4 GiB; core/base/extensible_wav.h). Until finish() the
// samples are in a temporary file beside the target, removed if the render
// stops.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "core/base/extensible_wav.h"
#include "core/loudness.h"
#include "core/qiro/codec/binaural_stream.h"

namespace qiro {

inline constexpr std::uint32_t kStereoChannelMask = 0x3;  // front left, front right
inline constexpr double kBinauralPeak = 0.99;

class BinauralWavRender {
 public:
  // `frames` frames at `sample_rate` from streams of `channels` channels.
  BinauralWavRender(const std::filesystem::path& target, int sample_rate, std::uint64_t frames,
                    const codec::SHFilterBank& filters, std::size_t channels);

  // The frames each add_block() takes (the last block may hold fewer).
  std::size_t block_size() const { return renderer_.block_size(); }
  std::size_t channels_used() const { return renderer_.channels_used(); }

  // `planar`: the stream's channels one after another, `stride` samples
  // apart, each holding block_size() samples, of which the first `count`
  // are this block's frames and the rest silence (zeros).
  void add_block(const double* planar, std::size_t stride, std::size_t count);

  // The largest absolute sample written so far.
  double peak() const { return peak_; }
  // Every block written from now on is also measured by `meter` (which must
  // outlive the render).
  void measure_with(LoudnessMeter* meter) { meter_ = meter; }

  // Scales the peak to 0.99 when `normalize` (and the peak is above 0),
  // then renames the file over its target.
  void finish(bool normalize = true);
  // Scales every sample by `gain` (a loudness gain), then renames the file
  // over its target.
  void finish_scaled(double gain);

 private:
  ExtensibleFloatWavWriter wav_;
  codec::BinauralStreamRenderer renderer_;
  std::vector<double> left_;
  std::vector<double> right_;
  std::vector<float> interleaved_;
  double peak_ = 0.0;
  LoudnessMeter* meter_ = nullptr;
};

}  // namespace qiro
