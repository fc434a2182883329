#include "tools/headless_scene.h"

namespace qiro::tools {

OutputDeviceInfo NoAudioOutput::default_output_device(std::string_view) {
  throw AudioOutputError("No audio output in command-line use");
}

std::unique_ptr<OutputStream> NoAudioOutput::open_stream(const OutputStreamParameters&, AudioRenderer&) {
  throw AudioOutputError("No audio output in command-line use");
}

HeadlessScene::HeadlessScene() : registry_(output_) {
  // The box text is "Failed to load: {name}", a blank line, then the reason.
  store_.set_error_box([this](const std::string&, const std::string& text) {
    const auto reason = text.find("\n\n");
    last_load_error_ = reason == std::string::npos ? text : text.substr(reason + 2);
  });
}

}  // namespace qiro::tools
