// A measured head from any bytes, as `qiro binaural --hrtf` and the
// renderers read one: the SOFA reader on a file (held in memory), then the
// fit of its spherical-harmonic filters at the highest order its directions
// support.
// What the reader accepts must be a usable head: finite directions and
// filters of one length per direction, and a fit that is finite.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>

#include "core/qiro/codec/hrtf_fit.h"
#include "core/qiro/codec/sofa_reader.h"
#include "fuzz_support.h"

namespace {

constexpr const char* kExtensions[] = {".sofa"};
// Well below libFuzzer's timeout: a file that keeps libmysofa reading is
// refused, which is the reader's answer.
constexpr std::chrono::milliseconds kTimeLimit{2000};

bool finite(const std::vector<double>& values) {
  return std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qiro::codec;
  static const qiro::fuzz::MemoryFile file(kExtensions);
  const std::string path = file.hold(data, size, ".sofa");
  qiro::fuzz::run_refusals_allowed([&] {
    const HRTFData head = read_sofa_hrtf_database(path, 48000, kTimeLimit);
    qiro::fuzz::check(!head.hrtf_dict.empty(), "a head without directions was accepted");
    qiro::fuzz::check(head.positions.size() == head.hrtf_dict.size(), "positions and filters differ in number");
    for (const HRTFEntry& entry : head.hrtf_dict) {
      qiro::fuzz::check(
          std::isfinite(entry.position[0]) && std::isfinite(entry.position[1]) && std::isfinite(entry.position[2]),
          "a direction is not finite");
      qiro::fuzz::check(entry.position[0] >= 0 && entry.position[0] < 2 * M_PI, "an azimuth is outside [0, 2 pi)");
      qiro::fuzz::check(entry.left.size() == entry.right.size(), "the ears' filters differ in length");
      qiro::fuzz::check(finite(entry.left) && finite(entry.right), "a filter is not finite");
    }
    const SHFilterBank bank = fit_sh_hrtfs(head, head.max_order, AmbisonicNormalization::SN3D);
    for (const auto& ear : bank) {
      qiro::fuzz::check(ear.rows() == (head.max_order + 1) * (head.max_order + 1), "the fit has the wrong channels");
      qiro::fuzz::check(ear.allFinite(), "the fitted filters are not finite");
    }
  });
  return 0;
}
