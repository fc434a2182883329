#pragma once
// A scripted stand-in for the PortAudio backend of core/audio_output.
//
//   qiro::testing::FakeAudioOutput fake;          // available, device "Fake Device" at 48000 Hz
//   fake.device.reset();                       // no default output device
//   fake.open_error = "Error opening OutputStream: Invalid device [PaErrorCode -9996]";
//   qiro::ScopedAudioOutput use(fake);          // components created now use the fake
//   ...
//   std::vector<float> block = fake.render(1024);   // one buffer from the running stream
//
// Streams never run by themselves: render() calls the renderer of the most
// recently opened stream that is started, on the calling thread.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/audio_output.h"

namespace qiro::testing {

class FakeAudioOutput : public AudioOutput {
 public:
  struct StreamRecord {
    OutputStreamParameters parameters;
    AudioRenderer* renderer = nullptr;
    bool started = false;
    bool closed = false;
    int start_calls = 0;
    int stop_calls = 0;
  };

  bool is_available = true;
  std::string version = "Fake Audio 1.0";
  std::string reason;
  std::optional<OutputDeviceInfo> device = OutputDeviceInfo{"Fake Device", 48000.0};
  std::string open_error;   // non-empty: open_stream throws this text
  std::string start_error;  // non-empty: start throws this text
  // Every stream ever opened, in order (records outlive their streams).
  std::vector<std::shared_ptr<StreamRecord>> streams;

  bool available() const override { return is_available; }
  std::string library_version() const override { return is_available ? version : ""; }
  std::string unavailable_reason() const override { return reason; }

  OutputDeviceInfo default_output_device(std::string_view) override {
    if (!device) throw AudioOutputError("Error querying device -1");
    return *device;
  }

  std::unique_ptr<OutputStream> open_stream(const OutputStreamParameters& parameters,
                                            AudioRenderer& renderer) override {
    if (!device) throw AudioOutputError("Error querying device -1");
    if (!open_error.empty()) throw AudioOutputError(open_error);
    auto record = std::make_shared<StreamRecord>();
    record->parameters = parameters;
    record->renderer = &renderer;
    streams.push_back(record);
    return std::make_unique<Stream>(record, start_error);
  }

  // Streams opened and not yet closed.
  int open_stream_count() const {
    int count = 0;
    for (const auto& s : streams) count += s->closed ? 0 : 1;
    return count;
  }

  // One buffer of frames x 2 samples from the newest started stream; empty
  // when no stream is running.
  std::vector<float> render(std::size_t frames, unsigned status_flags = 0) {
    for (auto it = streams.rbegin(); it != streams.rend(); ++it) {
      if (!(*it)->started || (*it)->closed) continue;
      std::vector<float> block(frames * 2, -99.0f);  // the renderer must overwrite every sample
      (*it)->renderer->render_output(block.data(), frames, status_flags);
      return block;
    }
    return {};
  }

 private:
  class Stream : public OutputStream {
   public:
    Stream(std::shared_ptr<StreamRecord> record, std::string start_error)
        : record_(std::move(record)), start_error_(std::move(start_error)) {}
    ~Stream() override { record_->closed = true; }
    void start() override {
      ++record_->start_calls;
      if (!start_error_.empty()) throw AudioOutputError(start_error_);
      record_->started = true;
    }
    void stop() override {
      ++record_->stop_calls;
      record_->started = false;
    }
    void close() override {
      record_->started = false;
      record_->closed = true;
    }
    bool is_active() const override { return record_->started; }

   private:
    std::shared_ptr<StreamRecord> record_;
    std::string start_error_;
  };
};

}  // namespace qiro::testing
