/*
 * Renders a .qiro file to binaural stereo. Layer metadata decides which layers enter the mixdown
 * and at what gain; the mix is then read block by block and fed to a BinauralWavRender built from
 * the chosen head's filters for the file's order and normalisation. A short final block is
 * zero-padded to the full block size, and the renderer is told how many frames are real.
 * add_binaural_command registers the subcommand and runs the render with a context for failure
 * reports.
 */
#include "tools/binaural_command.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <vector>

#include <CLI/CLI.hpp>

#include "core/base/logging.h"
#include "core/binaural_render.h"
#include "core/qiro/codec/io.h"
#include "core/qiro/codec/layer_mixdown.h"
#include "tools/wav_output.h"

namespace qiro::tools {

namespace {

Logger& logger() { return get_logger("tools.binaural_command"); }

// As the codec facade reads a layer's state from its metadata.
double gain_of(const Value& metadata) {
  // A missing gain reads as 1, a bool as 1 or 0, a number as itself, and any other type as 1.
  const Value* gain = metadata.is_map() ? metadata.as_map().get("current_gain") : nullptr;
  if (gain == nullptr) return 1.0;
  if (gain->is_bool()) return gain->as_bool() ? 1.0 : 0.0;
  return gain->is_number() ? gain->to_double() : 1.0;
}

bool is_muted(const Value& metadata) {
  const Value* muted = metadata.is_map() ? metadata.as_map().get("muted") : nullptr;
  // Absent or null reads as not muted; a nonzero number or non-empty text reads as muted, and any
  // other type (a list or a map) also counts as muted.
  if (muted == nullptr || muted->is_null()) return false;
  if (muted->is_bool()) return muted->as_bool();
  if (muted->is_number()) return muted->to_double() != 0.0;
  if (muted->is_text()) return !muted->as_text().empty();
  return true;
}

}  // namespace

void render_qiro_binaurally(const BinauralOptions& options) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(options.input, ec)) {
    throw std::runtime_error("Input file not found: " + options.input.string());
  }
  const codec::QIROFileReader reader(options.input);
  const codec::QIROFileInfo& info = reader.get_file_info();
  // Checks that a 2-channel WAV at this rate can be written before any layer or head is read.
  check_wav_layout(2, info.sample_rate);
  const int sample_rate = static_cast<int>(info.sample_rate);

  std::vector<std::string> layers;
  std::vector<double> gains;
  for (const std::string& id : reader.get_layer_names()) {
    const Value& metadata = reader.get_layer_metadata(id);
    // Muted layers are dropped; gains stays parallel to layers, one entry each.
    if (is_muted(metadata)) continue;
    layers.push_back(id);
    gains.push_back(gain_of(metadata));
  }
  codec::LayerMixdown mixdown(reader, layers, gains);

  const bool default_head = options.hrtf.empty() || options.hrtf == "default";
  codec::HRTFData head =
      default_head ? codec::default_hrtf_database(sample_rate) : codec::load_hrtf_database(options.hrtf, sample_rate);
  const int order = static_cast<int>(info.order);
  const codec::SHFilterBank& filters = codec::binaural_filters(head, order, info.normalization);
  const std::size_t channels = mixdown.channels();
  // The first filter's row count is the number of channels the head supports; the reported order
  // is sqrt(rows) - 1, e.g. 16 rows gives order 3.
  if (static_cast<std::size_t>(filters[0].rows()) < channels) {
    logger().warning(
        "HRTF database only supports up to order {}, but got signals of order {}. Truncating to available order.",
        static_cast<int>(std::sqrt(static_cast<double>(filters[0].rows()))) - 1, order);
  }

  BinauralWavRender render(options.output, sample_rate, mixdown.frames(), filters, channels);
  const std::size_t block = render.block_size();
  std::vector<double> planar;
  // One full block per channel, laid out as the renderer takes it: channel c at c * block.
  std::vector<double> padded(channels * block, 0.0);
  for (std::uint64_t start = 0; start < mixdown.frames(); start += block) {
    const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(block, mixdown.frames() - start));
    mixdown.read(start, count, planar);
    const double* blocks = planar.data();
    // The last block may be short: with block 1024 and 300 frames left, each channel's 300 samples
    // go to the start of its 1024 slot, the rest zeros.
    if (count < block) {
      std::fill(padded.begin(), padded.end(), 0.0);
      for (std::size_t c = 0; c < channels; ++c)
        std::copy_n(planar.data() + c * count, count, padded.data() + c * block);
      blocks = padded.data();
    }
    // Always a full block of data; `count` tells the renderer how many frames of it are real.
    render.add_block(blocks, block, count);
  }
  // Completes the output once every block is in.
  render.finish();
  logger().info("Wrote binaural file {} ({} frames, {} Hz)", options.output.string(), mixdown.frames(), sample_rate);
}

Subcommand add_binaural_command(CLI::App& parent) {
  auto options = std::make_shared<BinauralOptions>();
  CLI::App* app = parent.add_subcommand(
      "binaural", "Render a .qiro scene to headphone stereo (2-channel 32-bit float WAV) with the binaural renderer");
  app->add_option("input", options->input, "Input .qiro file")->required();
  app->add_option("-o,--output", options->output, "Output .wav file")->required();
  app->add_option("--hrtf", options->hrtf,
                  std::string("Measured head: a SOFA file (SimpleFreeFieldHRIR); default ") + codec::kDefaultSofaPath +
                      " (MIT KEMAR), the synthetic head when that file is missing");
  // The context goes before reasons that carry none of their own, such as running out of memory:
  // "Cannot render IN.qiro".
  return {app, [options] {
            return run_reporting_failures(
                "binaural", [&] { render_qiro_binaurally(*options); }, "Cannot render " + options->input.string());
          }};
}

}  // namespace qiro::tools
