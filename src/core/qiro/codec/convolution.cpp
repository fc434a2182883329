/*
 * Convolves banks of signals: output o is the sum over inputs c of input c convolved with kernel
 * [o][c]. convolve_mix_window measures the bank, then returns the window [start, start + length)
 * of each full output, either by direct summation or by FFT overlap-add. convolve_window and
 * convolve wrap it for a single signal. BlockConvolver does the same work one fixed block at a
 * time for streams, and keeps each output's pending tail between calls. Every transform uses plans
 * from the process-wide, mutex-guarded cache in plans_for_size, run on fftw_alloc buffers through
 * the new-array execute functions.
 */
#include "core/qiro/codec/convolution.h"

#include <fftw3.h>

#include <algorithm>
#include <complex>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace qiro::codec {
namespace {

// Memory from fftw_alloc_* must be released with fftw_free, so the buffers below use this deleter.
struct FftwFree {
  void operator()(void* p) const { fftw_free(p); }
};
using RealBuffer = std::unique_ptr<double[], FftwFree>;
using ComplexBuffer = std::unique_ptr<fftw_complex[], FftwFree>;

// fftw_alloc_real reports failure with null; throwing std::bad_alloc here lets every caller rely
// on a non-null buffer.
RealBuffer alloc_real(std::size_t n) {
  auto* p = fftw_alloc_real(n);
  if (p == nullptr) throw std::bad_alloc();
  return RealBuffer(p);
}

ComplexBuffer alloc_complex(std::size_t n) {
  auto* p = fftw_alloc_complex(n);
  if (p == nullptr) throw std::bad_alloc();
  return ComplexBuffer(p);
}

// Forward and inverse real transforms of one size. Buffers passed to them
// come from fftw_alloc_*, so they share the alignment the plans were made for.
struct FftPlans {
  fftw_plan forward = nullptr;
  fftw_plan inverse = nullptr;
};

// Plans live for the life of the process; the planner runs under the mutex.
const FftPlans& plans_for_size(std::size_t size) {
  static std::mutex planner_mutex;
  // Allocated with new and never deleted, so the map and its plans are never destroyed at exit.
  static auto* cache = new std::map<std::size_t, FftPlans>();
  // The lock covers both the lookup and the planning, because the FFTW planner must not run in two
  // threads at once.
  std::lock_guard lock(planner_mutex);
  if (auto it = cache->find(size); it != cache->end()) return it->second;
  // These buffers exist only to make the plans and are freed on return; each execution later
  // passes its own arrays.
  auto time = alloc_real(size);
  auto freq = alloc_complex(size / 2 + 1);
  const int n = static_cast<int>(size);
  FftPlans plans;
  plans.forward = fftw_plan_dft_r2c_1d(n, time.get(), freq.get(), FFTW_ESTIMATE);
  plans.inverse = fftw_plan_dft_c2r_1d(n, freq.get(), time.get(), FFTW_ESTIMATE);
  if (plans.forward == nullptr || plans.inverse == nullptr) throw std::runtime_error("FFTW could not plan a transform");
  return cache->emplace(size, plans).first->second;
}

// Gives the smallest power of two that is not below n; 0 and 1 both give 1, and 1000 gives 1024.
std::size_t next_power_of_two(std::size_t n) {
  std::size_t p = 1;
  while (p < n) p <<= 1;
  return p;
}

struct BankShape {
  std::size_t max_input = 0;
  std::size_t max_kernel = 0;
};

// Records the largest input and kernel lengths in the bank. Kernel c of a row pairs with input c,
// so a row longer than inputs throws.
BankShape shape_of(const std::vector<std::span<const double>>& inputs, const KernelMatrix& kernels) {
  BankShape shape;
  for (const auto& input : inputs) shape.max_input = std::max(shape.max_input, input.size());
  for (const auto& row : kernels) {
    if (row.size() > inputs.size()) throw std::invalid_argument("Kernel matrix has more columns than inputs");
    for (const auto& kernel : row) shape.max_kernel = std::max(shape.max_kernel, kernel.size());
  }
  return shape;
}

// out[t] += samples [start + t] of (signal * kernel), t < out.size().
void accumulate_direct(std::span<const double> signal, std::span<const double> kernel, std::size_t start,
                       std::span<double> out) {
  if (signal.empty() || kernel.empty()) return;
  const std::size_t n = signal.size();
  const std::size_t k = kernel.size();
  for (std::size_t t = 0; t < out.size(); ++t) {
    const std::size_t idx = start + t;
    // A full convolution has n + k - 1 samples, indices 0 to n + k - 2; window slots past that
    // stay unchanged.
    if (idx > n + k - 2) break;
    // Only taps j with 0 <= idx - j <= n - 1 and j <= k - 1 contribute. For example, with n = 3, k
    // = 2 and idx = 3, k_lo = k_hi = 1, so the sum is kernel[1] * signal[2].
    const std::size_t k_lo = idx >= n ? idx - (n - 1) : 0;
    const std::size_t k_hi = std::min(k - 1, idx);
    double sum = 0.0;
    for (std::size_t j = k_lo; j <= k_hi; ++j) sum += kernel[j] * signal[idx - j];
    out[t] += sum;
  }
}

// Each output accumulates only the inputs its row has kernels for; a row shorter than inputs
// leaves the later inputs out.
std::vector<std::vector<double>> mix_direct(const std::vector<std::span<const double>>& inputs,
                                            const KernelMatrix& kernels, std::size_t start, std::size_t length) {
  std::vector<std::vector<double>> outputs(kernels.size(), std::vector<double>(length, 0.0));
  for (std::size_t o = 0; o < kernels.size(); ++o)
    for (std::size_t c = 0; c < kernels[o].size(); ++c) accumulate_direct(inputs[c], kernels[o][c], start, outputs[o]);
  return outputs;
}

// Overlap-add: inputs are cut into blocks of `block` samples; each block is
// transformed once, multiplied by every kernel spectrum of its column, summed
// per output in the frequency domain, and transformed back once per output.
class OverlapAdd {
 public:
  OverlapAdd(const std::vector<std::span<const double>>& inputs, const KernelMatrix& kernels, const BankShape& shape,
             std::size_t start, std::size_t length)
      : inputs_(inputs), kernels_(kernels), max_kernel_(shape.max_kernel), start_(start), length_(length) {
    // Only inputs that reach the window matter: sample i lands on [i, i + K - 1].
    first_input_ = start > max_kernel_ - 1 ? start - (max_kernel_ - 1) : 0;
    // Input samples at or after start + length land only after the window, so they are never read.
    end_input_ = std::min(shape.max_input, start + length);
    const std::size_t span = end_input_ > first_input_ ? end_input_ - first_input_ : 0;
    // The FFT is at least four kernels long or 1024, but no longer than the relevant span needs.
    // With 256 taps and a span of 10000, this gives min(1024, 16384) = 1024 and block_ 769; a span
    // of 100 gives min(1024, 512) = 512.
    fft_size_ = std::min(next_power_of_two(std::max<std::size_t>(4 * max_kernel_, 1024)),
                         next_power_of_two(span + max_kernel_ - 1));
    // One block plus the kernel length minus one fills the FFT exactly, so circular wrap-around
    // never folds a block's tail onto its start.
    block_ = fft_size_ - max_kernel_ + 1;
    bins_ = fft_size_ / 2 + 1;
    // Spectra packed in one allocation start on 64-byte boundaries: FFTW's
    // new-array execute needs the alignment the plans were made with.
    spectrum_stride_ = (bins_ + 3) / 4 * 4;
  }

