/*
 * Streams an ambisonic render into a float stereo WAV: add_block renders a full block into two
 * double buffers, interleaves and converts its first `count` frames, tracks the peak, feeds the
 * optional meter and writes them. The finish methods rescale the written samples and commit the
 * file.
 */
#include "core/binaural_render.h"

#include <algorithm>
#include <cmath>

#include "core/base/cancellation.h"

namespace qiro {

BinauralWavRender::BinauralWavRender(const std::filesystem::path& target, int sample_rate, std::uint64_t frames,
                                     const codec::SHFilterBank& filters, std::size_t channels)
    : wav_(target, FloatWavFormat{2, sample_rate, kStereoChannelMask}, frames),
      renderer_(filters, channels),
      left_(renderer_.block_size()),
      right_(renderer_.block_size()),
      interleaved_(2 * renderer_.block_size()) {}

void BinauralWavRender::add_block(const double* planar, std::size_t stride, std::size_t count) {
  // Checked before each block, so a cancelled render writes nothing more.
  throw_if_cancelled();
  renderer_.process(planar, stride, left_.data(), right_.data());
  for (std::size_t i = 0; i < count; ++i) {
    interleaved_[2 * i] = static_cast<float>(left_[i]);
    interleaved_[2 * i + 1] = static_cast<float>(right_[i]);
    // The peak is taken from the double samples, before they are converted to float.
    peak_ = std::max({peak_, std::abs(left_[i]), std::abs(right_[i])});
  }
  if (meter_ != nullptr) meter_->add(interleaved_.data(), count);
  wav_.write(std::span<const float>(interleaved_.data(), 2 * count));
}

void BinauralWavRender::finish_scaled(double gain) {
  if (gain != 1.0) wav_.scale(gain);
  // peak_ is scaled too, so it keeps matching the written samples.
  peak_ *= gain;
  wav_.commit();
}

void BinauralWavRender::finish(bool normalize) {
  // A silent render (peak 0) is left unscaled instead of being divided by zero.
  if (normalize && peak_ > 0) wav_.scale(kBinauralPeak / peak_);
  wav_.commit();
}

}  // namespace qiro
