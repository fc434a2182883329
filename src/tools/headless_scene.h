#pragma once
// The application's scene without a window or a sound card: the scene model
// over a sample store and a source registry (whose audio output is absent,
// so nothing is ever played), as the main window has them, with the store's
// error box replaced by a record of the last error it would have shown.

#include <string>

#include "core/audio_engine.h"
#include "core/audio_output.h"
#include "integration/sampler_bridge.h"
#include "integration/scene_model.h"

namespace qiro::tools {

// An audio output that is never available; opening anything throws.
class NoAudioOutput : public AudioOutput {
 public:
  bool available() const override { return false; }
  std::string library_version() const override { return {}; }
  std::string unavailable_reason() const override { return "no audio output in command-line use"; }
  OutputDeviceInfo default_output_device(std::string_view host_api = {}) override;
  std::unique_ptr<OutputStream> open_stream(const OutputStreamParameters& parameters, AudioRenderer& renderer) override;
};

class HeadlessScene {
 public:
  HeadlessScene();
  HeadlessScene(const HeadlessScene&) = delete;
  HeadlessScene& operator=(const HeadlessScene&) = delete;

  SamplerBridge& store() { return store_; }
  TransparentAudioEngine& registry() { return registry_; }
  SceneModel& scene() { return scene_; }
  // The reason given by the last error box the store asked for ("" when none).
  const std::string& last_load_error() const { return last_load_error_; }

 private:
  NoAudioOutput output_;
  TransparentAudioEngine registry_;
  SamplerBridge store_;
  SceneModel scene_{store_, registry_};
  std::string last_load_error_;
};

}  // namespace qiro::tools