  // Transforms every kernel once. It then walks the input blocks from first_input_, transforms
  // each input's block once and builds every output from those spectra.
  std::vector<std::vector<double>> run() {
    std::vector<std::vector<double>> outputs(kernels_.size(), std::vector<double>(length_, 0.0));
    // When no input sample reaches the window, the outputs are all zero and no plan is made.
    if (end_input_ <= first_input_) return outputs;
    const FftPlans& plans = plans_for_size(fft_size_);
    transform_kernels(plans);
    time_ = alloc_real(fft_size_);
    input_spectra_ = alloc_complex(spectrum_stride_ * inputs_.size());
    output_spectrum_ = alloc_complex(bins_);
    for (std::size_t b0 = first_input_; b0 < end_input_; b0 += block_) {
      const auto active = transform_inputs(plans, b0);
      for (std::size_t o = 0; o < kernels_.size(); ++o) add_output_block(plans, o, b0, active, outputs[o]);
    }
    return outputs;
  }

 private:
  // Kernel spectra are laid out output-major, with one slot for every (output, input) pair even
  // when a row is shorter than inputs_.
  std::size_t spectrum_index(std::size_t o, std::size_t c) const { return o * inputs_.size() + c; }
  fftw_complex* kernel_spectrum(std::size_t o, std::size_t c) const {
    return kernel_spectra_.get() + spectrum_index(o, c) * spectrum_stride_;
  }

