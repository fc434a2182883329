// The process-wide output backend, PortAudio (which reaches the sound card
// through ALSA or JACK), and the choice between it and a backend installed
// by ScopedAudioOutput. It is the only code that touches these libraries and
// builds into its own library (qiro_device), so a program that never opens a
// device, such as the qiro command-line tool, links none of them.
#include "core/audio_output.h"

#include <alsa/asoundlib.h>
#include <jack/jack.h>
#include <portaudio.h>

#include <utility>

#include <fmt/format.h>

namespace qiro {
namespace {

// Builds the text from PortAudio's description and numeric code. For paUnanticipatedHostError it
// also appends the host API's own message, the name of the host API that raised it ("host" when
// PortAudio has no info for it), and that API's error code.
std::string pa_error_text(std::string_view what, PaError code) {
  std::string text = fmt::format("Error {}: {} [PaErrorCode {}]", what, Pa_GetErrorText(code), code);
  if (code == paUnanticipatedHostError) {
    const PaHostErrorInfo* host = Pa_GetLastHostErrorInfo();
    const PaHostApiInfo* api = Pa_GetHostApiInfo(Pa_HostApiTypeIdToHostApiIndex(host->hostApiType));
    text += fmt::format(": '{}' [{} error {}]", host->errorText ? host->errorText : "", api ? api->name : "host",
                        host->errorCode);
  }
  return text;
}

// PortAudio reports failures as negative PaError values, so only those throw; zero and positive
// results pass.
void check(PaError code, std::string_view what) {
  if (code < 0) throw AudioOutputError(pa_error_text(what, code));
}

// ALSA and JACK report every probe of a missing card or server on stderr.
extern "C" void silent_alsa_handler(const char*, int, const char*, int, const char*, ...) {}
extern "C" void silent_jack_handler(const char*) {}

// Runs on PortAudio's audio thread once per buffer. user is the AudioRenderer that open_stream
// passed to Pa_OpenStream, so it must outlive the stream. output holds `frames` interleaved stereo
// float frames, and the status flags are passed on as unsigned. Returning paContinue keeps the
// stream running until it is stopped.
extern "C" int portaudio_callback(const void*, void* output, unsigned long frames, const PaStreamCallbackTimeInfo*,
                                  PaStreamCallbackFlags flags, void* user) {
  static_cast<AudioRenderer*>(user)->render_output(static_cast<float*>(output), frames, static_cast<unsigned>(flags));
  return paContinue;
}

// Owns one PaStream from Pa_OpenStream. A null stream_ means closed: start and stop then throw,
// close does nothing, and is_active reports false.
class PortAudioStream final : public OutputStream {
 public:
  explicit PortAudioStream(PaStream* stream) : stream_(stream) {}
  // Closes without checking the result, because a destructor must not throw.
  ~PortAudioStream() override {
    if (stream_) Pa_CloseStream(stream_);
  }

  void start() override { check(Pa_StartStream(open_stream()), "starting stream"); }
  void stop() override {
    const PaError code = Pa_StopStream(open_stream());
    // A paused stream is already stopped; stopping it again is not an error.
    if (code != paStreamIsStopped) check(code, "stopping stream");
  }
  void close() override {
    if (!stream_) return;
    // stream_ is cleared before closing, so if Pa_CloseStream fails and check throws, the
    // destructor will not close the same stream a second time.
    PaStream* stream = std::exchange(stream_, nullptr);
    check(Pa_CloseStream(stream), "closing stream");
  }
  // Pa_IsStreamActive returns 1 when active, 0 when not, and a negative code on error, so an error
  // reads as inactive.
  bool is_active() const override { return stream_ && Pa_IsStreamActive(stream_) == 1; }

