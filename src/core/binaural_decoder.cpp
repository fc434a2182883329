/*
 * Builds a real-time decoder from ambisonics to two ears on FFTW single-precision transforms. The
 * constructor makes one transform large enough to hold a block's whole linear convolution,
 * allocates every buffer, plans a forward and an inverse transform under a shared planner lock,
 * and stores each filter row's spectrum. decode() transforms each channel, multiplies and sums
 * into one spectrum per ear, inverts it and overlap-adds it with the carried tail.
 * load_binaural_head picks the measured or the synthetic head and wraps its filters in a decoder.
 */
#include "core/binaural_decoder.h"

#include <fftw3.h>
#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <filesystem>
#include <mutex>
#include <stdexcept>

#include "core/base/logging.h"
#include "core/qiro/codec/hrtf_fit.h"

namespace qiro {

namespace {

Logger& logger() { return get_logger("core.binaural_decoder"); }

// FFTW's planner is not thread-safe; executing a plan is.
std::mutex& planner_mutex() {
  static std::mutex mutex;
  return mutex;
}

// FFTW's complex type is two adjacent floats, so the interleaved (re, im) float arrays are passed
// through this cast.
fftwf_complex* complex_of(float* values) { return reinterpret_cast<fftwf_complex*>(values); }

}  // namespace

void BinauralDecoder::FftwFree::operator()(float* memory) const noexcept { fftwf_free(memory); }

BinauralDecoder::Floats BinauralDecoder::alloc_floats(std::size_t count) {
  Floats memory(fftwf_alloc_real(count));
  // A failed FFTW allocation comes back as nullptr and is raised as std::bad_alloc; every buffer
  // starts zeroed.
  if (!memory) throw std::bad_alloc();
  std::fill(memory.get(), memory.get() + count, 0.0f);
  return memory;
}

struct BinauralDecoder::Plans {
  fftwf_plan forward = nullptr;
  fftwf_plan inverse = nullptr;
  ~Plans() {
    // Destroying a plan also goes through the planner, so it takes the same lock as planning.
    std::lock_guard lock(planner_mutex());
    if (forward) fftwf_destroy_plan(forward);
    if (inverse) fftwf_destroy_plan(inverse);
  }
};

BinauralDecoder::BinauralDecoder(const codec::SHFilterBank& filters, int order, std::size_t block_frames)
    : order_(order), block_frames_(block_frames) {
  const auto channel_count = static_cast<Eigen::Index>(channels());
  // The channel count is (order + 1)^2: order 3 needs at least 16 rows in each ear's bank.
  if (order < 0 || filters[0].rows() < channel_count || filters[1].rows() < channel_count)
    throw std::invalid_argument(fmt::format("The head's filters do not reach order {}", order));
  taps_ = static_cast<std::size_t>(std::max(filters[0].cols(), filters[1].cols()));
  if (taps_ == 0 || block_frames == 0) throw std::invalid_argument("The head has no filter taps");
  // For example, 512-frame blocks and 256 taps need 767 points, rounded up to 1024; a real
  // transform of 1024 points has 513 bins.
  size_ = std::bit_ceil(block_frames + taps_ - 1);
  bins_ = size_ / 2 + 1;

  // One spectrum for each ear and channel, each 2 * bins_ floats.
  spectra_ = alloc_floats(2 * static_cast<std::size_t>(channel_count) * 2 * bins_);
  time_ = alloc_floats(size_);
  spectrum_ = alloc_floats(2 * bins_);
  for (int ear = 0; ear < 2; ++ear) {
    ears_[ear] = alloc_floats(2 * bins_);
    outputs_[ear] = alloc_floats(size_);
    tails_[ear].assign(size_, 0.0f);
  }
  plans_ = std::make_unique<Plans>();
  {
    std::lock_guard lock(planner_mutex());
    const int n = static_cast<int>(size_);
    // FFTW_ESTIMATE plans without writing over these buffers; decode() later runs the plans on
    // other arrays through the new-array execute calls, which need arrays of the same size and
    // alignment, hence fftwf allocation for every buffer.
    plans_->forward = fftwf_plan_dft_r2c_1d(n, time_.get(), complex_of(spectrum_.get()), FFTW_ESTIMATE);
    plans_->inverse = fftwf_plan_dft_c2r_1d(n, complex_of(ears_[0].get()), outputs_[0].get(), FFTW_ESTIMATE);
  }
  if (!plans_->forward || !plans_->inverse) throw std::runtime_error("Cannot plan the binaural transforms");

  // The filter spectra, with the inverse transform's 1 / size folded in.
  const float scale = 1.0f / static_cast<float>(size_);
  float* time = time_.get();
  for (int ear = 0; ear < 2; ++ear) {
    for (Eigen::Index c = 0; c < channel_count; ++c) {
      std::fill(time, time + size_, 0.0f);
      const Eigen::Index taps = filters[ear].cols();
      // When one ear's bank has fewer taps than taps_, the rest stays zero, because the buffer is
      // cleared for every row.
      for (Eigen::Index t = 0; t < taps; ++t) time[t] = static_cast<float>(filters[ear](c, t) * scale);
      fftwf_execute_dft_r2c(plans_->forward, time, complex_of(spectrum_.get()));
      std::copy(spectrum_.get(), spectrum_.get() + 2 * bins_,
                spectra_.get() + static_cast<std::size_t>(ear * channel_count + c) * 2 * bins_);
    }
  }
}

BinauralDecoder::~BinauralDecoder() = default;

void BinauralDecoder::clear() noexcept {
  for (std::vector<float>& tail : tails_) std::fill(tail.begin(), tail.end(), 0.0f);
}

void BinauralDecoder::decode(const float* input, std::size_t stride, std::size_t frames, float* left,
                             float* right) noexcept {
  // Longer blocks are cut to block_frames_, since their convolution would not fit in size_ points
  // and would wrap around.
  frames = std::min(frames, block_frames_);
  const int channel_count = channels();
  const std::size_t values = 2 * bins_;
  float* time = time_.get();
  for (int c = 0; c < channel_count; ++c) {
    const float* row = input + static_cast<std::size_t>(c) * stride;
    std::copy(row, row + frames, time);
    // Zero padding past the block keeps the circular convolution equal to the linear one.
    std::fill(time + frames, time + size_, 0.0f);
    fftwf_execute_dft_r2c(plans_->forward, time, complex_of(spectrum_.get()));
    for (int ear = 0; ear < 2; ++ear) {
      const float* __restrict h = spectra_.get() + static_cast<std::size_t>(ear * channel_count + c) * values;
      const float* __restrict x = spectrum_.get();
      float* __restrict sum = ears_[ear].get();
      // The first channel writes the ear sums outright, so they need no clearing between calls.
      if (c == 0) {
        for (std::size_t k = 0; k < values; k += 2) {
          // Complex product per bin: (a + bi)(c + di) = (ac - bd) + (ad + bc)i.
          sum[k] = x[k] * h[k] - x[k + 1] * h[k + 1];
          sum[k + 1] = x[k] * h[k + 1] + x[k + 1] * h[k];
        }
      } else {
        for (std::size_t k = 0; k < values; k += 2) {
          sum[k] += x[k] * h[k] - x[k + 1] * h[k + 1];
          sum[k + 1] += x[k] * h[k + 1] + x[k + 1] * h[k];
        }
      }
    }
  }
  float* out[2] = {left, right};
  for (int ear = 0; ear < 2; ++ear) {
    // The inverse transform is not normalised; the 1 / size_ folded into the filter spectra makes
    // y the true convolution.
    fftwf_execute_dft_c2r(plans_->inverse, complex_of(ears_[ear].get()), outputs_[ear].get());
    const float* y = outputs_[ear].get();
    float* tail = tails_[ear].data();
    // The block's output is its first `frames` samples plus what earlier blocks carried into those
    // positions.
    for (std::size_t i = 0; i < frames; ++i) out[ear][i] = y[i] + tail[i];
    // What this block leaves for the next ones, moved to the front.
    for (std::size_t i = 0; i + frames < size_; ++i) tail[i] = tail[i + frames] + y[i + frames];
    // Nothing was shifted into the last `frames` positions, so they are cleared.
    std::fill(tail + (size_ - frames), tail + size_, 0.0f);
  }
}

BinauralHead load_binaural_head(const std::string& sofa_file, int order, int sample_rate, std::size_t block_frames) {
  BinauralHead head;
  std::error_code error;
  const std::string file = sofa_file.empty() ? std::string(kDefaultHeadFile) : sofa_file;
  // Only an empty path falls back to the synthetic head; a named file that is missing still goes
  // to load_hrtf_database, and the error_code keeps exists() from throwing.
  if (sofa_file.empty() && !std::filesystem::exists(file, error)) {
    // The synthetic head (with its warning) renders up to order 3.
    const codec::HRTFData synthetic = codec::generate_synthetic_hrtf_database(sample_rate);
    head.order = std::min(order, synthetic.max_order);
    head.synthetic = true;
    head.decoder = std::make_shared<BinauralDecoder>(*synthetic.sh_hrtfs, head.order, block_frames);
    logger().info("Binaural head: synthetic, order {}", head.order);
    return head;
  }
  const codec::HRTFData measured = codec::load_hrtf_database(file, sample_rate);
  // The order is capped by how many measured directions the fit can use.
  head.order = std::min(order, codec::max_fit_order(static_cast<int>(measured.hrtf_dict.size())));
  head.file = file;
  const std::shared_ptr<const codec::SHFilterBank> filters =
      codec::cached_sh_hrtfs(measured, head.order, codec::AmbisonicNormalization::SN3D);
  head.decoder = std::make_shared<BinauralDecoder>(*filters, head.order, block_frames);
  logger().info("Binaural head: {}, order {}", file, head.order);
  return head;
}

}  // namespace qiro