  // Each kernel is zero-padded to fft_size_ before its transform. Empty or missing kernels stay
  // flagged off in has_kernel_, so their unwritten slots are never read.
  void transform_kernels(const FftPlans& plans) {
    kernel_spectra_ = alloc_complex(spectrum_stride_ * kernels_.size() * inputs_.size());
    has_kernel_.assign(kernels_.size() * inputs_.size(), false);
    auto time = alloc_real(fft_size_);
    for (std::size_t o = 0; o < kernels_.size(); ++o) {
      for (std::size_t c = 0; c < kernels_[o].size(); ++c) {
        const auto& kernel = kernels_[o][c];
        if (kernel.empty()) continue;
        std::fill(time.get(), time.get() + fft_size_, 0.0);
        std::copy(kernel.begin(), kernel.end(), time.get());
        fftw_execute_dft_r2c(plans.forward, time.get(), kernel_spectrum(o, c));
        has_kernel_[spectrum_index(o, c)] = true;
      }
    }
  }

  // Transforms each input's block starting at b0; returns which inputs have samples there.
  std::vector<bool> transform_inputs(const FftPlans& plans, std::size_t b0) {
    std::vector<bool> active(inputs_.size(), false);
    for (std::size_t c = 0; c < inputs_.size(); ++c) {
      const auto& input = inputs_[c];
      if (b0 >= input.size()) continue;
      // Copying stops at the block's end, the input's end or end_input_, whichever comes first;
      // the rest of the frame stays zero as padding.
      const std::size_t count = std::min({block_, input.size() - b0, end_input_ - b0});
      std::fill(time_.get(), time_.get() + fft_size_, 0.0);
      std::copy_n(input.begin() + static_cast<std::ptrdiff_t>(b0), count, time_.get());
      fftw_execute_dft_r2c(plans.forward, time_.get(), input_spectra_.get() + c * spectrum_stride_);
      active[c] = true;
    }
    return active;
  }

  // Sums the products of active input spectra and output o's kernel spectra in the frequency
  // domain. It then inverse-transforms once and adds the part that falls inside the window.
  void add_output_block(const FftPlans& plans, std::size_t o, std::size_t b0, const std::vector<bool>& active,
                        std::vector<double>& out) {
    auto* sum = reinterpret_cast<std::complex<double>*>(output_spectrum_.get());
    std::fill(sum, sum + bins_, std::complex<double>(0.0, 0.0));
    bool any = false;
    for (std::size_t c = 0; c < kernels_[o].size(); ++c) {
      if (!active[c] || !has_kernel_[spectrum_index(o, c)]) continue;
      const auto* x = reinterpret_cast<const std::complex<double>*>(input_spectra_.get() + c * spectrum_stride_);
      const auto* h = reinterpret_cast<const std::complex<double>*>(kernel_spectrum(o, c));
      for (std::size_t k = 0; k < bins_; ++k) sum[k] += x[k] * h[k];
      any = true;
    }
    // With no contributing pair this block adds nothing to output o, so the inverse transform is
    // skipped.
    if (!any) return;
    fftw_execute_dft_c2r(plans.inverse, output_spectrum_.get(), time_.get());
    // FFTW's inverse transform is unnormalised and returns fft_size_ times the signal, so the
    // result is divided by the size.
    const double scale = 1.0 / static_cast<double>(fft_size_);
    // Block sample j is full-convolution index b0 + j.
    const std::size_t lo = std::max(b0, start_);
    // The whole frame, including the overhang past block_, is added clipped to the window;
    // neighbouring blocks' overhangs sum here, which is the overlap-add.
    const std::size_t hi = std::min(b0 + fft_size_, start_ + length_);
    for (std::size_t idx = lo; idx < hi; ++idx) out[idx - start_] += time_[idx - b0] * scale;
  }

