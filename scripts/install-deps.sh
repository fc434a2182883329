#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test and check itself.
# Idempotent: packages already installed are skipped, so a second run is fast.
set -euo pipefail

PACKAGES=(
  # toolchain
  build-essential g++ cmake ninja-build ccache pkg-config git time
  # fuzzing: clang with its libFuzzer and sanitizer runtimes
  clang libclang-rt-dev
  # GUI
  qt6-base-dev qt6-base-dev-tools qt6-qpa-plugins libgl-dev libxkbcommon-dev
  # audio and maths
  libsndfile1-dev libavformat-dev libavcodec-dev libavutil-dev libswresample-dev
  portaudio19-dev libasound2-dev libjack-jackd2-dev libsdl2-dev
  libsoxr-dev librubberband-dev libeigen3-dev libfftw3-dev
  # delivery loudness (EBU R128, true peak)
  libebur128-dev
  # measured HRTFs (SOFA files); libmysofa1 ships the free MIT KEMAR set the tests use
  libmysofa-dev
  # support libraries
  nlohmann-json3-dev libspdlog-dev libfmt-dev libcli11-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  # code checks: formatting (CI) and static analysis (make tidy)
  clang-format clang-tidy
  # installing: the man page (help2man), checks of the desktop entry and the
  # file types (desktop-file-validate, xmllint, update-mime-database)
  help2man desktop-file-utils libxml2-utils shared-mime-info
  # checks under a virtual display, fonts, audio fixtures
  xvfb xauth xdotool imagemagick alsa-utils jackd2 sox ffmpeg
  fonts-liberation2 fonts-dejavu-core fonts-noto-color-emoji fonts-symbola
)

missing=()
for pkg in "${PACKAGES[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$pkg")
done

if [[ ${#missing[@]} -eq 0 ]]; then
  echo "install-deps: all ${#PACKAGES[@]} packages present"
  exit 0
fi

SUDO=""
if [[ $(id -u) -ne 0 ]]; then
  command -v sudo >/dev/null || { echo "install-deps: run as root (missing: ${missing[*]})" >&2; exit 1; }
  SUDO="sudo"
fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# jackd2 asks whether to enable real-time priority; answer it up front.
echo "jackd2 jackd/tweak_rt_limits boolean false" | $SUDO debconf-set-selections
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
