/*
 * Checks the extensible float WAV header builder and its writer. Header cases parse the returned
 * bytes as RIFF chunks and check every field of the RIFF or RF64 form, ds64, fmt, fact and data
 * chunks against the format and frame count. Error cases cover layouts whose fields would
 * overflow. Round-trip cases write samples through ExtensibleFloatWavWriter or, for RF64, by
 * appending raw little-endian floats to a header. They then read the samples back with libsndfile
 * and FFmpeg and compare bit patterns. Misuse cases check that the writer refuses partial or
 * surplus frames and leaves the target untouched when commit fails.
 */
#include "core/base/extensible_wav.h"

#include <sndfile.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "integration/audio_decoders.h"
#include "support/temp_dir.h"
#include "tools/riff_chunks.h"

namespace qiro {
namespace {

using qiro::testing::little_endian;
using qiro::testing::parse_riff;
using qiro::testing::RiffFile;

// These are the 16 bytes the fmt chunk must hold at offset 24. The explicit length keeps the
// embedded zero bytes, where the plain char* constructor would stop at the first one.
const std::string kFloatGuid("\x03\x00\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 16);

struct HeaderCase {
  const char* name;
  FloatWavFormat format;
  std::uint64_t frames;
  bool rf64;
};

class ExtensibleWavHeader : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(ExtensibleWavHeader, DescribesTheFloatSamplesThatFollow) {
  const HeaderCase c = GetParam();
  const std::string header = extensible_float_wav_header(c.format, c.frames, c.rf64);
  const RiffFile file = parse_riff(header);
  // Each sample is a 32-bit float, so a frame takes 4 bytes per channel: four channels give 16
  // bytes.
  const auto block_align = static_cast<std::uint64_t>(4 * c.format.channels);
  const std::uint64_t data_size = c.frames * block_align;
  // The RIFF size counts everything after its own 8 bytes (form id and size field), including the
  // samples that will follow. For FirstOrderAmbix that is the header minus 8 plus 1000 × 16 =
  // 16000 data bytes.
  const std::uint64_t riff_size = header.size() - 8 + data_size;

  EXPECT_EQ(file.form, c.rf64 ? "RF64" : "RIFF");
  // In RF64 the 32-bit size fields hold 0xFFFFFFFF and the real sizes live in ds64.
  EXPECT_EQ(file.form_size, c.rf64 ? 0xFFFFFFFFu : riff_size);
  EXPECT_EQ(file.has("ds64"), c.rf64);
  if (c.rf64) {
    const std::string& ds64 = file.chunk("ds64").body;
    ASSERT_EQ(ds64.size(), 28u);
    // ds64 must be the first chunk, so a reader has the 64-bit sizes before it reaches data.
    EXPECT_EQ(file.chunks.front().id, "ds64");
    // ds64 holds the RIFF size, the data size and the sample count as 64-bit values, then a 32-bit
    // table length of zero with no entries: 28 bytes in all.
    EXPECT_EQ(little_endian(ds64, 0, 8), riff_size);
    EXPECT_EQ(little_endian(ds64, 8, 8), data_size);
    EXPECT_EQ(little_endian(ds64, 16, 8), c.frames);
    EXPECT_EQ(little_endian(ds64, 24, 4), 0u);
  }

  // The fmt fields by byte offset are format tag, channels, sample rate, byte rate, block align,
  // bits per sample, extension size, valid bits, channel mask, then the subformat bytes.
  const std::string& fmt = file.chunk("fmt ").body;
  ASSERT_EQ(fmt.size(), 42u);
  // 0xFFFE is the WAVE_FORMAT_EXTENSIBLE tag.
  EXPECT_EQ(little_endian(fmt, 0, 2), 0xFFFEu);
  EXPECT_EQ(little_endian(fmt, 2, 2), static_cast<std::uint64_t>(c.format.channels));
  EXPECT_EQ(little_endian(fmt, 4, 4), static_cast<std::uint64_t>(c.format.sample_rate));
  // The byte rate is rate × block align: 48000 × 16 = 768000 for four channels.
  EXPECT_EQ(little_endian(fmt, 8, 4), static_cast<std::uint64_t>(c.format.sample_rate) * block_align);
  EXPECT_EQ(little_endian(fmt, 12, 2), block_align);
  EXPECT_EQ(little_endian(fmt, 14, 2), 32u);
  EXPECT_EQ(little_endian(fmt, 16, 2), 22u);  // extension size
  EXPECT_EQ(little_endian(fmt, 18, 2), 32u);  // valid bits
  EXPECT_EQ(little_endian(fmt, 20, 4), c.format.channel_mask);
  EXPECT_EQ(fmt.substr(24, 16), kFloatGuid);
  EXPECT_EQ(little_endian(fmt, 40, 2), 0u);

  // fact holds the frame count in 32 bits, so RF64 puts 0xFFFFFFFF there too.
  EXPECT_EQ(little_endian(file.chunk("fact").body, 0, 4), c.rf64 ? 0xFFFFFFFFu : c.frames);
  EXPECT_EQ(file.chunks.back().id, "data");
  EXPECT_EQ(file.chunks.back().size, c.rf64 ? 0xFFFFFFFFu : data_size);
  // data is the last chunk and its body starts exactly at the header's end, so samples can be
  // appended straight after the returned string.
  EXPECT_EQ(file.chunks.back().offset, header.size()) << "the samples follow the header";
  EXPECT_FALSE(file.has("PEAK"));
}

// SeventhOrderRf64 needs 64 × 4 × 20,000,000 = 5,120,000,000 data bytes, more than a 32-bit field
// can hold, hence RF64. StereoWithSpeakerMask checks that a nonzero mask is copied into fmt.
INSTANTIATE_TEST_SUITE_P(Layouts, ExtensibleWavHeader,
                         ::testing::Values(HeaderCase{"EmptyMono", {1, 44100, 0}, 0, false},
                                           HeaderCase{"FirstOrderAmbix", {4, 48000, 0}, 1000, false},
                                           HeaderCase{"StereoWithSpeakerMask", {2, 44100, 0x3}, 7, false},
                                           HeaderCase{"SeventhOrderRf64", {64, 96000, 0}, 20'000'000, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ExtensibleWavHeaderErrors, RefusesLayoutsTheFieldsCannotHold) {
  // The refused layouts are: zero channels; 16384 channels, whose block align of 65536 overflows
  // the 16-bit field; a zero rate; and 16383 channels at 96000 Hz, whose byte rate of 4 × 16383 ×
  // 96000 = 6,291,072,000 overflows 32 bits. At 48000 Hz the same count gives 3,145,536,000, which
  // fits, so the last check accepts it.
  const FloatWavFormat refused[] = {{0, 48000, 0}, {16384, 48000, 0}, {2, 0, 0}, {16383, 96000, 0}};
  for (const auto& format : refused) {
    EXPECT_THROW(extensible_float_wav_header(format, 10, false), std::invalid_argument)
        << format.channels << " channels at " << format.sample_rate;
  }
  // 64 × 4 × 20,000,000 bytes cannot fit in the 32-bit RIFF size when rf64 is false.
  EXPECT_THROW(extensible_float_wav_header({64, 48000, 0}, 20'000'000, false), std::invalid_argument)
      << "more than 4 GiB of data in RIFF";
  EXPECT_NO_THROW(extensible_float_wav_header({16383, 48000, 0}, 10, false));
}

// Values a plain copy must keep bit for bit: signs, gains above 1 (AmbiX
// channels reach 3.5), tiny and subnormal magnitudes.
std::vector<float> test_samples(std::size_t frames, int channels) {
  std::vector<float> samples(frames * static_cast<std::size_t>(channels));
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] = static_cast<float>(std::sin(0.37 * static_cast<double>(i)) * 3.5);
  }
  // The special values replace the first three samples, so in multichannel cases they are spread
  // over the channels of frame 0.
  if (samples.size() >= 3) {
    samples[0] = -0.0f;
    samples[1] = 1e-40f;
    samples[2] = -3.4e38f;
  }
  return samples;
}

struct RoundTripCase {
  int channels;
  bool rf64;
};

class ExtensibleWavRoundTrip : public ::testing::TestWithParam<RoundTripCase> {
 protected:
  // Each round-trip case gets its own folder for out.wav.
  qiro::testing::TempDir dir_;
};

// RIFF files come from the writer; RF64 needs more than 4 GiB there, so the
// RF64 file is put together from the same header function by hand.
TEST_P(ExtensibleWavRoundTrip, LibsndfileAndFfmpegReadTheSamplesBackExactly) {
  const RoundTripCase c = GetParam();
  constexpr std::size_t kFrames = 300;
  const FloatWavFormat format{c.channels, 48000, 0};
  const std::vector<float> samples = test_samples(kFrames, c.channels);
  const auto path = dir_ / "out.wav";
  if (c.rf64) {
    // The header announces 300 frames, so the RF64 reader must take its sizes from ds64 even
    // though the file is small.
    std::string bytes = extensible_float_wav_header(format, kFrames, true);
    for (float sample : samples) {
      const auto bits = std::bit_cast<std::uint32_t>(sample);
      // The bytes go out least significant first, the WAV byte order, whatever the host's order.
      for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>((bits >> (8 * i)) & 0xFF));
    }
    qiro::testing::write_bytes(path, bytes);
  } else {
    ExtensibleFloatWavWriter writer(path, format, kFrames);
    // Two writes, split at half the samples (150 frames each), check that writes accumulate into
    // one data chunk.
    writer.write(std::span(samples).first(samples.size() / 2));
    writer.write(std::span(samples).subspan(samples.size() / 2));
    writer.commit();
  }

  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
  // libsndfile reports a RIFF extensible file as WAVEX and the other as RF64, each with the float
  // subtype.
  EXPECT_EQ(info.format, (c.rf64 ? SF_FORMAT_RF64 : SF_FORMAT_WAVEX) | SF_FORMAT_FLOAT);
  EXPECT_EQ(info.channels, c.channels);
  EXPECT_EQ(info.samplerate, 48000);
  ASSERT_EQ(info.frames, static_cast<sf_count_t>(kFrames));
  std::vector<float> from_sndfile(samples.size());
  EXPECT_EQ(sf_readf_float(file, from_sndfile.data(), info.frames), info.frames);
  sf_close(file);
  // memcmp compares bits rather than float values. -0.0 == 0.0 holds, so a lost sign would pass a
  // value comparison.
  EXPECT_EQ(std::memcmp(from_sndfile.data(), samples.data(), samples.size() * sizeof(float)), 0);

  // FFmpeg acts as a second, independent reader of the same file.
  const DecodedAudio decoded = decode_with_ffmpeg(path.string(), 60.0);
  EXPECT_EQ(decoded.channels, c.channels);
  EXPECT_EQ(decoded.sample_rate, 48000);
  ASSERT_EQ(decoded.buffer->frames(), kFrames);
  std::size_t differing = 0;
  for (std::size_t f = 0; f < kFrames; ++f) {
    for (std::size_t ch = 0; ch < static_cast<std::size_t>(c.channels); ++ch) {
      // The decoded value is cast back to float, so any conversion on the way must be lossless for
      // the bits to match.
      const auto value = static_cast<float>(decoded.buffer->sample(f, ch));
      if (std::memcmp(&value, &samples[f * static_cast<std::size_t>(c.channels) + ch], sizeof value) != 0) ++differing;
    }
  }
  EXPECT_EQ(differing, 0u);
}

INSTANTIATE_TEST_SUITE_P(Containers, ExtensibleWavRoundTrip,
                         ::testing::Values(RoundTripCase{1, false}, RoundTripCase{4, false}, RoundTripCase{64, false},
                                           RoundTripCase{4, true}, RoundTripCase{64, true}),
                         [](const auto& info) {
                           // This gives names such as 64ChannelsInRf64.
                           return std::to_string(info.param.channels) + "ChannelsIn" +
                                  (info.param.rf64 ? "Rf64" : "Riff");
                         });

class ExtensibleWavWriterMisuse : public ::testing::Test {
 protected:
  qiro::testing::TempDir dir_;
  std::filesystem::path target_ = dir_ / "out.wav";
  std::vector<float> frames_ = std::vector<float>(4 * 3, 0.25f);  // 3 frames of 4 channels
};

TEST_F(ExtensibleWavWriterMisuse, FewerFramesThanAnnouncedAreNotCommitted) {
  // A previous file at the target shows whether a failed commit overwrites it.
  qiro::testing::write_bytes(target_, "previous");
  {
    ExtensibleFloatWavWriter writer(target_, {4, 48000, 0}, 4);
    writer.write(frames_);
    // Four frames were announced but only 3 written, so commit refuses.
    EXPECT_THROW(writer.commit(), std::logic_error);
  }
  EXPECT_EQ(qiro::testing::read_bytes(target_), "previous");
  // Afterwards the folder must hold only out.wav, a count of 1, with the old contents.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()), {}), 1) << "a temporary file was left";
}

TEST_F(ExtensibleWavWriterMisuse, MoreFramesOrAPartialFrameAreRefused) {
  ExtensibleFloatWavWriter writer(target_, {4, 48000, 0}, 3);
  // 5 samples are one frame and a quarter at 4 channels, so the write is refused as a partial
  // frame.
  EXPECT_THROW(writer.write(std::span(frames_).first(5)), std::logic_error);
  writer.write(std::span(frames_).first(8));
  // Another 2 frames would make 4 against the 3 announced. The refused write adds nothing, because
  // the next 1-frame write is accepted and completes the count.
  EXPECT_THROW(writer.write(std::span(frames_).first(8)), std::logic_error);
  writer.write(std::span(frames_).first(4));
  writer.commit();
  // 3 frames × 4 channels × 4 bytes = 48 bytes follow the header.
  EXPECT_EQ(std::filesystem::file_size(target_), extensible_float_wav_header({4, 48000, 0}, 3, false).size() + 48);
}

}  // namespace
}  // namespace qiro
