#include "tools/binaural_command.h"

#include <memory>
#include <stdexcept>
#include <vector>

#include <CLI/CLI.hpp>

#include "core/base/logging.h"
#include "core/qiro/codec/core.h"
#include "core/qiro/codec/io.h"
#include "tools/wav_output.h"

namespace qiro::tools {

void render_qiro_binaurally(const BinauralOptions& options) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(options.input, ec)) {
    throw std::runtime_error("Input file not found: " + options.input.string());
  }
  {
    // Checked before the layers are read into memory.
    const codec::QIROFileInfo info = codec::QIROFileReader(options.input).get_file_info();
    check_wav_layout(2, info.sample_rate);
  }
  codec::QIROCodec codec;
  codec.load_from_file(options.input);
  if (!options.hrtf.empty() && options.hrtf != "default")
    codec.set_binaural_renderer(
        std::make_shared<codec::HRTFData>(codec::load_hrtf_database(options.hrtf, codec.sample_rate())));
  const codec::AmbisonicSignalF mix = codec.process();
  const codec::StereoSignal stereo = codec.binauralize(mix.cast<double>());

  const auto frames = static_cast<std::size_t>(stereo.cols());
  std::vector<float> interleaved(2 * frames);
  for (std::size_t i = 0; i < frames; ++i) {
    interleaved[2 * i] = static_cast<float>(stereo(0, static_cast<Eigen::Index>(i)));
    interleaved[2 * i + 1] = static_cast<float>(stereo(1, static_cast<Eigen::Index>(i)));
  }
  FloatWavWriter wav(options.output, 2, codec.sample_rate(), frames);
  wav.write(interleaved);
  wav.commit();
  get_logger("tools.binaural_command")
      .info("Wrote binaural file {} ({} frames, {} Hz)", options.output.string(), frames, codec.sample_rate());
}

Subcommand add_binaural_command(CLI::App& parent) {
  auto options = std::make_shared<BinauralOptions>();
  CLI::App* app = parent.add_subcommand(
      "binaural", "Render a .qiro scene to headphone stereo (2-channel 32-bit float WAV) with the binaural renderer");
  app->add_option("input", options->input, "Input .qiro file")->required();
  app->add_option("-o,--output", options->output, "Output .wav file")->required();
  app->add_option("--hrtf", options->hrtf,
                  "Measured head: a SOFA file (SimpleFreeFieldHRIR), e.g. /usr/share/libmysofa/default.sofa; "
                  "the synthetic head without it");
  return {app, [options] {
            return run_reporting_failures(
                "binaural", [&] { render_qiro_binaurally(*options); }, "Cannot render " + options->input.string());
          }};
}

}  // namespace qiro::tools
