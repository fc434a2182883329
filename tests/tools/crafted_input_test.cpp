// `qiro info`, `ambix` and `binaural` on crafted .qiro files: headers that
// contradict themselves are refused before anything is sized from them, and
// a header's sample count that no byte of the file backs is not trusted.

#include <sndfile.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/sound_file.h"

#include "core/qiro/codec/io.h"
#include "support/temp_dir.h"
#include "tools/cli_runner.h"

namespace qiro::tools {
namespace {

using qiro::testing::read_bytes;
using qiro::testing::run_qiro;
using qiro::testing::write_bytes;
using testing::read_wav;

// The defaults form a consistent header: order 1 with its 4 channels, 48000 Hz and no samples.
struct HeaderFields {
  std::uint16_t order = 1;
  std::uint16_t channels = 4;
  std::uint32_t sample_rate = 48000;
  std::uint32_t n_samples = 0;
};

// A bare 26-byte header without layer records.
std::string header_only(const HeaderFields& f) {
  // The header is 26 bytes: the 4-byte tag, then fields of 2, 2, 2, 4, 4, 4, 2 and 2 bytes.
  std::string bytes = "QIRO";
  // put writes value in little-endian order, one byte at a time from the lowest byte, over size
  // bytes.
  auto put = [&](std::uint64_t value, int size) {
    for (int i = 0; i < size; ++i) bytes += static_cast<char>((value >> (8 * i)) & 0xFF);
  };
  put(1, 2);
  put(f.order, 2);
  put(f.channels, 2);
  put(f.sample_rate, 4);
  put(32, 4);
  put(f.n_samples, 4);
  put(0, 2);  // no layers
  put(1, 2);  // SN3D
  return bytes;
}

// One crafted header: the command words, the header fields and the expected error text.
struct CraftedCase {
  const char* name;
  std::vector<std::string> command;  // before the input; "-o out.wav" follows for ambix and binaural
  HeaderFields header;
  const char* message;
};

// Each parameter gets a fresh temporary folder.
class CraftedHeaders : public ::testing::TestWithParam<CraftedCase> {
 protected:
  qiro::testing::TempDir dir_;
};

TEST_P(CraftedHeaders, ExitOneWithOneLineAndTheOutputUntouched) {
  const CraftedCase& c = GetParam();
  const auto input = dir_ / "crafted.qiro";
  const auto output = dir_ / "out.wav";
  write_bytes(input, header_only(c.header));
  write_bytes(output, "previous");
  std::vector<std::string> args = c.command;
  args.push_back(input.string());
  // Only ambix and binaural take -o. info has no output, yet the pre-written out.wav must still be
  // unchanged.
  if (c.command.front() != "info") args.insert(args.end(), {"-o", output.string()});

  const auto result = run_qiro(args);
  EXPECT_EQ(result.exit_code, 1);
  // Messages that start with "QIRO header" also name the input file after ": ". The WAV limit
  // messages do not.
  EXPECT_EQ(result.last_error_line(),
            "qiro " + c.command.front() + ": " + c.message +
                (std::string(c.message).starts_with("QIRO header") ? ": " + input.string() : ""));
  EXPECT_TRUE(result.out.empty()) << result.out;
  EXPECT_EQ(read_bytes(output), "previous");
  // Exactly two entries, the input and the old output, so nothing temporary is left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()), {}), 2);
}

// The channel counts are (order + 1)^2, for example 18770^2 = 352312900 and 2817^2 = 7935489. For
// order 65535, 65536^2 = 4294967296 = 2^32 is reported in full. Order 32 has a consistent 1089 =
// 33^2 channels, which a WAV file still cannot hold. Binaural reports 2 channels, its output
// count, and 4000000000 Hz is above the largest int.
INSTANTIATE_TEST_SUITE_P(
    Files, CraftedHeaders,
    ::testing::Values(
        CraftedCase{
            "InfoOfOrder18769", {"info"}, {18769, 4}, "QIRO header has 4 channels, but order 18769 has 352312900"},
        CraftedCase{
            "AmbixOfOrder18769", {"ambix"}, {18769, 4}, "QIRO header has 4 channels, but order 18769 has 352312900"},
        CraftedCase{"AmbixOfOrder2816", {"ambix"}, {2816, 4}, "QIRO header has 4 channels, but order 2816 has 7935489"},
        CraftedCase{"AmbixOfOrder65535",
                    {"ambix"},
                    {65535, 65535},
                    "QIRO header has 65535 channels, but order 65535 has 4294967296"},
        CraftedCase{"BinauralOfOrder18769",
                    {"binaural"},
                    {18769, 4},
                    "QIRO header has 4 channels, but order 18769 has 352312900"},
        CraftedCase{"AmbixOfMoreChannelsThanAWavHolds",
                    {"ambix"},
                    {32, 1089},
                    "A WAV file cannot hold 1089 channels at 48000 Hz"},
        CraftedCase{"AmbixAtNoSampleRate", {"ambix"}, {1, 4, 0}, "A WAV file cannot hold 4 channels at 0 Hz"},
        CraftedCase{"BinauralAtNoSampleRate", {"binaural"}, {1, 4, 0}, "A WAV file cannot hold 2 channels at 0 Hz"},
        CraftedCase{"BinauralBeyondAnIntRate",
                    {"binaural"},
                    {1, 4, 4'000'000'000u},
                    "A WAV file cannot hold 2 channels at 4000000000 Hz"}),
    [](const ::testing::TestParamInfo<CraftedCase>& info) { return std::string(info.param.name); });

// A file without layers backs no sample at all: both commands write an empty
// file, whatever the header's sample count claims.
struct EmptySceneCase {
  // Test name, command word, and the channel count the output must have.
  const char* name;
  const char* command;
  int channels;
};

class SceneWithoutLayers : public ::testing::TestWithParam<EmptySceneCase> {
 protected:
  qiro::testing::TempDir dir_;
};

// The header claims order 3 with 16 channels but has no layer records.
TEST_P(SceneWithoutLayers, GivesAnEmptyFileWhateverTheHeaderClaims) {
  const auto input = dir_ / "empty.qiro";
  const auto output = dir_ / "empty.wav";
  // The claimed sample counts run from 0 to 4294967295, the largest 32-bit value, and none of them
  // may change the result.
  for (const std::uint32_t claimed : {0u, 1u, 4'294'967'295u}) {
    write_bytes(input, header_only({.order = 3, .channels = 16, .sample_rate = 48000, .n_samples = claimed}));
    const auto result = run_qiro({GetParam().command, input.string(), "-o", output.string()});
    ASSERT_EQ(result.exit_code, 0) << claimed << ": " << result.err;
    const auto wav = read_wav(output);
    EXPECT_EQ(wav.info.frames, 0) << claimed;
    EXPECT_EQ(wav.info.channels, GetParam().channels);
    // Staying under 4096 bytes shows the claimed sample count did not size the output.
    EXPECT_LT(std::filesystem::file_size(output), 4096u);
  }
}

// ambix keeps the 16 channels of order 3, while binaural always writes 2.
INSTANTIATE_TEST_SUITE_P(Commands, SceneWithoutLayers,
                         ::testing::Values(EmptySceneCase{"Ambix", "ambix", 16},
                                           EmptySceneCase{"Binaural", "binaural", 2}),
                         [](const ::testing::TestParamInfo<EmptySceneCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace qiro::tools
