#pragma once
// Linear convolution for the binaural renderer and the reverberation.
//
// Two methods give the same numbers to rounding:
//  - direct: the textbook nested loop, cheapest for short kernels;
//  - FFT: overlap-add with FFTW real-to-complex transforms. Plans are made
//    with FFTW_ESTIMATE (no timing measurements, so the same plan and the same
//    results on every run), cached per transform size for the life of the
//    process, and created under a mutex because FFTW's planner is not
//    thread-safe; executing a cached plan on other arrays is.
//
// A "window" of a convolution is a stretch of its full result: samples
// [start, start + length) of the full linear convolution, whose length is
// signal + kernel - 1. Samples beyond the full result are zero.

#include <complex>
#include <cstddef>
#include <span>
#include <vector>

namespace qiro::codec {

enum class ConvolutionMethod { Auto, Direct, Fft };

// Kernels up to this many taps are convolved directly by Auto.
inline constexpr std::size_t kDirectConvolutionMaxTaps = 64;

// Full linear convolution (signal + kernel - 1 samples; empty if either is).
std::vector<double> convolve(std::span<const double> signal, std::span<const double> kernel,
                             ConvolutionMethod method = ConvolutionMethod::Auto);

// Samples [start, start + length) of the full convolution.
std::vector<double> convolve_window(std::span<const double> signal, std::span<const double> kernel, std::size_t start,
                                    std::size_t length, ConvolutionMethod method = ConvolutionMethod::Auto);

// A bank of convolutions from several inputs to several outputs:
// output o = sum over inputs c of (input c convolved with kernels[o][c]).
// An empty kernel means no path from that input to that output. Each input
// is transformed once per block and reused for every output, which is what
// makes a many-channel binaural render cheap.
using KernelMatrix = std::vector<std::vector<std::span<const double>>>;

// Window [start, start + length) of every output of the bank.
std::vector<std::vector<double>> convolve_mix_window(const std::vector<std::span<const double>>& inputs,
                                                     const KernelMatrix& kernels, std::size_t start, std::size_t length,
                                                     ConvolutionMethod method = ConvolutionMethod::Auto);

// The spectrum (size / 2 + 1 bins) of `signal` zero-padded to `size`
// samples, and back: real_from_spectrum(real_spectrum(x, n), n) gives x
// followed by zeros. Both use the cached plans above. `size` must be at least
// the signal's length and above 0; the spectrum must have size / 2 + 1 bins.
std::vector<std::complex<double>> real_spectrum(std::span<const double> signal, std::size_t size);
std::vector<double> real_from_spectrum(std::span<const std::complex<double>> spectrum, std::size_t size);

// A bank of convolutions (as convolve_mix_window) run over streams, block
// by block: each call takes `block_size` new samples of every input and
// gives the next `block_size` samples of every output, output sample t
// being sample t of the full convolution (no delay). Overlap-add with FFTW:
// every input block is transformed once and reused for every output.
//
// Everything is allocated, and the kernels transformed, on construction;
// process() allocates nothing, takes no lock and logs nothing, so a
// real-time callback may run it. One instance serves one thread at a time.
class BlockConvolver {
 public:
  // kernels[o][c] is the path from input c to output o (empty: none); rows
  // may be shorter than `inputs`. The kernels are copied. Throws
  // std::invalid_argument for a block size of 0 or a row longer than `inputs`.
  BlockConvolver(std::size_t inputs, const KernelMatrix& kernels, std::size_t block_size);
  ~BlockConvolver();
  BlockConvolver(const BlockConvolver&) = delete;
  BlockConvolver& operator=(const BlockConvolver&) = delete;

  std::size_t inputs() const { return inputs_; }
  std::size_t outputs() const { return outputs_; }
  std::size_t block_size() const { return block_; }

  // inputs[c] and outputs[o] each point at block_size samples; outputs are
  // overwritten. A null input is a block of silence.
  void process(const double* const* inputs, double* const* outputs) noexcept;
  // Forgets the tails of earlier blocks (a new stream starts).
  void reset() noexcept;

  // The block size that makes offline rendering with kernels of
  // `kernel_length` taps cheapest per sample (one transform of
  // 4 x kernel_length, at least 1024, per block).
  static std::size_t efficient_block_size(std::size_t kernel_length);

 private:
  struct Buffers;

  std::size_t inputs_;
  std::size_t outputs_;
  std::size_t block_;
  std::size_t fft_size_ = 0;
  std::size_t bins_ = 0;
  std::size_t tail_ = 0;
  Buffers* buffers_;
};

}  // namespace qiro::codec
