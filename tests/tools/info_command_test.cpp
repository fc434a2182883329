/*
 * Runs `qiro info` on a .qiro file that a fixture writes with save_audio_as_qiro, and checks both
 * kinds of output. For the --json document it checks the member names and their order, the header
 * values, the per-layer offsets against QIROFileReader's index, and non-finite metadata. It also
 * checks the lines of the text report, and the exit codes and messages for unreadable files and
 * bad usage.
 */
#include "tools/info_command.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "core/base/json.h"
#include "core/qiro/codec/io.h"
#include "core/qiro_export.h"
#include "support/temp_dir.h"
#include "tools/cli_runner.h"

namespace qiro::tools {
namespace {

using qiro::testing::run_qiro;

class InfoCommandTest : public ::testing::Test {
 protected:
  // An exported scene of two layers at order 1, 48 Hz, 24 and 12 frames.
  std::string exported_scene() {
    LayerAudioMap layers;
    layers.set("Birds", AudioBuffer::make_1d(std::vector<double>(24, 0.1)));
    // The non-ASCII layer name checks that UTF-8 names pass through unchanged in both outputs.
    layers.set("Rüben", AudioBuffer::make_1d(std::vector<double>(12, 0.2)));
    // The NaN and minus infinity values check how non-finite numbers are written and read back.
    ValueMap metadata{{"gain", std::numeric_limits<double>::quiet_NaN()},
                      {"peak", -std::numeric_limits<double>::infinity()}};
    return save_audio_as_qiro(layers, (dir_ / "scene").string(), std::nullopt, metadata, 1, 48);
  }
  qiro::testing::TempDir dir_;
};

TEST_F(InfoCommandTest, JsonDocumentHasExactlyTheDocumentedMembers) {
  const std::string path = exported_scene();
  const auto result = run_qiro({"info", "--json", path});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  const Value doc = json_loads(result.out);
  // keys() is compared as a vector, so the order of the members matters as well as their names.
  EXPECT_EQ(doc.as_map().keys(), (std::vector<std::string>{"version", "order", "n_channels", "sample_rate", "bit_depth",
                                                           "n_samples", "n_layers", "normalization", "layers"}));
  EXPECT_EQ(doc.get("order")->as_int(), 1);
  // Order 1 gives (1 + 1)² = 4 channels.
  EXPECT_EQ(doc.get("n_channels")->as_int(), 4);
  EXPECT_EQ(doc.get("sample_rate")->as_int(), 48);
  // The 24 here is the longer layer's frame count; Rüben keeps its own 12 frames, as its duration
  // shows.
  EXPECT_EQ(doc.get("n_samples")->as_int(), 24);
  EXPECT_EQ(doc.get("normalization")->as_text(), "SN3D");
  const auto& layers = doc.get("layers")->as_list();
  ASSERT_EQ(layers.size(), 2u);
  EXPECT_EQ(layers[1].as_map().keys(), (std::vector<std::string>{"id", "data_offset", "data_size", "metadata"}));
  EXPECT_EQ(layers[1].get("id")->as_text(), "Rüben");
  // For Birds, 4 channels × 24 frames × 4 bytes = 384, the number the text report prints.
  EXPECT_EQ(layers[0].get("data_size")->as_int(), 4 * 24 * 4);
  const codec::QIROFileReader reader(path);
  EXPECT_EQ(layers[1].get("data_offset")->as_int(),
            static_cast<std::int64_t>(reader.layer_index().at("Rüben").data_offset));
  // 12 frames at 48 Hz last 0.25 s.
  EXPECT_EQ(layers[1].get("metadata")->get("duration")->as_real(), 0.25);
  EXPECT_TRUE(std::isnan(layers[0].get("metadata")->get("gain")->as_real()));
  // -Infinity must appear as a bare token in the raw text, while the NaN gain reads back through
  // json_loads as NaN.
  EXPECT_NE(result.out.find("\"peak\": -Infinity"), std::string::npos);
}

TEST_F(InfoCommandTest, TextReportShowsHeaderAndLayers) {
  const auto result = run_qiro({"info", exported_scene()});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  // "0.50 s" is 24 frames at 48 Hz, and "384 bytes" is Birds' data size. The report also prints
  // layer metadata with a "type" entry equal to the layer name.
  for (const char* text : {"Order:", "Sample rate:    48 Hz", "Samples:        24 (0.50 s)", "Normalization:  SN3D",
                           "Layers:         2", "Birds", "Rüben", "384 bytes", "\"type\": \"Birds\""}) {
    EXPECT_NE(result.out.find(text), std::string::npos) << text << "\n" << result.out;
  }
}

TEST_F(InfoCommandTest, BadFilesAndUsageErrors) {
  // Eight bytes that start with "RIFF" are not a valid QIRO file.
  qiro::testing::write_bytes(dir_ / "bad.qiro", "RIFF0000");
  const auto bad = run_qiro({"info", (dir_ / "bad.qiro").string()});
  // A failure at run time exits 1, leaves stdout empty and ends with one message prefixed "qiro
  // info:". Usage errors exit 2.
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_TRUE(bad.out.empty());
  EXPECT_EQ(bad.last_error_line(), "qiro info: Not a valid QIRO file: " + (dir_ / "bad.qiro").string());
  EXPECT_EQ(run_qiro({"info", (dir_ / "missing.qiro").string()}).exit_code, 1);
  EXPECT_EQ(run_qiro({"info"}).exit_code, 2);
  EXPECT_EQ(run_qiro({"info", "--bogus", "x.qiro"}).exit_code, 2);
}

}  // namespace
}  // namespace qiro::tools
