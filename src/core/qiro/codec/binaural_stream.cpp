/*
 * Streams binaural audio through one BlockConvolver that has one input per used channel and two
 * outputs. kernels_of hands the convolver each ear's filter rows as spans. process() points those
 * inputs into the planar block and passes the two ear buffers.
 */
#include "core/qiro/codec/binaural_stream.h"

#include <algorithm>

namespace qiro::codec {

KernelMatrix BinauralStreamRenderer::kernels_of(const SHFilterBank& filters, std::size_t channels) {
  // The same cap that the constructor uses for the input count, so the kernel matrix never has
  // more columns than inputs. The spans are read only while BlockConvolver's constructor
  // transforms them into spectra.
  const std::size_t used = std::min(channels, static_cast<std::size_t>(filters[0].rows()));
  KernelMatrix kernels(2);
  for (int ear = 0; ear < 2; ++ear) {
    const SHFilterMatrix& bank = filters[static_cast<std::size_t>(ear)];
    for (std::size_t c = 0; c < used; ++c)
      kernels[static_cast<std::size_t>(ear)].emplace_back(bank.row(static_cast<Eigen::Index>(c)).data(),
                                                          static_cast<std::size_t>(bank.cols()));
  }
  return kernels;
}

// convolver_ is declared before inputs_, so convolver_.inputs() is already valid when inputs_ is
// sized.
BinauralStreamRenderer::BinauralStreamRenderer(const SHFilterBank& filters, std::size_t channels,
                                               std::size_t block_size)
    : convolver_(std::min(channels, static_cast<std::size_t>(filters[0].rows())), kernels_of(filters, channels),
                 block_size > 0 ? block_size
                                : BlockConvolver::efficient_block_size(static_cast<std::size_t>(filters[0].cols()))),
      inputs_(convolver_.inputs(), nullptr) {}

void BinauralStreamRenderer::process(const double* planar, std::size_t stride, double* left, double* right) noexcept {
  // inputs_ already has its final size, so this allocates nothing; channel c starts c * stride
  // samples into planar.
  for (std::size_t c = 0; c < inputs_.size(); ++c) inputs_[c] = planar + c * stride;
  double* ears[2] = {left, right};
  convolver_.process(inputs_.data(), ears);
}

}  // namespace qiro::codec