  // These are references to the caller's bank, so an OverlapAdd must not outlive the arguments it
  // was built from.
  const std::vector<std::span<const double>>& inputs_;
  const KernelMatrix& kernels_;
  std::size_t max_kernel_;
  std::size_t start_;
  std::size_t length_;
  std::size_t first_input_ = 0;
  std::size_t end_input_ = 0;
  std::size_t fft_size_ = 0;
  std::size_t block_ = 0;
  std::size_t bins_ = 0;
  std::size_t spectrum_stride_ = 0;
  ComplexBuffer kernel_spectra_;
  std::vector<bool> has_kernel_;
  RealBuffer time_;
  ComplexBuffer input_spectra_;
  ComplexBuffer output_spectrum_;
};

// Auto chooses direct summation when either the longest input or the longest kernel has at most
// kDirectConvolutionMaxTaps samples.
bool direct_is_cheaper(const BankShape& shape) {
  return std::min(shape.max_input, shape.max_kernel) <= kDirectConvolutionMaxTaps;
}

}  // namespace

// Returns one vector of `length` samples per kernel row, or forces a method when one is given.
std::vector<std::vector<double>> convolve_mix_window(const std::vector<std::span<const double>>& inputs,
                                                     const KernelMatrix& kernels, std::size_t start, std::size_t length,
                                                     ConvolutionMethod method) {
  const BankShape shape = shape_of(inputs, kernels);
  // An empty bank or a zero length yields zero-filled outputs without any planning.
  if (shape.max_input == 0 || shape.max_kernel == 0 || length == 0)
    return std::vector<std::vector<double>>(kernels.size(), std::vector<double>(length, 0.0));
  if (method == ConvolutionMethod::Direct || (method == ConvolutionMethod::Auto && direct_is_cheaper(shape)))
    return mix_direct(inputs, kernels, start, length);
  return OverlapAdd(inputs, kernels, shape, start, length).run();
}

std::vector<double> convolve_window(std::span<const double> signal, std::span<const double> kernel, std::size_t start,
                                    std::size_t length, ConvolutionMethod method) {
  // Wraps the signal and kernel as a 1 x 1 bank; front() is its single output.
  const std::vector<std::span<const double>> inputs{signal};
  const KernelMatrix kernels{{kernel}};
  return std::move(convolve_mix_window(inputs, kernels, start, length, method).front());
}

std::vector<double> convolve(std::span<const double> signal, std::span<const double> kernel, ConvolutionMethod method) {
  if (signal.empty() || kernel.empty()) return {};
  // The full convolution has n + k - 1 samples; for example, 100 samples with 256 taps gives 355.
  return convolve_window(signal, kernel, 0, signal.size() + kernel.size() - 1, method);
}

// Holds all of a BlockConvolver's working memory, allocated in its constructor, so process()
// allocates nothing.
struct BlockConvolver::Buffers {
  const FftPlans* plans = nullptr;
  std::size_t stride = 0;        // complex values per spectrum, a multiple of 4 (64-byte starts)
  ComplexBuffer kernel_spectra;  // outputs x inputs spectra
  std::vector<char> has_kernel;  // outputs x inputs
  ComplexBuffer input_spectra;   // inputs spectra
  std::vector<char> active;      // inputs with samples in the current block
  ComplexBuffer sum;             // one output's spectrum
  RealBuffer time;               // fft_size samples
  std::vector<double> tails;     // outputs x tail samples still to come
};

