#include "tools/wav_output.h"

#include <sndfile.h>

#include <limits>
#include <stdexcept>
#include <string>

namespace qiro::tools {

namespace {
// Room for the RIFF, fmt, fact and data chunk heads of a float WAV.
constexpr std::uint64_t kWavHeaderAllowance = 4096;
}  // namespace

bool needs_rf64(std::uint64_t frames, int channels) {
  const std::uint64_t bytes_per_frame = 4ull * static_cast<std::uint64_t>(channels);
  const std::uint64_t limit = std::numeric_limits<std::uint32_t>::max() - kWavHeaderAllowance;
  return frames > limit / bytes_per_frame;
}

FloatWavWriter::FloatWavWriter(const std::filesystem::path& target, int channels, int sample_rate,
                               std::uint64_t expected_frames)
    : file_(target), channels_(channels) {
  SF_INFO info{};
  info.samplerate = sample_rate;
  info.channels = channels;
  info.format = (needs_rf64(expected_frames, channels) ? SF_FORMAT_RF64 : SF_FORMAT_WAV) | SF_FORMAT_FLOAT;
  sndfile_ = sf_open(file_.temporary_path().c_str(), SFM_WRITE, &info);
  if (!sndfile_) {
    throw std::runtime_error("Cannot write " + target.string() + ": " + sf_strerror(nullptr) + " (" +
                             std::to_string(channels) + " channels at " + std::to_string(sample_rate) + " Hz)");
  }
  sf_command(sndfile_, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
}

FloatWavWriter::~FloatWavWriter() { close_sound_file(); }

void FloatWavWriter::close_sound_file() noexcept {
  if (sndfile_) {
    sf_close(sndfile_);
    sndfile_ = nullptr;
  }
}

void FloatWavWriter::write(std::span<const float> interleaved) {
  if (!sndfile_) throw std::logic_error("FloatWavWriter: write after commit");
  const sf_count_t frames = static_cast<sf_count_t>(interleaved.size() / static_cast<std::size_t>(channels_));
  if (sf_writef_float(sndfile_, interleaved.data(), frames) != frames) {
    throw std::runtime_error("Cannot write " + file_.target().string() + ": " + sf_strerror(sndfile_));
  }
}

void FloatWavWriter::commit() {
  if (!sndfile_) throw std::logic_error("FloatWavWriter: commit twice");
  const int status = sf_close(sndfile_);
  sndfile_ = nullptr;
  if (status != 0) {
    throw std::runtime_error("Cannot write " + file_.target().string() + ": " + sf_error_number(status));
  }
  file_.commit();
}

}  // namespace qiro::tools
