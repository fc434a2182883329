/*
 * Checks the exact wording of the qiro::reason failure texts: how a context message and a reason
 * are joined, how byte sizes, channel counts and file kinds are phrased, and how error numbers and
 * exceptions become readable reasons. Each test compares a call's result with a literal string, so
 * any change to the wording in the library must be made here too.
 */
#include "core/base/failure_reasons.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <new>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace qiro::reason {
namespace {

// The colon and space appear only when both parts are non-empty; an empty reason leaves the
// message as it is, and an empty message leaves only the reason.
TEST(FailureReasons, AreAppendedAfterAColonAndLeaveAMessageWithoutOneAsItIs) {
  EXPECT_EQ(with_reason("Cannot load notes.wav while preserving quality", not_a_file_of_kind("WAV")),
            "Cannot load notes.wav while preserving quality: not a WAV file");
  EXPECT_EQ(with_reason("Cannot load empty.wav while preserving quality", file_is_empty()),
            "Cannot load empty.wav while preserving quality: the file is empty");
  EXPECT_EQ(with_reason("Cannot load x.wav", ""), "Cannot load x.wav");
  EXPECT_EQ(with_reason("", "not enough memory"), "not enough memory");
}

TEST(FailureReasons, SizesUseBinaryUnitsWithOneDecimal) {
  // Units step by 1024: 1023 stays in bytes, 8192 / 1024 gives 8.0 KB, and 5583457484 / 2^30 is
  // about 5.2 GB; a count of exactly 1 takes the singular "byte".
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {
      {0, "0 bytes"},          {1, "1 byte"},          {1023, "1023 bytes"},      {8192, "8.0 KB"},
      {524288000, "500.0 MB"}, {4ULL << 30, "4.0 GB"}, {5583457484ULL, "5.2 GB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(byte_size(bytes), text) << bytes;
  EXPECT_EQ(decodes_beyond_limit(5583457484ULL, 4ULL << 30), "decodes to 5.2 GB, more than the 4.0 GB limit");
  // Without a decoded size, the reason names only the limit.
  EXPECT_EQ(decodes_beyond_limit(4ULL << 30), "decodes to more than the 4.0 GB limit");
}

TEST(FailureReasons, TheKindOfAnAudioFileFollowsItsExtensionInAnyCase) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {".wav", "WAV"}, {".WAV", "WAV"},   {".aif", "AIFF"}, {".Aiff", "AIFF"},
      {".m4a", "M4A"}, {".flac", "FLAC"}, {".ogg", "OGG"},  {".mp3", "MP3"},
  };
  for (const auto& [extension, kind] : cases) EXPECT_EQ(audio_kind_of_extension(extension), kind) << extension;
  EXPECT_EQ(not_a_file_of_kind("WAV"), "not a WAV file");
  EXPECT_EQ(not_a_file_of_kind("FLAC"), "not a FLAC file");
  // The article changes with the kind: "an" for MP3, AIFF and OGG, "a" for WAV and FLAC.
  EXPECT_EQ(not_a_file_of_kind("MP3"), "not an MP3 file");
  EXPECT_EQ(not_a_file_of_kind("AIFF"), "not an AIFF file");
  EXPECT_EQ(not_a_file_of_kind("OGG"), "not an OGG file");
}

TEST(FailureReasons, SayWhatIsWrongWithAFile) {
  EXPECT_EQ(not_a_regular_file("/tmp/zero.mp3", "a device"), "/tmp/zero.mp3 is not a regular file (a device)");
  EXPECT_EQ(too_many_channels(65535, 1024), "too many channels (65535, at most 1024)");
  // The one-argument form has no actual count, so it names only the ceiling.
  EXPECT_EQ(too_many_channels(1024), "too many channels (more than 1024)");
  EXPECT_EQ(no_audio_decoded("cut.ogg"), "no audio could be decoded from cut.ogg");
  EXPECT_EQ(member_is_missing("sources"), "the member 'sources' is missing");
}

TEST(FailureReasons, ErrorNumbersReadAsWordsAndOthersAsTheSystemSaysThem) {
  EXPECT_EQ(of_error_number(ENOSPC), "the disk is full");
  EXPECT_EQ(of_error_number(EACCES), "permission denied");
  EXPECT_EQ(of_error_number(ENOENT), "no such file or folder");
  EXPECT_EQ(of_error_number(ENXIO), "no such device or address");
}

TEST(FailureReasons, ExceptionsKeepTheirContextAndGetReadableReasons) {
  EXPECT_EQ(of_exception(std::bad_alloc()), "not enough memory");
  std::vector<double> samples;
  try {
    // Asking for one element more than max_size() makes resize throw std::length_error before any
    // allocation, which gives a real length_error to check.
    samples.resize(samples.max_size() + 1);
    FAIL() << "resize beyond max_size() did not throw";
  } catch (const std::length_error& e) {
    EXPECT_EQ(of_exception(e), "too large to hold in memory");
  }
  // A system_error's own context text stays ahead of the reason, joined by a colon.
  EXPECT_EQ(of_exception(std::system_error(ENOSPC, std::generic_category(), "Cannot write /x/out.qiro")),
            "Cannot write /x/out.qiro: the disk is full");
  // With no context text, only the reason for the error number remains.
  EXPECT_EQ(of_exception(std::system_error(EACCES, std::generic_category())), "permission denied");
  // Exceptions of other kinds pass their what() text through unchanged.
  EXPECT_EQ(of_exception(std::runtime_error("Layer not found: a")), "Layer not found: a");
}

}  // namespace
}  // namespace qiro::reason
