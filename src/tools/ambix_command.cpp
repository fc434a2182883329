/*
 * Converts a .qiro file to an AmbiX WAV. The reader's layers (all of them, or the one named) are
 * summed by LayerMixdown, and each channel is scaled by the factor that ambix_channel_factors
 * gives for the file's order and normalisation. The result is then written chunk by chunk as
 * interleaved floats to an extensible WAV writer, which is committed once every frame is written.
 * add_ambix_command registers the subcommand, whose parser callbacks and run function share one
 * options object.
 */
#include "tools/ambix_command.h"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <vector>

#include <CLI/CLI.hpp>

#include "core/base/extensible_wav.h"
#include "core/base/logging.h"
#include "core/qiro/codec/ambix_conversion.h"
#include "core/qiro/codec/io.h"
#include "core/qiro/codec/layer_mixdown.h"
#include "tools/wav_output.h"

namespace qiro::tools {

namespace {
// About 8 MiB of double-precision samples per chunk, whatever the order.
constexpr std::size_t kChunkSamples = std::size_t{1} << 20;

void require_input_file(const std::filesystem::path& input) {
  std::error_code ec;
  // The error_code overload turns a filesystem error into the same "not found" failure instead of
  // a separate exception.
  if (!std::filesystem::is_regular_file(input, ec)) throw std::runtime_error("Input file not found: " + input.string());
}
}  // namespace

void convert_qiro_to_ambix(const AmbixOptions& options) {
  require_input_file(options.input);
  const codec::QIROFileReader reader(options.input);
  const codec::QIROFileInfo& info = reader.get_file_info();
  // The reader vouches for channels = (order + 1)^2; whether a WAV file can
  // hold them is settled before any table or buffer is sized from them.
  check_wav_layout(info.n_channels, info.sample_rate);
  const std::vector<std::string> layers =
      options.layer ? std::vector<std::string>{*options.layer} : reader.get_layer_names();
  codec::LayerMixdown mixdown(reader, layers);

  const std::vector<double> factors = codec::ambix_channel_factors(static_cast<int>(info.order), info.normalization);
  const std::size_t channels = mixdown.channels();
  // One factor is needed per mixed channel; any other count means the order and the channel count
  // disagree.
  if (factors.size() != channels) {
    throw std::invalid_argument("Channel count " + std::to_string(channels) + " does not match order " +
                                std::to_string(info.order));
  }

  // Channel mask 0: AmbiX channels are spherical harmonics, not loudspeaker feeds.
  const FloatWavFormat format{static_cast<int>(channels), static_cast<int>(info.sample_rate), 0};
  ExtensibleFloatWavWriter wav(options.output, format, mixdown.frames());
  // Chunks hold about kChunkSamples samples across all channels, e.g. order 3 (16 channels) gives
  // 65536 frames; both max calls keep the figure at 1 or more.
  const std::size_t chunk_frames = std::max<std::size_t>(1, kChunkSamples / std::max<std::size_t>(1, channels));
  std::vector<double> planar;
  std::vector<float> interleaved;
  for (std::uint64_t start = 0; start < mixdown.frames(); start += chunk_frames) {
    const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(chunk_frames, mixdown.frames() - start));
    // The mixdown returns channel-major data: channel c's `count` samples start at c * count.
    mixdown.read(start, count, planar);
    interleaved.resize(count * channels);
    for (std::size_t c = 0; c < channels; ++c) {
      const double* in = planar.data() + c * count;
      // Interleaves, applies the channel's AmbiX factor, and narrows to 32-bit float for the WAV.
      for (std::size_t i = 0; i < count; ++i) interleaved[i * channels + c] = static_cast<float>(in[i] * factors[c]);
    }
    wav.write(interleaved);
  }
  // The file is completed only after the last chunk; an exception before this point skips it.
  wav.commit();
  get_logger("tools.ambix_command")
      .info("Wrote AmbiX file {} ({} channels, {} Hz, {} layers)", options.output.string(), channels, info.sample_rate,
            layers.size());
}

Subcommand add_ambix_command(CLI::App& parent) {
  // Shared so the options outlive this function: the parser writes into them and the run function
  // reads them later.
  auto options = std::make_shared<AmbixOptions>();
  CLI::App* app = parent.add_subcommand(
      "ambix", "Convert a .qiro scene (all layers summed, or one) to an AmbiX WAV: ACN, SN3D, 32-bit float");
  app->add_option("input", options->input, "Input .qiro file")->required();
  app->add_option("-o,--output", options->output, "Output .wav file")->required();
  // A callback rather than a plain option, so `layer` stays empty unless --layer is given.
  app->add_option_function<std::string>(
      "--layer", [options](const std::string& name) { options->layer = name; }, "Convert only this layer");
  // The run function is called only after parsing, when this subcommand was the one chosen.
  return {app, [options] { return run_reporting_failures("ambix", [&] { convert_qiro_to_ambix(*options); }); }};
}

}  // namespace qiro::tools
