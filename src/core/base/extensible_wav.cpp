#include "core/base/extensible_wav.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <system_error>

namespace qiro {

namespace {
// Room for the RIFF, fmt, fact and data chunk heads of a float WAV.
constexpr std::uint64_t kWavHeaderAllowance = 4096;
constexpr std::uint16_t kFormatExtensible = 0xFFFE;
constexpr std::uint16_t kExtensionSize = 22;                             // valid bits, channel mask, subformat GUID
constexpr std::uint32_t kFormatChunkSize = 16 + 2 + kExtensionSize + 2;  // + 2 zero bytes, see the header
constexpr std::uint32_t kDs64ChunkSize = 28;  // RIFF size, data size, frame count, empty table
constexpr std::uint16_t kBitsPerSample = 32;
constexpr std::uint32_t kSizeInDs64 = 0xFFFFFFFF;
// KSDATAFORMAT_SUBTYPE_IEEE_FLOAT: 00000003-0000-0010-8000-00aa00389b71, as stored.
constexpr unsigned char kFloatSubformat[16] = {0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                               0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

class LittleEndianBytes {
 public:
  void tag(const char (&id)[5]) { bytes_.append(id, 4); }
  void u16(std::uint16_t v) { put(v, 2); }
  void u32(std::uint32_t v) { put(v, 4); }
  void u64(std::uint64_t v) { put(v, 8); }
  void raw(const unsigned char* data, std::size_t size) { bytes_.append(reinterpret_cast<const char*>(data), size); }
  std::string take() { return std::move(bytes_); }

 private:
  void put(std::uint64_t v, int size) {
    for (int i = 0; i < size; ++i) bytes_.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  }
  std::string bytes_;
};
}  // namespace

bool needs_rf64(std::uint64_t frames, int channels) {
  const std::uint64_t bytes_per_frame = 4ull * static_cast<std::uint64_t>(channels);
  const std::uint64_t limit = std::numeric_limits<std::uint32_t>::max() - kWavHeaderAllowance;
  return frames > limit / bytes_per_frame;
}

std::string extensible_float_wav_header(const FloatWavFormat& format, std::uint64_t frames, bool rf64) {
  if (format.channels < 1 || format.channels > 0xFFFF / 4) {
    throw std::invalid_argument("A WAV file holds 1 to 16383 channels of 32-bit samples, not " +
                                std::to_string(format.channels));
  }
  const std::uint32_t block_align = 4u * static_cast<std::uint32_t>(format.channels);
  const std::uint64_t byte_rate = static_cast<std::uint64_t>(format.sample_rate) * block_align;
  if (format.sample_rate <= 0 || byte_rate > std::numeric_limits<std::uint32_t>::max()) {
    throw std::invalid_argument("Sample rate " + std::to_string(format.sample_rate) + " Hz cannot be written to WAV");
  }
  const std::uint64_t data_size = frames * block_align;
  const std::uint64_t chunks_size = 4 + (8 + kFormatChunkSize) + (8 + 4) + 8 + (rf64 ? 8 + kDs64ChunkSize : 0);
  const std::uint64_t riff_size = chunks_size + data_size;
  if (!rf64 && riff_size > std::numeric_limits<std::uint32_t>::max()) {
    throw std::invalid_argument("WAV data of " + std::to_string(data_size) + " bytes need RF64");
  }
  const auto size32 = [rf64](std::uint64_t size) { return rf64 ? kSizeInDs64 : static_cast<std::uint32_t>(size); };

  LittleEndianBytes out;
  out.tag(rf64 ? "RF64" : "RIFF");
  out.u32(size32(riff_size));
  out.tag("WAVE");
  if (rf64) {
    out.tag("ds64");
    out.u32(kDs64ChunkSize);
    out.u64(riff_size);
    out.u64(data_size);
    out.u64(frames);
    out.u32(0);
  }
  out.tag("fmt ");
  out.u32(kFormatChunkSize);
  out.u16(kFormatExtensible);
  out.u16(static_cast<std::uint16_t>(format.channels));
  out.u32(static_cast<std::uint32_t>(format.sample_rate));
  out.u32(static_cast<std::uint32_t>(byte_rate));
  out.u16(static_cast<std::uint16_t>(block_align));
  out.u16(kBitsPerSample);
  out.u16(kExtensionSize);
  out.u16(kBitsPerSample);  // valid bits
  out.u32(format.channel_mask);
  out.raw(kFloatSubformat, sizeof kFloatSubformat);
  out.u16(0);
  out.tag("fact");
  out.u32(4);
  out.u32(size32(frames));
  out.tag("data");
  out.u32(size32(data_size));
  return out.take();
}

ExtensibleFloatWavWriter::ExtensibleFloatWavWriter(const std::filesystem::path& target, const FloatWavFormat& format,
                                                   std::uint64_t frames)
    : file_(target), channels_(static_cast<std::size_t>(format.channels)), expected_frames_(frames) {
  const std::string header = extensible_float_wav_header(format, frames, needs_rf64(frames, format.channels));
  file_.write(header);
  data_offset_ = header.size();
}

void ExtensibleFloatWavWriter::write(std::span<const float> interleaved) {
  if (interleaved.size() % channels_ != 0) throw std::logic_error("ExtensibleFloatWavWriter: partial frame");
  const std::uint64_t frames = interleaved.size() / channels_;
  if (frames > expected_frames_ - written_frames_) {
    throw std::logic_error("ExtensibleFloatWavWriter: more frames than announced");
  }
  if constexpr (std::endian::native == std::endian::little) {
    file_.write(interleaved.data(), interleaved.size_bytes());
  } else {
    byte_swapped_.resize(interleaved.size());
    std::memcpy(byte_swapped_.data(), interleaved.data(), interleaved.size_bytes());
    for (auto& word : byte_swapped_) word = __builtin_bswap32(word);
    file_.write(byte_swapped_.data(), interleaved.size_bytes());
  }
  written_frames_ += frames;
}

void ExtensibleFloatWavWriter::scale(double gain) {
  constexpr std::size_t kChunkSamples = std::size_t{1} << 18;
  std::vector<std::uint32_t> words(kChunkSamples);
  const std::uint64_t total = written_frames_ * channels_;
  for (std::uint64_t done = 0; done < total;) {
    const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(kChunkSamples, total - done));
    const std::uint64_t offset = data_offset_ + 4 * done;
    if (file_.read_at(offset, words.data(), 4 * count) != 4 * count) {
      throw std::system_error(std::make_error_code(std::errc::io_error), "Cannot read back " + file_.target().string());
    }
    for (std::size_t i = 0; i < count; ++i) {
      std::uint32_t bits = words[i];
      if constexpr (std::endian::native == std::endian::big) bits = __builtin_bswap32(bits);
      bits = std::bit_cast<std::uint32_t>(static_cast<float>(static_cast<double>(std::bit_cast<float>(bits)) * gain));
      if constexpr (std::endian::native == std::endian::big) bits = __builtin_bswap32(bits);
      words[i] = bits;
    }
    file_.write_at(offset, words.data(), 4 * count);
    done += count;
  }
}

void ExtensibleFloatWavWriter::commit() {
  if (written_frames_ != expected_frames_) {
    throw std::logic_error("ExtensibleFloatWavWriter: " + std::to_string(written_frames_) + " of " +
                           std::to_string(expected_frames_) + " frames written");
  }
  file_.commit();
}

}  // namespace qiro
