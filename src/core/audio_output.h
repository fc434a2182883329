#pragma once
// Thin wrapper over PortAudio: library availability and version, the default
// output device's name and default rate, and float32 stereo output streams
// driven by a callback. Both playback engines (the preview of the source
// registry and the real-time spatial engine) go through it, so tests can
// replace the device with a fake.
//
// Using it
//   qiro::AudioOutput& out = qiro::audio_output();   // process-wide backend
//   if (!out.available()) { ... out.unavailable_reason() ... }
//   qiro::OutputDeviceInfo dev = out.default_output_device();   // throws AudioOutputError
//   std::unique_ptr<qiro::OutputStream> s =
//       out.open_stream({dev.default_sample_rate, 1024}, renderer);  // throws
//   s->start(); ... s->stop(); s->close();                            // each throws
// `renderer` is an AudioRenderer whose render_output() fills frames x 2
// interleaved floats on the audio thread; it must outlive the stream. Errors
// carry texts like "Error opening OutputStream: Invalid device [PaErrorCode -9996]"
// or "Error querying device -1" (no default output device), suited to "{e}".
//
// Components take the backend once, at construction (`audio_output()`), or
// accept an `AudioOutput&` so a test can pass its own.
//
// Libraries. The interface above is part of the core; `audio_output()`,
// ScopedAudioOutput and the PortAudio backend are defined in qiro_device
// (core/device/), the only library that links PortAudio, ALSA and JACK. Code
// that reaches for the process-wide backend (the engines' default
// constructors, defined inline for this reason) therefore links qiro_device;
// a program that hands its components its own AudioOutput, like the qiro
// command-line tool, does not.
//
// Tests
//  - No device / scripted device: install a fake for the scope of a test with
//    `qiro::ScopedAudioOutput use(fake);` (tests/support/fake_audio_output.h
//    has one that records streams and renders buffers on the test thread).
//    Components created inside the scope use the fake.
//  - Real streams on a machine without a sound card: before the first call of
//    `audio_output()` in the process (it initialises PortAudio, which reads the
//    ALSA configuration once), write
//        pcm.!default { type file slave.pcm "null" file "<path>" format "raw" }
//    to "<dir>/alsa/asoundrc" and set XDG_CONFIG_HOME=<dir> (a gtest
//    Environment or a static initialiser of that test executable). The
//    default device is then "default" (its default rate is 44100 here), the
//    callback runs faster than real time, and the played float32 stereo frames
//    land in <path> bit for bit. Keep such tests in their own executable.
//
// ALSA and JACK print start-up chatter to stderr while PortAudio probes them;
// the backend silences both (snd_lib_error_set_handler,
// jack_set_error_function, jack_set_info_function) before Pa_Initialize.

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace qiro {

// Status flags reported with an output buffer (PortAudio's bit values).
namespace audio_status {
inline constexpr unsigned kInputUnderflow = 0x1;
inline constexpr unsigned kInputOverflow = 0x2;
inline constexpr unsigned kOutputUnderflow = 0x4;
inline constexpr unsigned kOutputOverflow = 0x8;
inline constexpr unsigned kPrimingOutput = 0x10;
}  // namespace audio_status

// The flags in words, alphabetically and comma separated:
// "input overflow, output underflow"; "" for none.
std::string audio_status_text(unsigned flags);

class AudioOutputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct OutputDeviceInfo {
  std::string name;
  double default_sample_rate = 0.0;
};

// Every stream has 2 channels of 32-bit floats, interleaved.
struct OutputStreamParameters {
  OutputStreamParameters(double rate = 48000.0, unsigned long frames = 1024, std::string api = {})
      : sample_rate(rate), frames_per_buffer(frames), host_api(std::move(api)) {}

  double sample_rate;
  unsigned long frames_per_buffer;
  // Empty: the default output device. Otherwise the default output device of
  // the host API of that name (for example "JACK Audio Connection Kit").
  std::string host_api;
};

// Produces output buffers on the audio thread. render_output() must not
// allocate, free, lock, log or throw.
class AudioRenderer {
 public:
  // `out` holds frames x 2 interleaved samples to fill; `status_flags` are the
  // audio_status bits reported for this buffer.
  virtual void render_output(float* out, std::size_t frames, unsigned status_flags) noexcept = 0;

 protected:
  ~AudioRenderer() = default;
};

class OutputStream {
 public:
  virtual ~OutputStream() = default;  // closes the stream if still open
  virtual void start() = 0;           // throws AudioOutputError
  virtual void stop() = 0;            // waits for queued buffers; no-op when stopped; throws AudioOutputError
  virtual void close() = 0;           // safe to repeat; throws AudioOutputError
  virtual bool is_active() const = 0;
};

class AudioOutput {
 public:
  virtual ~AudioOutput() = default;
  // Whether the output library could be loaded and initialised.
  virtual bool available() const = 0;
  // "PortAudio V19.6.0-devel, revision ..." ("" when not available).
  virtual std::string library_version() const = 0;
  // Why the library is not available ("" when it is).
  virtual std::string unavailable_reason() const = 0;
  // Throws AudioOutputError when there is no such device.
  virtual OutputDeviceInfo default_output_device(std::string_view host_api = {}) = 0;
  // Opens (does not start) a stream calling `renderer`. Throws AudioOutputError.
  virtual std::unique_ptr<OutputStream> open_stream(const OutputStreamParameters& parameters,
                                                    AudioRenderer& renderer) = 0;
};

// The backend in force: the one installed by the innermost ScopedAudioOutput,
// else the process-wide PortAudio backend (initialised on first use).
// Defined in qiro_device.
AudioOutput& audio_output();

// Installs `backend` as audio_output() for its lifetime (tests; GUI thread).
class ScopedAudioOutput {
 public:
  explicit ScopedAudioOutput(AudioOutput& backend);
  ~ScopedAudioOutput();
  ScopedAudioOutput(const ScopedAudioOutput&) = delete;
  ScopedAudioOutput& operator=(const ScopedAudioOutput&) = delete;

 private:
  AudioOutput* previous_;
};

}  // namespace qiro