// Transforms every kernel once. fft_size_ is the power of two that holds one block plus the
// longest kernel minus one, and tail_ is what spills past a block. For example, block 769 with 256
// taps gives fft_size_ 1024 and tail_ 255.
BlockConvolver::BlockConvolver(std::size_t inputs, const KernelMatrix& kernels, std::size_t block_size)
    : inputs_(inputs), outputs_(kernels.size()), block_(block_size), buffers_(nullptr) {
  if (block_size == 0) throw std::invalid_argument("Block size must be at least 1");
  // Starting at 1 keeps fft_size_ at least the block size even when every kernel is empty.
  std::size_t max_kernel = 1;
  for (const auto& row : kernels) {
    if (row.size() > inputs) throw std::invalid_argument("Kernel matrix has more columns than inputs");
    for (const auto& kernel : row) max_kernel = std::max(max_kernel, kernel.size());
  }
  fft_size_ = next_power_of_two(block_ + max_kernel - 1);
  bins_ = fft_size_ / 2 + 1;
  tail_ = fft_size_ - block_;
  auto buffers = std::make_unique<Buffers>();
  buffers->plans = &plans_for_size(fft_size_);
  buffers->stride = (bins_ + 3) / 4 * 4;
  // The max with 1 keeps the allocation non-empty when there are no inputs or no outputs.
  buffers->kernel_spectra = alloc_complex(std::max<std::size_t>(1, buffers->stride * outputs_ * inputs_));
  buffers->has_kernel.assign(outputs_ * inputs_, 0);
  buffers->input_spectra = alloc_complex(std::max<std::size_t>(1, buffers->stride * inputs_));
  buffers->active.assign(inputs_, 0);
  buffers->sum = alloc_complex(bins_);
  buffers->time = alloc_real(fft_size_);
  buffers->tails.assign(outputs_ * tail_, 0.0);
  for (std::size_t o = 0; o < outputs_; ++o) {
    for (std::size_t c = 0; c < kernels[o].size(); ++c) {
      const auto& kernel = kernels[o][c];
      if (kernel.empty()) continue;
      std::fill(buffers->time.get(), buffers->time.get() + fft_size_, 0.0);
      std::copy(kernel.begin(), kernel.end(), buffers->time.get());
      fftw_execute_dft_r2c(buffers->plans->forward, buffers->time.get(),
                           buffers->kernel_spectra.get() + (o * inputs_ + c) * buffers->stride);
      buffers->has_kernel[o * inputs_ + c] = 1;
    }
  }
  // Ownership passes to the raw pointer only after every step that can throw, so a throw frees the
  // buffers through the unique_ptr instead.
  buffers_ = buffers.release();
}

BlockConvolver::~BlockConvolver() { delete buffers_; }

// Clears the pending tails so that the next block starts as if the stream began there.
void BlockConvolver::reset() noexcept { std::fill(buffers_->tails.begin(), buffers_->tails.end(), 0.0); }

