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

}  // namespace qiro::codec
