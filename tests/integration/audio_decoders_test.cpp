/*
 * Tests the two decoders, decode_with_sndfile (libsndfile) and decode_with_ffmpeg. Each returns a
 * DecodedAudio with rate, channels, libsndfile-style subtype and major format names, and a buffer.
 * The libsndfile path gives float64, one-dimensional for mono. The FFmpeg path gives float32
 * frames x channels even for mono, named "float32" and "converted". Both apply a length limit in
 * seconds, refuse non-audio files with a DecodeError kind, and the tests cover block-sized reads
 * and truncated files. Compressed cases build their inputs with the ffmpeg command-line tool and
 * skip when it is absent.
 */
#include "integration/audio_decoders.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "integration/audio_fixtures.h"
#include "support/temp_dir.h"

namespace qiro {
namespace {

using testing::TempDir;

// Limit in seconds for tests that are not about length; the 0.25 s to 2 s files here stay well
// below it.
constexpr double kLimit = 900.0;

struct SndfileCase {
  const char* name;
  const char* file;
  int format;
  int channels;
  const char* subtype;
  const char* major;
  // Only the Opus case sets its own rate, 48000.
  int rate = 22050;
};

class SndfileFormats : public ::testing::TestWithParam<SndfileCase> {};

TEST_P(SndfileFormats, DecodesAtOwnRateAndChannelsWithLibsndfileNames) {
  const auto& c = GetParam();
  TempDir dir;
  // Writes a 0.25 s sine in the case's container, encoding, channel count and rate.
  testing::write_sine_file(dir / c.file, 0.25, c.channels, c.rate, c.format);

  const DecodedAudio decoded = decode_with_sndfile((dir / c.file).string(), kLimit);

  EXPECT_EQ(decoded.sample_rate, c.rate);
  EXPECT_EQ(decoded.channels, c.channels);
  EXPECT_EQ(decoded.subtype, c.subtype);
  EXPECT_EQ(decoded.major_format, c.major);
  EXPECT_EQ(decoded.buffer->sample_type(), SampleType::Float64);
  EXPECT_EQ(decoded.buffer->channels(), static_cast<std::size_t>(c.channels));
  // Mono from the primary decoder is one-dimensional; more channels are frames x channels.
  EXPECT_EQ(decoded.buffer->is_one_dimensional(), c.channels == 1);
  // Allows 2% either way around 0.25 s of frames. At 22050 Hz that is 5512.5 ± about 110 frames,
  // room for encoders that pad or trim.
  EXPECT_NEAR(static_cast<double>(decoded.buffer->frames()), 0.25 * c.rate, 0.25 * c.rate * 0.02);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, SndfileFormats,
    ::testing::Values(SndfileCase{"Wav16Mono", "m16.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, "PCM_16", "WAV"},
                      SndfileCase{"Wav24Stereo", "s24.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 2, "PCM_24", "WAV"},
                      SndfileCase{"WavFloatMono", "f32.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, "FLOAT", "WAV"},
                      SndfileCase{"Wavex16SixChannels", "x.wav", SF_FORMAT_WAVEX | SF_FORMAT_PCM_16, 6, "PCM_16",
                                  "WAVEX"},
                      SndfileCase{"Aiff16Stereo", "s.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 2, "PCM_16", "AIFF"},
                      SndfileCase{"Flac24Stereo", "s.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 2, "PCM_24", "FLAC"},
                      SndfileCase{"OggVorbisMono", "m.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 1, "VORBIS", "OGG"},
                      SndfileCase{"OggOpusStereo", "s.opus", SF_FORMAT_OGG | SF_FORMAT_OPUS, 2, "OPUS", "OGG", 48000}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SndfileDecoder, KeepsSamplesExactlyAsTheLibraryNormalisesThem) {
  TempDir dir;
  // 16-bit integers read back as value / 32768; floats read back unchanged.
  const std::vector<short> integers = {0, 16384, -16384, 32767, -32768, 8192};
  // SF_INFO fields in order are frames, sample rate, channels, format, sections and seekable; this
  // asks for 44100 Hz stereo 16-bit WAV.
  SF_INFO info{0, 44100, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 0, 0};
  SNDFILE* file = sf_open((dir / "s16.wav").c_str(), SFM_WRITE, &info);
  ASSERT_NE(file, nullptr);
  // Three stereo frames use all six shorts.
  sf_writef_short(file, integers.data(), 3);
  sf_close(file);
  // For example, 8192 / 32768 = 0.25 and -32768 / 32768 = -1.0; 32767 falls just short of 1.0.
  const std::vector<double> pcm = {0.0, 0.5, -0.5, 32767.0 / 32768.0, -1.0, 0.25};
  const std::vector<double> floats = {0.125, -0.75, 0.3125};
  testing::write_sound_file(dir / "f.wav", floats, 1, 48000, SF_FORMAT_WAV | SF_FORMAT_FLOAT);

  const DecodedAudio stereo = decode_with_sndfile((dir / "s16.wav").string(), kLimit);
  EXPECT_EQ(stereo.buffer->shape_text(), "(3, 2)");
  EXPECT_EQ(stereo.buffer->to_double(), pcm);

  const DecodedAudio mono = decode_with_sndfile((dir / "f.wav").string(), kLimit);
  // A mono file decodes to a one-dimensional buffer of 3 samples, shape "(3,)".
  EXPECT_EQ(mono.buffer->shape_text(), "(3,)");
  EXPECT_EQ(mono.buffer->to_double(), floats);
}

TEST(SndfileDecoder, RefusesAudioLongerThanTheLimitButAcceptsTheLimitItself) {
  TempDir dir;
  const std::vector<double> silence(8001, 0.0);
  // 8001 frames at 8000 Hz is 1.000125 s, just over a 1 s limit, while 8000 frames is exactly 1 s.
  testing::write_sound_file(dir / "over.wav", silence, 1, 8000, SF_FORMAT_WAV | SF_FORMAT_PCM_U8);
  testing::write_sound_file(dir / "exact.wav", std::vector<double>(8000, 0.0), 1, 8000,
                            SF_FORMAT_WAV | SF_FORMAT_PCM_U8);

  // A limit of one second stands in for the 900-second rule.
  try {
    decode_with_sndfile((dir / "over.wav").string(), 1.0);
    FAIL() << "expected AudioTooLongError";
  } catch (const AudioTooLongError& e) {
    // The error reports the duration as frames over rate, 8001 / 8000.
    EXPECT_DOUBLE_EQ(e.duration_seconds(), 8001.0 / 8000.0);
  }
  // A file exactly at the limit is accepted, so the limit is inclusive.
  EXPECT_EQ(decode_with_sndfile((dir / "exact.wav").string(), 1.0).buffer->frames(), 8000u);
}

// Reads go in blocks of 65536 samples; lengths on and beside a block's edge
// come back whole and in order.
class SndfileLengths : public ::testing::TestWithParam<std::tuple<std::size_t, int>> {};

TEST_P(SndfileLengths, DecodeEveryFrameInOrder) {
  const auto [frames, channels] = GetParam();
  TempDir dir;
  std::vector<double> ramp(frames * static_cast<std::size_t>(channels));
  // Values (i % 4096) / 4096 - 0.5 lie in [-0.5, 0.5) and are exact in float, so exact comparison
  // works. Because the ramp runs across the whole file, a block read twice or out of order would
  // change the data.
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<double>(i % 4096) / 4096.0 - 0.5;
  testing::write_sound_file(dir / "ramp.wav", ramp, channels, 8000, SF_FORMAT_WAV | SF_FORMAT_FLOAT);

  const DecodedAudio decoded = decode_with_sndfile((dir / "ramp.wav").string(), kLimit);
  EXPECT_EQ(decoded.buffer->frames(), frames);
  EXPECT_EQ(decoded.buffer->to_double(), ramp);
}

// 65535, 65536, 65537 and 131075 frames, each as mono and stereo. With two channels the same frame
// count is twice as many samples.
INSTANTIATE_TEST_SUITE_P(AroundTheReadBlock, SndfileLengths,
                         ::testing::Combine(::testing::Values(std::size_t{65535}, std::size_t{65536},
                                                              std::size_t{65537}, std::size_t{131072 + 3}),
                                            ::testing::Values(1, 2)),
                         [](const auto& info) {
                           return std::to_string(std::get<0>(info.param)) + "FramesOf" +
                                  std::to_string(std::get<1>(info.param)) + "Channels";
                         });

TEST(SndfileDecoder, FileWithDataCutShortLoadsTheFramesPresent) {
  TempDir dir;
  testing::write_sound_file(dir / "full.wav", std::vector<double>(1000, 0.25), 1, 8000);
  const std::string bytes = testing::read_bytes(dir / "full.wav");
  testing::write_bytes(dir / "cut.wav", bytes.substr(0, bytes.size() - 600));  // 300 frames of PCM_16 gone

  // 1000 frames minus the 300 whose bytes were cut leaves 700, read without an error.
  EXPECT_EQ(decode_with_sndfile((dir / "cut.wav").string(), kLimit).buffer->frames(), 700u);
}

TEST(Decoders, RefuseFilesThatAreNotAudio) {
  TempDir dir;
  testing::write_sound_file(dir / "good.wav", std::vector<double>(1000, 0.25), 1, 8000);
  const std::string bytes = testing::read_bytes(dir / "good.wav");
  // An empty file, plain text, and the first 20 bytes of a real WAV, a header with nothing after
  // it; both decoders must throw for each.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"empty.wav", ""},
      {"text.wav", "This is not audio at all, just some words in a text file.\n"},
      {"header.wav", bytes.substr(0, 20)},
  };
  for (const auto& [name, content] : files) {
    SCOPED_TRACE(name);
    testing::write_bytes(dir / name, content);
    EXPECT_THROW(decode_with_sndfile((dir / name).string(), kLimit), std::runtime_error);
    EXPECT_THROW(decode_with_ffmpeg((dir / name).string(), kLimit), std::runtime_error);
  }
}

// Each decoder says why it could not read a file, so the loader can tell
// the user; a file over a limit is refused with the reason itself.
TEST(Decoders, SayWhyTheyCannotReadAFile) {
  TempDir dir;
  testing::write_bytes(dir / "text.wav", "This is not audio at all, just some words in a text file.\n");
  testing::write_bytes(dir / "none.wav", testing::crafted_wav(1, 0, 0));
  testing::write_bytes(dir / "wide.wav", testing::crafted_wav(1025, 1, 1025));
  // Runs the decode and returns the DecodeError's kind. If no DecodeError is thrown it throws
  // logic_error, which fails the test.
  const auto kind = [](const std::function<void()>& decode) {
    try {
      decode();
    } catch (const DecodeError& e) {
      return e.kind();
    }
    throw std::logic_error("no DecodeError");
  };
  using Kind = DecodeError::Kind;
  // Both decoders must give the same kind for plain text and for a file with no audio.
  for (const auto& [name, expected] : {std::pair{"text.wav", Kind::NotRecognised}, {"none.wav", Kind::NoAudio}}) {
    SCOPED_TRACE(name);
    const std::string path = (dir / name).string();
    EXPECT_EQ(kind([&] { decode_with_sndfile(path, kLimit); }), expected);
    EXPECT_EQ(kind([&] { decode_with_ffmpeg(path, kLimit); }), expected);
  }
  // libsndfile knows only that there are too many; FFmpeg reads the count.
  EXPECT_EQ(kind([&] { decode_with_sndfile((dir / "wide.wav").string(), kLimit); }), Kind::TooManyChannels);
  // FFmpeg's refusal is an AudioRefusedError whose message states both the count found, 1025, and
  // the maximum, 1024.
  try {
    decode_with_ffmpeg((dir / "wide.wav").string(), kLimit);
    ADD_FAILURE() << "no error";
  } catch (const AudioRefusedError& e) {
    EXPECT_STREQ(e.what(), "too many channels (1025, at most 1024)");
  }
}

class CompressedFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skips the whole fixture's tests, not just one, when the tool cannot be found.
    if (!testing::ffmpeg_available()) GTEST_SKIP() << "the ffmpeg command-line tool is not installed";
  }
  TempDir dir_;
};

TEST_F(CompressedFiles, Mp3ReadsThroughLibsndfileUntilNoFramesComeBack) {
  testing::write_sine_file(dir_ / "src.wav", 1.0, 2, 44100);
  // Writes a one-second 44.1 kHz stereo MP3 without a Xing header.
  testing::ffmpeg_convert(dir_ / "src.wav", dir_ / "s.mp3", "-write_xing 0");

  const DecodedAudio decoded = decode_with_sndfile((dir_ / "s.mp3").string(), kLimit);
  EXPECT_EQ(decoded.subtype, "MPEG_LAYER_III");
  EXPECT_EQ(decoded.major_format, "MPEG");
  EXPECT_EQ(decoded.channels, 2);
  // Without a gapless tag the decoder keeps encoder delay and padding.
  EXPECT_GE(decoded.buffer->frames(), 44100u);
  EXPECT_LT(decoded.buffer->frames(), 44100u + 4096u);
  // The limit is applied to the frames actually decoded.
  EXPECT_THROW(decode_with_sndfile((dir_ / "s.mp3").string(), 0.5), AudioTooLongError);
}

TEST_F(CompressedFiles, M4aDecodesThroughFfmpegToFloat32FramesAtStreamLength) {
  testing::write_sine_file(dir_ / "mono.wav", 1.0, 1, 44100);
  testing::write_sine_file(dir_ / "stereo.wav", 0.5, 2, 48000);
  testing::ffmpeg_convert(dir_ / "mono.wav", dir_ / "mono.m4a", "-c:a aac");
  testing::ffmpeg_convert(dir_ / "stereo.wav", dir_ / "stereo.m4a", "-c:a aac");

  // libsndfile cannot open M4A and throws, which is the case the FFmpeg decoder handles.
  EXPECT_THROW(decode_with_sndfile((dir_ / "mono.m4a").string(), kLimit), std::runtime_error);
  const DecodedAudio mono = decode_with_ffmpeg((dir_ / "mono.m4a").string(), kLimit);
  EXPECT_EQ(mono.subtype, "float32");
  EXPECT_EQ(mono.major_format, "converted");
  EXPECT_EQ(mono.buffer->sample_type(), SampleType::Float32);
  EXPECT_EQ(mono.buffer->shape_text(), "(44100, 1)");  // one column, not one-dimensional

  const DecodedAudio stereo = decode_with_ffmpeg((dir_ / "stereo.m4a").string(), kLimit);
  EXPECT_EQ(stereo.sample_rate, 48000);
  // 0.5 s at 48000 Hz is exactly 24000 frames, so the result is cut to the stream's length.
  EXPECT_EQ(stereo.buffer->shape_text(), "(24000, 2)");
  // Planar AAC output is interleaved: the right channel (550 Hz) differs from the left (440 Hz).
  EXPECT_NE(stereo.buffer->channel_as_double(0), stereo.buffer->channel_as_double(1));
}

TEST_F(CompressedFiles, FfmpegRefusesTooLongAudio) {
  testing::write_sine_file(dir_ / "src.wav", 2.0, 1, 8000);
  testing::ffmpeg_convert(dir_ / "src.wav", dir_ / "long.m4a", "-c:a aac");
  EXPECT_THROW(decode_with_ffmpeg((dir_ / "long.m4a").string(), 1.0), AudioTooLongError);
  // The limit holds in the FFmpeg path for a plain WAV too, not only for compressed input.
  EXPECT_THROW(decode_with_ffmpeg((dir_ / "src.wav").string(), 1.0), AudioTooLongError);
}

TEST(FormatNames, ComeFromTheConstantTable) {
  // Only the subtype bits of the combined format are named here, and only the major bits in the
  // RF64 case.
  EXPECT_EQ(sndfile_subtype_name(SF_FORMAT_WAV | SF_FORMAT_PCM_24), "PCM_24");
  EXPECT_EQ(sndfile_subtype_name(SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III), "MPEG_LAYER_III");
  EXPECT_EQ(sndfile_major_format_name(SF_FORMAT_RF64 | SF_FORMAT_PCM_16), "RF64");
  // A major-format value that the table does not list is named "UNKNOWN".
  EXPECT_EQ(sndfile_major_format_name(0x7F0000), "UNKNOWN");
}

}  // namespace
}  // namespace qiro