 private:
  PaStream* open_stream() const {
    if (!stream_) throw AudioOutputError("Error: stream is closed");
    return stream_;
  }
  PaStream* stream_;
};

class PortAudioOutput final : public AudioOutput {
 public:
  // ALSA and JACK are silenced before Pa_Initialize, which probes their devices. A failed
  // initialisation is kept in reason_ rather than thrown, so the backend still constructs and
  // reports itself unavailable.
  PortAudioOutput() {
    snd_lib_error_set_handler(&silent_alsa_handler);
    jack_set_error_function(&silent_jack_handler);
    jack_set_info_function(&silent_jack_handler);
    const PaError code = Pa_Initialize();
    if (code == paNoError) {
      initialised_ = true;
    } else {
      reason_ = pa_error_text("initializing PortAudio", code);
    }
  }
  ~PortAudioOutput() override {
    // Pa_Terminate is called only to balance a Pa_Initialize that succeeded.
    if (initialised_) Pa_Terminate();
  }

  bool available() const override { return initialised_; }
  // Empty text when PortAudio did not initialise.
  std::string library_version() const override { return initialised_ ? Pa_GetVersionInfo()->versionText : ""; }
  std::string unavailable_reason() const override { return reason_; }

  OutputDeviceInfo default_output_device(std::string_view host_api) override {
    // device_index throws unless Pa_GetDeviceInfo gives info for the index, so info is non-null
    // here.
    const PaDeviceIndex index = device_index(host_api);
    const PaDeviceInfo* info = Pa_GetDeviceInfo(index);
    return {info->name, info->defaultSampleRate};
  }

  std::unique_ptr<OutputStream> open_stream(const OutputStreamParameters& parameters,
                                            AudioRenderer& renderer) override {
    // Output only: two channels of 32-bit float and null input parameters. The suggested latency
    // is the device's default high output latency.
    PaStreamParameters output{};
    output.device = device_index(parameters.host_api);
    output.channelCount = 2;
    output.sampleFormat = paFloat32;
    output.suggestedLatency = Pa_GetDeviceInfo(output.device)->defaultHighOutputLatency;
    PaStream* stream = nullptr;
    // The renderer's address becomes the callback's user pointer.
    check(Pa_OpenStream(&stream, nullptr, &output, parameters.sample_rate, parameters.frames_per_buffer, paNoFlag,
                        &portaudio_callback, &renderer),
          "opening OutputStream");
    return std::make_unique<PortAudioStream>(stream);
  }

 private:
  PaDeviceIndex device_index(std::string_view host_api) const {
    // Every device query passes through here, so any query on an unavailable backend throws with
    // the initialisation failure text.
    if (!initialised_) throw AudioOutputError("PortAudio not initialized: " + reason_);
    PaDeviceIndex index = paNoDevice;
    // An empty host API name selects PortAudio's default output device; otherwise the named API's
    // default output device is used.
    if (host_api.empty()) {
      index = Pa_GetDefaultOutputDevice();
    } else {
      index = host_api_output_device(host_api);
    }
    // Either path can give paNoDevice (negative) when there is no output device, and that throws
    // here too.
    if (index < 0 || !Pa_GetDeviceInfo(index)) throw AudioOutputError(fmt::format("Error querying device {}", index));
    return index;
  }

  // Compares names exactly and returns the first matching API's default output device; a name that
  // matches no API throws.
  static PaDeviceIndex host_api_output_device(std::string_view name) {
    for (PaHostApiIndex api = 0; api < Pa_GetHostApiCount(); ++api) {
      const PaHostApiInfo* info = Pa_GetHostApiInfo(api);
      if (info && name == info->name) return info->defaultOutputDevice;
    }
    throw AudioOutputError(fmt::format("Error querying host API '{}'", name));
  }

  bool initialised_ = false;
  std::string reason_;
};

// Set by ScopedAudioOutput; while it is null, audio_output uses PortAudio.
AudioOutput* installed_backend = nullptr;

}  // namespace

// The PortAudio backend is a function-local static, created only by the first call that finds no
// installed backend, so a program that always installs its own backend never initialises
// PortAudio.
AudioOutput& audio_output() {
  if (installed_backend) return *installed_backend;
  static PortAudioOutput portaudio;
  return portaudio;
}

// Scopes nest: each one restores the backend that was installed before it, so they must be
// destroyed in the reverse order of construction.
ScopedAudioOutput::ScopedAudioOutput(AudioOutput& backend) : previous_(installed_backend) {
  installed_backend = &backend;
}

ScopedAudioOutput::~ScopedAudioOutput() { installed_backend = previous_; }

}  // namespace qiro
