#pragma once
// The chunks of a RIFF or RF64 WAVE file, read byte by byte, so that tests
// check the header a writer produced rather than what a library makes of it.

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace qiro::testing {

inline std::uint64_t little_endian(const std::string& bytes, std::size_t offset, int size) {
  if (offset + static_cast<std::size_t>(size) > bytes.size()) throw std::out_of_range("read past the end");
  std::uint64_t value = 0;
  for (int i = size - 1; i >= 0; --i) {
    value = (value << 8) | static_cast<unsigned char>(bytes[offset + static_cast<std::size_t>(i)]);
  }
  return value;
}

struct RiffChunk {
  std::string id;
  std::uint32_t size = 0;  // as stored (0xFFFFFFFF where ds64 holds the size)
  std::size_t offset = 0;  // of the chunk's body
  std::string body;        // empty for "data"
};

struct RiffFile {
  std::string form;  // "RIFF" or "RF64"
  std::uint32_t form_size = 0;
  std::vector<RiffChunk> chunks;  // up to and including "data"

  const RiffChunk& chunk(const std::string& id) const {
    for (const auto& c : chunks)
      if (c.id == id) return c;
    throw std::out_of_range("no chunk " + id);
  }
  bool has(const std::string& id) const {
    for (const auto& c : chunks)
      if (c.id == id) return true;
    return false;
  }
};

inline RiffFile parse_riff(const std::string& bytes) {
  if (bytes.size() < 12 || bytes.compare(8, 4, "WAVE") != 0) throw std::invalid_argument("not a WAVE file");
  RiffFile file;
  file.form = bytes.substr(0, 4);
  file.form_size = static_cast<std::uint32_t>(little_endian(bytes, 4, 4));
  std::size_t pos = 12;
  while (pos + 8 <= bytes.size()) {
    RiffChunk chunk;
    chunk.id = bytes.substr(pos, 4);
    chunk.size = static_cast<std::uint32_t>(little_endian(bytes, pos + 4, 4));
    chunk.offset = pos + 8;
    if (chunk.id == "data") {
      file.chunks.push_back(chunk);
      return file;
    }
    if (chunk.offset + chunk.size > bytes.size()) throw std::invalid_argument("chunk " + chunk.id + " cut short");
    chunk.body = bytes.substr(chunk.offset, chunk.size);
    file.chunks.push_back(chunk);
    pos = chunk.offset + chunk.size + (chunk.size & 1u);
  }
  throw std::invalid_argument("no data chunk");
}

// The samples of the "data" chunk as 32-bit little-endian floats.
inline std::vector<float> data_chunk_floats(const std::string& bytes, const RiffFile& file) {
  const RiffChunk& data = file.chunk("data");
  std::vector<float> samples((bytes.size() - data.offset) / 4);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const auto bits = static_cast<std::uint32_t>(little_endian(bytes, data.offset + 4 * i, 4));
    std::memcpy(&samples[i], &bits, 4);
  }
  return samples;
}

}  // namespace qiro::testing
