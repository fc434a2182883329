/*
 * Sums chosen layers of a .qiro file by reading sample runs straight from the file. The
 * constructor turns each layer id into a pointer into the reader's index, so the reader must
 * outlive the mixdown. It then opens the file by descriptor and checks that each layer's whole
 * sample block fits in the file. read() zeroes the planar output, then calls add_channel for every
 * layer and channel. add_channel pulls one contiguous run with pread, decodes it and adds it
 * scaled by that layer's gain.
 */
#include "core/qiro/codec/layer_mixdown.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace qiro::codec {

namespace {
// memcpy avoids any alignment requirement on the buffer, and bytes are swapped only on big-endian
// hosts because the file is little-endian; only 2- and 4-byte types are handled.
template <class T>
T read_le(const unsigned char* p) {
  T value;
  std::memcpy(&value, p, sizeof value);
  if constexpr (std::endian::native == std::endian::big) {
    if constexpr (sizeof(T) == 2) value = __builtin_bswap16(value);
    if constexpr (sizeof(T) == 4) value = __builtin_bswap32(value);
  }
  return value;
}
}  // namespace

LayerMixdown::LayerMixdown(const QIROFileReader& reader, std::vector<std::string> layer_ids, std::vector<double> gains)
    : layer_ids_(std::move(layer_ids)),
      gains_(std::move(gains)),
      channels_(reader.get_file_info().n_channels),
      // Without layers no byte of the file backs the header's sample count.
      frames_(layer_ids_.empty() ? 0 : reader.get_file_info().n_samples),
      bytes_per_sample_(reader.get_file_info().bit_depth == 16 ? 2 : 4) {
  // An empty gain list means unit gains; a non-empty list must match the layer count, e.g. 3 ids
  // with 2 gains throws.
  if (gains_.empty()) gains_.assign(layer_ids_.size(), 1.0);
  if (gains_.size() != layer_ids_.size()) throw std::invalid_argument("One gain per layer is needed");
  for (const std::string& id : layer_ids_) {
    const auto* entry = reader.layer_index().get(id);
    if (!entry) throw std::invalid_argument("Layer not found: " + id);
    layers_.push_back(entry);
  }
  // The file is reopened by path, so a reader built from bytes in memory (empty filename()) fails
  // here with system_error.
  fd_ = ::open(reader.filename().c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), reader.filename().string());
  struct stat st {};
  if (::fstat(fd_, &st) != 0) {
    // errno is saved before close, which may overwrite it.
    const int err = errno;
    ::close(fd_);
    throw std::system_error(err, std::generic_category(), reader.filename().string());
  }
  const auto file_size = static_cast<std::uint64_t>(st.st_size);
  // Bytes one layer needs, e.g. 4 channels x 48000 frames x 2 bytes = 384000 past data_offset.
  const std::uint64_t expected_size = static_cast<std::uint64_t>(channels_) * frames_ * bytes_per_sample_;
  for (std::size_t i = 0; i < layers_.size(); ++i) {
    const auto& layer = *layers_[i];
    // Comparing data_offset first keeps the subtraction from wrapping.
    if (layer.data_offset > file_size || file_size - layer.data_offset < expected_size) {
      ::close(fd_);
      throw std::invalid_argument("Layer data cut short: '" + layer_ids_[i] + "'");
    }
  }
}

LayerMixdown::~LayerMixdown() {
  if (fd_ >= 0) ::close(fd_);
}

void LayerMixdown::read(std::uint64_t start, std::size_t count, std::vector<double>& planar) {
  // assign both resizes and zeroes, so the sums start at 0 and no layers yield silence.
  planar.assign(channels_ * count, 0.0);
  for (std::size_t i = 0; i < layers_.size(); ++i)
    for (std::size_t c = 0; c < channels_; ++c)
      add_channel(*layers_[i], gains_[i], c, start, count, planar.data() + c * count);
}

void LayerMixdown::add_channel(const QIROFileReader::LayerEntry& layer, double gain, std::size_t channel,
                               std::uint64_t start, std::size_t count, double* out) {
  const std::size_t size = count * bytes_per_sample_;
  bytes_.resize(size);
  // Channel-major layout: channel c begins c x frames_ samples into the layer, e.g. 16-bit,
  // frames_ 1000, channel 2, start 100 gives data_offset + 4200.
  const std::uint64_t offset = layer.data_offset + (channel * frames_ + start) * bytes_per_sample_;
  std::size_t done = 0;
  // pread may return fewer bytes, so the loop continues from `done`; EINTR retries and a zero
  // return means the file ended early.
  while (done < size) {
    const ssize_t n = ::pread(fd_, bytes_.data() + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::system_error(errno, std::generic_category(), "Cannot read layer data");
    if (n == 0) throw std::invalid_argument("Layer data cut short");
    done += static_cast<std::size_t>(n);
  }
  // int16 values are read as signed and divided by 32767 in float before widening, so -32768
  // decodes slightly below -1.
  if (bytes_per_sample_ == 2) {
    for (std::size_t i = 0; i < count; ++i)
      out[i] +=
          gain * static_cast<double>(
                     static_cast<float>(static_cast<std::int16_t>(read_le<std::uint16_t>(&bytes_[2 * i]))) / 32767.0f);
  } else {
    for (std::size_t i = 0; i < count; ++i)
      out[i] += gain * std::bit_cast<float>(read_le<std::uint32_t>(&bytes_[4 * i]));
  }
}

}  // namespace qiro::codec
