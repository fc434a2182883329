#include "core/qiro/codec/sofa_reader.h"

#include <mysofa.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <complex>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <numbers>
#include <numeric>
#include <span>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/base/failure_reasons.h"
#include "core/qiro/codec/convolution.h"
#include "core/qiro/codec/hrtf_fit.h"

#if defined(__SANITIZE_ADDRESS__)
#define QIRO_LEAK_CHECKER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QIRO_LEAK_CHECKER 1
#endif
#endif
#ifdef QIRO_LEAK_CHECKER
#include <sanitizer/lsan_interface.h>
#endif

namespace qiro::codec {
namespace {

constexpr double kPi = std::numbers::pi;
constexpr const char* kConvention = "SimpleFreeFieldHRIR";

struct HrtfFree {
  void operator()(MYSOFA_HRTF* hrtf) const { mysofa_free(hrtf); }
};
using HrtfHandle = std::unique_ptr<MYSOFA_HRTF, HrtfFree>;

// libmysofa's reason for a result code. Codes below its own range are the
// system's error numbers (a file that cannot be opened).
std::string mysofa_reason(int code) {
  switch (code) {
    case MYSOFA_INTERNAL_ERROR:
      return "internal error";
    case MYSOFA_INVALID_FORMAT:
      return "invalid format";
    case MYSOFA_UNSUPPORTED_FORMAT:
      return "unsupported format";
    case MYSOFA_NO_MEMORY:
      return "out of memory";
    case MYSOFA_READ_ERROR:
      return "read error";
    case MYSOFA_INVALID_ATTRIBUTES:
      return "invalid attributes";
    case MYSOFA_INVALID_DIMENSIONS:
      return "invalid dimensions";
    case MYSOFA_INVALID_DIMENSION_LIST:
      return "invalid dimension list";
    case MYSOFA_INVALID_COORDINATE_TYPE:
      return "invalid coordinate type";
    case MYSOFA_ONLY_EMITTER_WITH_ECI_SUPPORTED:
      return "only emitters with dimensions E,C,I are supported";
    case MYSOFA_ONLY_DELAYS_WITH_IR_OR_MR_SUPPORTED:
      return "only delays with dimensions I,R or M,R are supported";
    case MYSOFA_ONLY_THE_SAME_SAMPLING_RATE_SUPPORTED:
      return "only one sampling rate for all measurements is supported";
    case MYSOFA_RECEIVERS_WITH_RCI_SUPPORTED:
      return "only receivers with dimensions R,C,I are supported";
    case MYSOFA_RECEIVERS_WITH_CARTESIAN_SUPPORTED:
      return "only receivers in Cartesian coordinates are supported";
    case MYSOFA_INVALID_RECEIVER_POSITIONS:
      return "invalid receiver positions";
    case MYSOFA_ONLY_SOURCES_WITH_MC_SUPPORTED:
      return "only source positions with dimensions M,C are supported";
    default:
      break;
  }
  if (code > 0 && code < MYSOFA_INVALID_FORMAT) {
    std::string text = std::generic_category().message(code);
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
  }
  return fmt::format("error {}", code);
}

[[noreturn]] void fail(const std::string& path, const std::string& reason) {
  throw std::invalid_argument(fmt::format("Cannot read HRTF file {}: {}", path, reason));
}

std::string attribute(MYSOFA_ATTRIBUTE* attributes, const char* name) {
  const char* value = mysofa_getAttribute(attributes, const_cast<char*>(name));
  return value != nullptr ? std::string(value) : std::string();
}

// What libmysofa's check objected to, where the file shows it plainly.
std::string check_detail(MYSOFA_HRTF& hrtf) {
  const std::string convention = attribute(hrtf.attributes, "SOFAConventions");
  if (convention != kConvention)
    return fmt::format(" (convention {}, expected {})", convention.empty() ? "missing" : convention, kConvention);
  if (hrtf.R != 2) return fmt::format(" ({} receiver{}, expected 2)", hrtf.R, hrtf.R == 1 ? "" : "s");
  return "";
}

// libmysofa (1.3.1) loses a few hundred bytes on some damaged files that it
// refuses as invalid (error paths of its HDF5 reader). Sanitizer builds let
// its loader allocate unseen by the leak checker, which keeps watching our
// own code; the loaded record is freed by its handle.
class LibraryAllocationsUnchecked {
 public:
#ifdef QIRO_LEAK_CHECKER
  LibraryAllocationsUnchecked() { __lsan_disable(); }
  ~LibraryAllocationsUnchecked() { __lsan_enable(); }
#else
  LibraryAllocationsUnchecked() = default;
#endif
  LibraryAllocationsUnchecked(const LibraryAllocationsUnchecked&) = delete;
  LibraryAllocationsUnchecked& operator=(const LibraryAllocationsUnchecked&) = delete;
};

// libmysofa's load of `path`, on a thread of its own so that the caller
// gets an answer within `time_limit`. Some damaged files send libmysofa
// (1.3.1) round a loop of reads past the end of the file that would take
// years. Such a load is left behind: its thread carries on at idle priority
// (it cannot be stopped from outside) and frees what it loaded if it ever
// ends.
HrtfHandle load_in_time(const std::string& path, std::chrono::milliseconds time_limit, int& err) {
  struct Load {
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    pid_t thread_id = 0;
    int err = MYSOFA_OK;
    HrtfHandle hrtf;
  };
  auto load = std::make_shared<Load>();
  try {
    std::thread([load, path] {
      {
        const std::lock_guard lock(load->mutex);
        load->thread_id = static_cast<pid_t>(::syscall(SYS_gettid));
      }
      int err = MYSOFA_OK;
      HrtfHandle hrtf;
      {
        [[maybe_unused]] const LibraryAllocationsUnchecked unchecked;
        hrtf.reset(mysofa_load(path.c_str(), &err));
      }
      const std::lock_guard lock(load->mutex);
      load->err = err;
      load->hrtf = std::move(hrtf);
      load->done = true;
      load->finished.notify_one();
    }).detach();
  } catch (const std::system_error& e) {
    fail(path, fmt::format("cannot start reading ({})", e.what()));
  }
  std::unique_lock lock(load->mutex);
  if (!load->finished.wait_for(lock, time_limit, [&] { return load->done; })) {
    if (load->thread_id != 0) {
      const sched_param idle{};
      ::sched_setscheduler(load->thread_id, SCHED_IDLE, &idle);
    }
    fail(path, fmt::format("{} (still unread after {:g} seconds)", reason::file_is_damaged(),
                           static_cast<double>(time_limit.count()) / 1000.0));
  }
  err = load->err;
  return std::move(load->hrtf);
}

HrtfHandle load_checked(const std::string& path, std::chrono::milliseconds time_limit) {
  int err = MYSOFA_OK;
  HrtfHandle hrtf = load_in_time(path, time_limit, err);
  if (err != MYSOFA_OK) fail(path, mysofa_reason(err));
  if (!hrtf) fail(path, mysofa_reason(MYSOFA_READ_ERROR));
  err = mysofa_check(hrtf.get());
  if (err != MYSOFA_OK) fail(path, mysofa_reason(err) + check_detail(*hrtf));
  if (hrtf->M == 0 || hrtf->N == 0 || hrtf->C != 3 || hrtf->DataIR.values == nullptr ||
      hrtf->DataIR.elements != hrtf->M * hrtf->R * hrtf->N || hrtf->SourcePosition.values == nullptr ||
      hrtf->SourcePosition.elements != hrtf->M * hrtf->C || hrtf->DataSamplingRate.values == nullptr ||
      hrtf->DataSamplingRate.elements != 1)
    fail(path, mysofa_reason(MYSOFA_INVALID_DIMENSIONS));
  const auto* first = hrtf->DataIR.values;
  if (!std::all_of(first, first + hrtf->DataIR.elements, [](float v) { return std::isfinite(v); }))
    fail(path, mysofa_reason(MYSOFA_INVALID_FORMAT) + " (non-finite filter values)");
  return hrtf;
}

// Per-measurement, per-receiver delays in samples at the file's rate (0 when absent).
double stored_delay(const MYSOFA_HRTF& hrtf, unsigned measurement, unsigned receiver) {
  const auto& delay = hrtf.DataDelay;
  if (delay.values == nullptr || delay.elements == 0) return 0.0;
  if (delay.elements == hrtf.R) return delay.values[receiver];
  if (delay.elements == hrtf.M * hrtf.R) return delay.values[measurement * hrtf.R + receiver];
  return 0.0;
}

// Rates of measured heads: anything else is a damaged or hostile file, and
// a low or odd rate would make the resampling below enormous.
constexpr double kLowestFileRate = 8000.0;
constexpr double kHighestFileRate = 384000.0;

void check_file_rate(const std::string& path, double file_rate) {
  if (!(file_rate >= kLowestFileRate && file_rate <= kHighestFileRate) || file_rate != std::round(file_rate))
    fail(path, fmt::format("Data.SamplingRate is {} Hz; a whole number from {} to {} Hz is expected",
                           static_cast<float>(file_rate), kLowestFileRate, kHighestFileRate));
}

// A delay becomes leading zeros of its filter: finite, not negative and at
// most one second, or the filters would fill memory (or lround overflow).
// (libmysofa holds every value as a float; messages show them so.)
void check_delays(const std::string& path, const MYSOFA_HRTF& hrtf, double file_rate) {
  for (unsigned m = 0; m < hrtf.M; ++m) {
    for (unsigned r = 0; r < hrtf.R; ++r) {
      const double delay = stored_delay(hrtf, m, r);
      if (std::isfinite(delay) && delay >= 0.0 && delay <= file_rate) continue;
      fail(path, fmt::format("Data.Delay of measurement {}, receiver {} is {} samples; a delay must be finite, not "
                             "negative and at most one second ({} samples)",
                             m, r, static_cast<float>(delay), file_rate));
    }
  }
}

// A non-finite direction would make every rendered sample NaN.
void check_position(const std::string& path, const float* position, unsigned coordinates, unsigned measurement) {
  if (std::all_of(position, position + coordinates, [](float v) { return std::isfinite(v); })) return;
  fail(path, fmt::format("SourcePosition of measurement {} is not finite ({}, {}, {})", measurement, position[0],
                         position[1], position[2]));
}

std::vector<double> stored_filter(const MYSOFA_HRTF& hrtf, unsigned measurement, unsigned receiver) {
  const float* taps = hrtf.DataIR.values + (static_cast<std::size_t>(measurement) * hrtf.R + receiver) * hrtf.N;
  return {taps, taps + hrtf.N};
}

// The transform sizes below are whole multiples of rate_in / gcd and
// rate_out / gcd. Rates with a small common divisor (a prime rate) would make
// them hundreds of thousands of samples for every response; beyond this step
// the ratio of the rates is replaced by the nearest fraction whose terms are
// at most this large, which scales the response in time by less than one part
// in ten thousand (a few hertz at the top of the audible band).
constexpr std::size_t kMaxRateStep = 4096;

// {step_out, step_in}: rate_out / rate_in in lowest terms, or its nearest
// fraction with both terms at most kMaxRateStep.
std::pair<std::size_t, std::size_t> rate_steps(int rate_in, int rate_out) {
  const int common = std::gcd(rate_in, rate_out);
  const auto step_in = static_cast<std::size_t>(rate_in / common);
  const auto step_out = static_cast<std::size_t>(rate_out / common);
  if (step_in <= kMaxRateStep && step_out <= kMaxRateStep) return {step_out, step_in};
  const double ratio = static_cast<double>(rate_out) / rate_in;
  std::pair<std::size_t, std::size_t> best{1, 1};
  double best_error = std::numeric_limits<double>::infinity();
  for (std::size_t q = 1; q <= kMaxRateStep; ++q) {
    const double p = std::max(1.0, std::round(ratio * static_cast<double>(q)));
    if (p > kMaxRateStep) break;
    const double error = std::abs(ratio - p / static_cast<double>(q));
    if (error < best_error) {
      best_error = error;
      best = {static_cast<std::size_t>(p), q};
    }
  }
  return best;
}

// An impulse response of `rate_in` as the same frequency response at
// `rate_out`, band-limited to the lower Nyquist frequency: the spectrum of the
// response (zero-padded to a whole number of periods of both rates) is
// carried over bin for bin, and taken back at the new rate. Amplitudes scale
// by rate_in / rate_out, as an impulse response's samples do.
class ResponseResampler {
 public:
  ResponseResampler(std::size_t length, int rate_in, int rate_out) {
    const auto [step_out, step_in] = rate_steps(rate_in, rate_out);
    // At least twice the response, so that its end does not ring into its start.
    const std::size_t periods = (2 * length + step_in - 1) / step_in;
    size_in_ = periods * step_in;
    size_out_ = periods * step_out;
    length_out_ = (length * step_out + step_in - 1) / step_in;
  }