// Each non-null input must hold block_ samples and each output must take block_ samples; a null
// input counts as silence for this block.
void BlockConvolver::process(const double* const* inputs, double* const* outputs) noexcept {
  Buffers& b = *buffers_;
  double* time = b.time.get();
  for (std::size_t c = 0; c < inputs_; ++c) {
    b.active[c] = 0;
    if (inputs[c] == nullptr) continue;
    bool used = false;
    // An input that no output has a kernel for is neither transformed nor marked active.
    for (std::size_t o = 0; o < outputs_ && !used; ++o) used = b.has_kernel[o * inputs_ + c] != 0;
    if (!used) continue;
    std::copy_n(inputs[c], block_, time);
    std::fill(time + block_, time + fft_size_, 0.0);
    fftw_execute_dft_r2c(b.plans->forward, time, b.input_spectra.get() + c * b.stride);
    b.active[c] = 1;
  }
  const double scale = 1.0 / static_cast<double>(fft_size_);
  auto* sum = reinterpret_cast<std::complex<double>*>(b.sum.get());
  for (std::size_t o = 0; o < outputs_; ++o) {
    bool any = false;
    for (std::size_t c = 0; c < inputs_; ++c) {
      if (!b.active[c] || !b.has_kernel[o * inputs_ + c]) continue;
      const auto* x = reinterpret_cast<const std::complex<double>*>(b.input_spectra.get() + c * b.stride);
      const auto* h =
          reinterpret_cast<const std::complex<double>*>(b.kernel_spectra.get() + (o * inputs_ + c) * b.stride);
      // The first product overwrites sum, so the spectrum needs no clearing before it.
      if (!any) {
        for (std::size_t k = 0; k < bins_; ++k) sum[k] = x[k] * h[k];
      } else {
        for (std::size_t k = 0; k < bins_; ++k) sum[k] += x[k] * h[k];
      }
      any = true;
    }
    if (any) {
      fftw_execute_dft_c2r(b.plans->inverse, b.sum.get(), time);
    } else {
      // With no contribution the frame is zeroed, so the older tails still move on by one block
      // below.
      std::fill(time, time + fft_size_, 0.0);
    }
    double* out = outputs[o];
    double* tail = b.tails.data() + o * tail_;
    // This block's own part, plus what earlier blocks left for it.
    for (std::size_t t = 0; t < block_; ++t) out[t] = time[t] * scale + (t < tail_ ? tail[t] : 0.0);
    // What is left for later blocks: the older tails moved on by one block, plus this block's overhang.
    for (std::size_t t = 0; t < tail_; ++t)
      tail[t] = (t + block_ < tail_ ? tail[t + block_] : 0.0) + time[block_ + t] * scale;
  }
}

// Returns the block that exactly fills an FFT of at least 4 * taps samples or 1024, the same size
// OverlapAdd picks for long inputs. For example, 256 taps gives 1024 - 256 + 1 = 769.
std::size_t BlockConvolver::efficient_block_size(std::size_t kernel_length) {
  const std::size_t taps = std::max<std::size_t>(1, kernel_length);
  return next_power_of_two(std::max<std::size_t>(4 * taps, 1024)) - taps + 1;
}

// Zero-pads the signal to `size` and returns the size / 2 + 1 bins of its real FFT; size 0 or a
// signal longer than size throws.
std::vector<std::complex<double>> real_spectrum(std::span<const double> signal, std::size_t size) {
  if (size == 0 || signal.size() > size) throw std::invalid_argument("Transform size must hold the signal");
  const FftPlans& plans = plans_for_size(size);
  auto time = alloc_real(size);
  auto freq = alloc_complex(size / 2 + 1);
  std::fill(time.get(), time.get() + size, 0.0);
  std::copy(signal.begin(), signal.end(), time.get());
  fftw_execute_dft_r2c(plans.forward, time.get(), freq.get());
  const auto* bins = reinterpret_cast<const std::complex<double>*>(freq.get());
  return {bins, bins + size / 2 + 1};
}

// Inverts real_spectrum. The spectrum must have exactly size / 2 + 1 bins, and dividing by size
// makes a round trip return the original samples.
std::vector<double> real_from_spectrum(std::span<const std::complex<double>> spectrum, std::size_t size) {
  if (size == 0 || spectrum.size() != size / 2 + 1) throw std::invalid_argument("Spectrum does not match the size");
  const FftPlans& plans = plans_for_size(size);
  auto time = alloc_real(size);
  auto freq = alloc_complex(size / 2 + 1);
  std::copy(spectrum.begin(), spectrum.end(), reinterpret_cast<std::complex<double>*>(freq.get()));
  // The inverse transform overwrites its input: it works on the copy.
  fftw_execute_dft_c2r(plans.inverse, freq.get(), time.get());
  std::vector<double> out(time.get(), time.get() + size);
  for (double& v : out) v /= static_cast<double>(size);
  return out;
}

}  // namespace qiro::codec
