// `qiro ambix` on any bytes, through files as the command runs: the input
// and the output live in a folder of this process under /dev/shm (or the
// temporary folder). Files are capped at kOutputCap bytes and SIGXFSZ is
// ignored, so a write past the cap fails like a full disk (run with
// -handle_xfsz=0) and no run can fill the disk.

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz_support.h"
#include "tools/ambix_command.h"

namespace {

constexpr rlim_t kOutputCap = rlim_t{64} << 20;

std::filesystem::path& folder() {
  static std::filesystem::path path;
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const std::filesystem::path base =
      std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path();
  folder() = base / ("qiro-ambix-fuzz-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder());
  const rlimit cap{kOutputCap, kOutputCap};
  ::setrlimit(RLIMIT_FSIZE, &cap);
  ::signal(SIGXFSZ, SIG_IGN);
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(folder(), ignored);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = folder() / "in.qiro";
  const auto output = folder() / "out.wav";
  {
    std::ofstream file(input, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  qiro::fuzz::run_refusals_allowed([&] { qiro::tools::convert_qiro_to_ambix({input, output, std::nullopt}); });
  return 0;
}
