#pragma once
// Decodes an ambisonic block to two ears in real time with a head's
// spherical-harmonic filters (the filters `qiro binaural --hrtf` renders
// with), by FFT convolution.
//
// Each call takes a block of at most `block_frames` frames per channel and
// returns the ears' block at once: with a transform of at least block + taps
// - 1 points, one transform per channel holds the whole linear convolution of
// the block, the first `frames` samples are this block's output and the rest
// is carried over into the next. So nothing is added to the latency, and
// blocks shorter than `block_frames` work as well.
//
// A decoder is made (filter spectra, transform plans and every work buffer)
// off the audio thread; decode() then allocates nothing, locks nothing and
// logs nothing. One thread decodes at a time (the audio callback); the
// decoder keeps the carried-over tail between calls.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "core/qiro/codec/binauralizer.h"

namespace qiro {

class BinauralDecoder {
 public:
  // Filters of `order` ((order + 1)^2 channels, both ears), for blocks of up
  // to `block_frames`. Throws std::invalid_argument when the bank has fewer
  // channels than the order needs or no taps.
  BinauralDecoder(const codec::SHFilterBank& filters, int order, std::size_t block_frames);
  ~BinauralDecoder();
  BinauralDecoder(const BinauralDecoder&) = delete;
  BinauralDecoder& operator=(const BinauralDecoder&) = delete;

  int order() const { return order_; }
  int channels() const { return (order_ + 1) * (order_ + 1); }
  std::size_t block_frames() const { return block_frames_; }
  std::size_t taps() const { return taps_; }
  std::size_t transform_size() const { return size_; }

  // Ears of `frames` (at most block_frames()) frames of `channels()` rows
  // (row c at input + c * stride) into left and right. Real-time safe.
  void decode(const float* input, std::size_t stride, std::size_t frames, float* left, float* right) noexcept;
  // Drops the carried-over tail (after a stop, before playing from elsewhere).
  void clear() noexcept;

 private:
  struct Plans;
  // Memory the transforms may run on (aligned as FFTW plans expect).
  struct FftwFree {
    void operator()(float* memory) const noexcept;
  };
  using Floats = std::unique_ptr<float[], FftwFree>;
  static Floats alloc_floats(std::size_t count);

  int order_;
  std::size_t block_frames_;
  std::size_t taps_;
  std::size_t size_;  // transform points
  std::size_t bins_;  // size_ / 2 + 1
  std::unique_ptr<Plans> plans_;
  // Filter spectra, scaled by 1 / size_: [ear][channel] bins_ complex values (re, im).
  Floats spectra_;
  Floats time_;                  // size_ real values
  Floats spectrum_;              // bins_ complex values
  Floats ears_[2];               // bins_ complex values each
  Floats outputs_[2];            // size_ real values each
  std::vector<float> tails_[2];  // size_ each
};

// The head the player renders with, as loaded for a rate and an order.
struct BinauralHead {
  std::shared_ptr<BinauralDecoder> decoder;
  std::string file;  // the SOFA file read; empty for the synthetic head
  int order = 0;     // may be below the order asked for (the synthetic head stops at 3)
  bool synthetic = false;
};

// Where the measured head comes from unless the user chooses one.
inline constexpr const char* kDefaultHeadFile = "/usr/share/libmysofa/default.sofa";

// Loads `sofa_file` (empty: kDefaultHeadFile, or the synthetic head with its
// warning when that file is missing) at `sample_rate`, fits its filters for
// `order` (SN3D) and makes a decoder for blocks of `block_frames`. Throws
// std::invalid_argument (the codec's "Cannot read HRTF file ..." message)
// for a file that cannot be read, or an order it cannot support.
BinauralHead load_binaural_head(const std::string& sofa_file, int order, int sample_rate, std::size_t block_frames);

}  // namespace qiro
