#pragma once
// Binaural rendering of an ambisonic stream, block by block: each ear is the
// sum over channels of the channel convolved with that channel's filter of
// the head (binauralizer.h, binaural_filters()), as binauralize_ambisonics
// renders a whole signal, with the same numbers to rounding. Memory holds
// the filters' spectra and one block, whatever the stream's length.
//
// Everything is allocated on construction; process() allocates nothing and
// takes no lock (BlockConvolver).

#include <cstddef>

#include "core/qiro/codec/binauralizer.h"
#include "core/qiro/codec/convolution.h"

namespace qiro::codec {

class BinauralStreamRenderer {
 public:
  // Renders streams of `channels` channels with `filters`; channels beyond
  // the filters' are left out (the caller says so). `block_size` 0 chooses
  // the cheapest block for offline rendering.
  BinauralStreamRenderer(const SHFilterBank& filters, std::size_t channels, std::size_t block_size = 0);

  std::size_t block_size() const { return convolver_.block_size(); }
  // The channels that reach the ears.
  std::size_t channels_used() const { return convolver_.inputs(); }

  // `planar` holds the stream's channels one after another, `stride`
  // samples apart, each with block_size() samples of this block; the ears
  // get block_size() samples each.
  void process(const double* planar, std::size_t stride, double* left, double* right) noexcept;

 private:
  static KernelMatrix kernels_of(const SHFilterBank& filters, std::size_t channels);

  BlockConvolver convolver_;
  std::vector<const double*> inputs_;
};

}  // namespace qiro::codec