  std::size_t output_length() const { return length_out_; }

  std::vector<double> operator()(std::span<const double> response) const {
    const auto in = real_spectrum(response, size_in_);
    std::vector<std::complex<double>> out(size_out_ / 2 + 1, 0.0);
    const std::size_t shared = std::min(in.size(), out.size());
    std::copy_n(in.begin(), shared, out.begin());
    // A Nyquist bin is its own mirror: upward it becomes half of a pair, downward it must be real.
    if (size_in_ % 2 == 0 && in.size() <= out.size() && in.size() > 1) out[in.size() - 1] *= 0.5;
    if (size_out_ % 2 == 0 && out.size() <= in.size()) out.back() = out.back().real();
    auto taps = real_from_spectrum(out, size_out_);
    taps.resize(length_out_);
    return taps;
  }

 private:
  std::size_t size_in_ = 0;
  std::size_t size_out_ = 0;
  std::size_t length_out_ = 0;
};

}  // namespace

SphericalCoord sofa_direction_to_codec(double azimuth_degrees, double elevation_degrees, double distance) {
  double azimuth = std::fmod(-azimuth_degrees * kPi / 180.0, 2 * kPi);
  if (azimuth < 0) azimuth += 2 * kPi;
  // -0.0 and a rounding that lands on 2 pi both mean straight ahead.
  if (azimuth == 0.0 || azimuth >= 2 * kPi) azimuth = 0.0;
  const double elevation = std::clamp(elevation_degrees * kPi / 180.0, -kPi / 2, kPi / 2);
  return {azimuth, elevation, distance};
}

// Always through libmysofa's file reader: its reader of bytes in memory
// (mysofa_load_data) copies from before the buffer's end when an address in
// the file points past it, where the file reader finds the end of the file.
HRTFData read_sofa_hrtf_database(const std::string& path, int sample_rate, std::chrono::milliseconds time_limit) {
  // The rate asked for (a .qiro file's) has the same bounds as the file's own.
  if (sample_rate < kLowestFileRate || sample_rate > kHighestFileRate)
    throw std::invalid_argument(fmt::format("Invalid HRTF sample rate: {}", sample_rate));
  HrtfHandle hrtf = load_checked(path, time_limit);
  const double file_rate = hrtf->DataSamplingRate.values[0];
  check_file_rate(path, file_rate);
  check_delays(path, *hrtf, file_rate);
  for (unsigned m = 0; m < hrtf->M; ++m)
    check_position(path, hrtf->SourcePosition.values + static_cast<std::size_t>(m) * hrtf->C, hrtf->C, m);
  const ResponseResampler resample(hrtf->N, static_cast<int>(file_rate), sample_rate);
  const bool resampling = static_cast<int>(file_rate) != sample_rate;
  mysofa_tospherical(hrtf.get());

  HRTFData db;
  db.sample_rate = sample_rate;
  db.convention = kConvention;
  db.version = attribute(hrtf->attributes, "SOFAConventionsVersion");
  db.source_file = path;
  const double delay_scale = sample_rate / file_rate;
  for (unsigned m = 0; m < hrtf->M; ++m) {
    const float* p = hrtf->SourcePosition.values + static_cast<std::size_t>(m) * hrtf->C;
    // Finite Cartesian values far beyond any room can still overflow on conversion.
    check_position(path, p, hrtf->C, m);
    const SphericalCoord position = sofa_direction_to_codec(p[0], p[1], p[2]);
    const auto lead = [&](unsigned receiver) {
      return static_cast<int>(std::lround(std::max(0.0, stored_delay(*hrtf, m, receiver) * delay_scale)));
    };
    const auto filter = [&](unsigned receiver) {
      std::vector<double> taps = stored_filter(*hrtf, m, receiver);
      if (resampling) taps = resample(taps);
      taps.insert(taps.begin(), static_cast<std::size_t>(lead(receiver)), 0.0);
      return taps;
    };
    HRTFEntry entry{position, filter(0), filter(1)};
    // Both ears of one direction keep one length.
    const std::size_t length = std::max(entry.left.size(), entry.right.size());
    entry.left.resize(length, 0.0);
    entry.right.resize(length, 0.0);
    db.positions.push_back(position);
    db.hrtf_dict.push_back(std::move(entry));
  }
  db.max_order = max_fit_order(static_cast<int>(hrtf->M));
  return db;
}

}  // namespace qiro::codec
