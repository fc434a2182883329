# The set-up commands of the README:
#   make run     - install what is missing, build, start QIRO Studio
#   make test    - install what is missing, build, run every test
#   make install - build, then install under PREFIX (default /usr/local;
#                  DESTDIR is honoured): qiro-studio, qiro, the desktop entry,
#                  icons, file types and the qiro man page
# Checks (CI runs them all, see .ci/run):
#   make check-format   - every C++ file is clang-formatted
#   make test-headless  - the codec, core and qiro without Qt, and their tests
#   make tidy           - clang-tidy over the tree (reports; does not fail)
#   make fuzz           - the libFuzzer targets of fuzz/ (not in CI; fuzz/run.sh runs one)
BUILD_DIR ?= build
ASAN_DIR ?= build-asan
TSAN_DIR ?= build-tsan
HEADLESS_DIR ?= build-headless
FUZZ_DIR ?= build-fuzz
JOBS ?= $(shell nproc)
PREFIX ?= /usr/local
# Extra configure options, e.g. CMAKE_ARGS=-DQIRO_WERROR=ON (applied when a
# build folder is first configured).
CMAKE_ARGS ?=
# Share compiled objects between build folders (and clean clones).
export CCACHE_NOHASHDIR := 1
export CCACHE_BASEDIR := $(CURDIR)

.PHONY: run test test-asan test-tsan fuzz deps configure build

deps:
	@bash scripts/install-deps.sh

$(BUILD_DIR)/build.ninja:
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release $(CMAKE_ARGS)

configure: deps $(BUILD_DIR)/build.ninja

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

run: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target qiro-studio
	@if [ -z "$$DISPLAY" ] && [ -z "$$WAYLAND_DISPLAY" ]; then \
	  echo "No display found. Start QIRO Studio under a virtual display with: xvfb-run -a make run" >&2; \
	  exit 1; \
	fi
	./$(BUILD_DIR)/src/qiro-studio

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

# System mime and icon caches are not refreshed; packagers (or
# update-mime-database and gtk-update-icon-cache by hand) do that.
.PHONY: install
install: build
	cmake --install $(BUILD_DIR) --prefix $(PREFIX)

# The same tests under AddressSanitizer and UndefinedBehaviorSanitizer.
test-asan: deps
	cmake -S . -B $(ASAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQIRO_SANITIZE=ON -DQIRO_BUILD_BENCH=OFF $(CMAKE_ARGS)
	cmake --build $(ASAN_DIR) -j $(JOBS)
	cd $(ASAN_DIR) && ASAN_OPTIONS=detect_leaks=1 LSAN_OPTIONS=suppressions=$(CURDIR)/tests/lsan.supp \
	  UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j $(JOBS)

# The tests without Qt under ThreadSanitizer (optimised, with debug info, so
# the stress tests stay quick); any report fails its test.
test-tsan: deps
	cmake -S . -B $(TSAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQIRO_TSAN=ON -DQIRO_BUILD_BENCH=OFF
	cmake --build $(TSAN_DIR) -j $(JOBS)
	cd $(TSAN_DIR) && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ctest --output-on-failure -j $(JOBS)

.PHONY: check-format test-headless tidy

check-format:
	@bash scripts/check-format.sh

# Without the desktop: Qt must not be found, so any reach for it fails at
# configure time; the qiro command line then links no Qt and no audio device.
test-headless: deps
	cmake -S . -B $(HEADLESS_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DQIRO_BUILD_GUI=OFF \
	  -DCMAKE_DISABLE_FIND_PACKAGE_Qt6=ON -DQIRO_BUILD_BENCH=OFF $(CMAKE_ARGS)
	cmake --build $(HEADLESS_DIR) -j $(JOBS)
	@if ldd $(HEADLESS_DIR)/src/qiro | grep -iE 'libQt|portaudio|libjack|libasound'; then \
	  echo "qiro links a desktop or audio device library (above)" >&2; exit 1; \
	fi
	cd $(HEADLESS_DIR) && ctest --output-on-failure -j $(JOBS)

tidy: configure
	run-clang-tidy -p $(BUILD_DIR) -j $(JOBS) -quiet '$(CURDIR)/(src|tests|bench)/'

# The libFuzzer targets of fuzz/ (clang, AddressSanitizer, UBSan); run one
# with fuzz/run.sh TARGET SECONDS.
fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQIRO_FUZZ=ON \
	  -DQIRO_BUILD_TESTS=OFF -DQIRO_BUILD_BENCH=OFF
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target qiro_fuzzers
