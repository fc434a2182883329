/*
 * Writes a 32-bit float WAV through libsndfile's virtual I/O into an AtomicFileWriter. The five
 * callbacks map libsndfile's reads, writes and seeks onto the temporary file through a
 * VirtualFile. They keep the first exception in its error field and return a short count instead
 * of throwing. The writer checks that field after each libsndfile call and rethrows it in place of
 * libsndfile's own message. The order is construct, write whole frames, then commit; destroying
 * the writer without commit closes the sound file and leaves the target alone.
 */
#include "tools/wav_output.h"

#include <sndfile.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <string>

namespace qiro::tools {

namespace {
// libsndfile's virtual I/O over the temporary file. A failure (a full disk)
// is kept for the writer to raise and reported to libsndfile as a short
// write: exceptions must not cross its C frames.
using VirtualFile = FloatWavWriter::VirtualFile;

VirtualFile& state(void* user_data) { return *static_cast<VirtualFile*>(user_data); }

sf_count_t virtual_length(void* user_data) { return state(user_data).length; }

sf_count_t virtual_seek(sf_count_t offset, int whence, void* user_data) {
  VirtualFile& file = state(user_data);
  // SEEK_SET counts from 0. A seek past the length is allowed, because length grows only through
  // writes.
  const sf_count_t base = whence == SEEK_CUR ? file.position : whence == SEEK_END ? file.length : 0;
  // For example, a SEEK_CUR of -120 at position 100 gives -20; -1 is returned and the position
  // stays where it was.
  if (base + offset < 0) return -1;
  file.position = base + offset;
  return file.position;
}

sf_count_t virtual_read(void* out, sf_count_t count, void* user_data) {
  VirtualFile& file = state(user_data);
  try {
    const std::size_t n =
        file.file->read_at(static_cast<std::uint64_t>(file.position), out, static_cast<std::size_t>(count));
    file.position += static_cast<sf_count_t>(n);
    return static_cast<sf_count_t>(n);
  } catch (...) {
    // Only the first failure is kept, so the original cause is the one raised later.
    if (!file.error) file.error = std::current_exception();
    return 0;
  }
}

sf_count_t virtual_write(const void* data, sf_count_t count, void* user_data) {
  VirtualFile& file = state(user_data);
  // After a failure, every later write is refused, so nothing is written past the failed bytes.
  if (file.error) return 0;
  try {
    file.file->write_at(static_cast<std::uint64_t>(file.position), data, static_cast<std::size_t>(count));
  } catch (...) {
    file.error = std::current_exception();
    return 0;
  }
  file.position += count;
  // Writing over earlier bytes (such as the header) does not shrink the length.
  file.length = std::max(file.length, file.position);
  return count;
}

sf_count_t virtual_tell(void* user_data) { return state(user_data).position; }

SF_VIRTUAL_IO virtual_io() {
  return SF_VIRTUAL_IO{virtual_length, virtual_seek, virtual_read, virtual_write, virtual_tell};
}

// The target, once the layout is known to fit: nothing is created otherwise.
const std::filesystem::path& checked_target(const std::filesystem::path& target, int channels, int sample_rate) {
  // Negative values are clamped to 0 so that they fail the check and are not wrapped into huge
  // unsigned numbers.
  check_wav_layout(static_cast<std::uint64_t>(std::max(channels, 0)),
                   static_cast<std::uint64_t>(std::max(sample_rate, 0)));
  return target;
}

SF_INFO float_wav_info(int channels, int sample_rate, std::uint64_t expected_frames) {
  SF_INFO info{};
  info.samplerate = sample_rate;
  info.channels = channels;
  // Whether the file is RF64 depends only on the expected frame count and the channels; the sample
  // format is always float.
  info.format = (needs_rf64(expected_frames, channels) ? SF_FORMAT_RF64 : SF_FORMAT_WAV) | SF_FORMAT_FLOAT;
  return info;
}
}  // namespace

void check_wav_layout(std::uint64_t channels, std::uint64_t sample_rate) {
  constexpr auto kIntMax = static_cast<std::uint64_t>(std::numeric_limits<int>::max());
  // SF_INFO holds int fields, so values outside 1..INT_MAX are refused before libsndfile sees
  // them. An expected length of 0 checks the plain WAV layout.
  const bool representable = channels >= 1 && channels <= kIntMax && sample_rate >= 1 && sample_rate <= kIntMax;
  if (representable) {
    SF_INFO info = float_wav_info(static_cast<int>(channels), static_cast<int>(sample_rate), 0);
    if (sf_format_check(&info)) return;
  }
  throw std::invalid_argument("A WAV file cannot hold " + std::to_string(channels) + " channels at " +
                              std::to_string(sample_rate) + " Hz");
}

FloatWavWriter::FloatWavWriter(const std::filesystem::path& target, int channels, int sample_rate,
                               std::uint64_t expected_frames)
    : file_(checked_target(target, channels, sample_rate)), channels_(channels) {
  virtual_file_.file = &file_;
  SF_INFO info = float_wav_info(channels, sample_rate, expected_frames);
  SF_VIRTUAL_IO io = virtual_io();
  sndfile_ = sf_open_virtual(&io, SFM_WRITE, &info, &virtual_file_);
  if (!sndfile_) {
    // An I/O failure during the header write is rethrown as it was raised, ahead of libsndfile's
    // generic error text.
    if (virtual_file_.error) std::rethrow_exception(virtual_file_.error);
    throw std::runtime_error("Cannot write " + target.string() + ": " + sf_strerror(nullptr) + " (" +
                             std::to_string(channels) + " channels at " + std::to_string(sample_rate) + " Hz)");
  }
  // Issued right after opening and before any write().
  sf_command(sndfile_, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
}

FloatWavWriter::~FloatWavWriter() { close_sound_file(); }

void FloatWavWriter::close_sound_file() noexcept {
  if (sndfile_) {
    sf_close(sndfile_);
    sndfile_ = nullptr;
  }
}

void FloatWavWriter::fail(const std::string& libsndfile_message) {
  if (virtual_file_.error) std::rethrow_exception(virtual_file_.error);
  // Like the constructor, fail prefers the stored callback error and otherwise names the target.
  throw std::runtime_error("Cannot write " + file_.target().string() + ": " + libsndfile_message);
}

void FloatWavWriter::write(std::span<const float> interleaved) {
  if (!sndfile_) throw std::logic_error("FloatWavWriter: write after commit");
  // A trailing partial frame is dropped by the integer division.
  const sf_count_t frames = static_cast<sf_count_t>(interleaved.size() / static_cast<std::size_t>(channels_));
  if (sf_writef_float(sndfile_, interleaved.data(), frames) != frames) fail(sf_strerror(sndfile_));
}

void FloatWavWriter::commit() {
  if (!sndfile_) throw std::logic_error("FloatWavWriter: commit twice");
  const int status = sf_close(sndfile_);
  // Cleared before any throw, so the destructor never closes the file a second time. If fail
  // throws, file_.commit is skipped and the target is left alone.
  sndfile_ = nullptr;
  // A failed header rewrite at close may not show in the status.
  if (status != 0 || virtual_file_.error) fail(sf_error_number(status));
  file_.commit();
}

}  // namespace qiro::tools
