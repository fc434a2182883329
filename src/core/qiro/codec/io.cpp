/*
 * Reads and writes QIRO files. A file is a fixed little-endian header (magic "QIRO", version,
 * order, channel count, sample rate, bit depth, samples per channel, layer count, normalisation),
 * then one record per layer: a head with the identifier and metadata lengths, the identifier, the
 * metadata text and the layer's samples. QIROStreamWriter appends these in fixed-size chunks
 * handed to an OverlappedFileWriter; callers call begin_layer, write exactly that layer's samples,
 * repeat for each declared layer, then commit. QIROFileWriter keeps layers in memory and drives
 * the stream writer. QIROFileReader indexes record offsets once from a ByteSource, then opens a
 * fresh source for each read_layer.
 */
#include "core/qiro/codec/io.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <type_traits>

#include <fmt/format.h>

#include "core/base/json.h"
#include "core/base/utf8.h"

namespace qiro::codec {

namespace {

// Size of each writer chunk. put_bytes and write_zeros flush only when a chunk is exactly full,
// and write_converted flushes when one more sample would not fit, so no chunk grows past this.
constexpr std::size_t kBufferBytes = 1 << 20;
// Chunks in flight between the encoder and the writer thread: one filling,
// one being written, one spare to absorb uneven disk latency.
constexpr std::size_t kBufferCount = 3;
// Largest value a 32-bit header or record field can hold. validate and validate_record reject
// values above it, so the later narrowing casts cannot truncate.
constexpr std::uint64_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();

// ---- little-endian helpers --------------------------------------------------

template <class T>
void append_le(std::string& out, T value) {
  // Restricted to unsigned types so that the shifts yield plain bytes. The low byte goes first
  // whatever the host's byte order: uint16 0x0102 appends 0x02, then 0x01.
  static_assert(std::is_unsigned_v<T>);
  for (std::size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

template <class T>
T read_le(const unsigned char* bytes) {
  T value = 0;
  // Inverse of append_le: byte i lands in bits 8i to 8i+7. Each byte is widened to T before its
  // shift, so bytes shifted past 8 bits keep their value.
  for (std::size_t i = 0; i < sizeof(T); ++i) value |= static_cast<T>(static_cast<T>(bytes[i]) << (8 * i));
  return value;
}

// Returns the bits arranged so that a native memcpy of the result writes the float's low byte
// first. On a big-endian host the bits are byte-swapped.
std::uint32_t float_bits_le(float value) {
  std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
  if constexpr (std::endian::native == std::endian::big) bits = __builtin_bswap32(bits);
  return bits;
}

// Maps [-1, 1] to ±32767, rounding to nearest and clamping, with NaN written as 0. For example,
// 0.5 gives 16383.5, which rounds to 16384, and 2.0 gives 65534, which clamps to 32767. -32768 is
// never produced, so the scale stays symmetric with the reader's division by 32767.
std::int16_t to_int16(double value) {
  const double scaled = value * 32767.0;
  if (std::isnan(scaled)) return 0;
  return static_cast<std::int16_t>(std::clamp(std::nearbyint(scaled), -32767.0, 32767.0));
}

}  // namespace

// ---- reading files -------------------------------------------------------------

// Where the reader's bytes come from: a file opened for one operation, or
// bytes in memory.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual std::uint64_t size() const = 0;
  // Reads up to `size` bytes at `offset`; returns how many were read.
  virtual std::size_t read_at(std::uint64_t offset, void* out, std::size_t size) = 0;
};

namespace {

class InputFile final : public ByteSource {
 public:
  // The size comes from the filesystem, not from the open stream. If that query fails, the file is
  // closed here before throwing, because the destructor does not run for a constructor that
  // throws.
  explicit InputFile(const std::filesystem::path& path) : file_(std::fopen(path.c_str(), "rb")) {
    if (!file_) throw std::system_error(errno, std::generic_category(), "Cannot open " + path.string());
    std::error_code ec;
    size_ = std::filesystem::file_size(path, ec);
    if (ec) {
      std::fclose(file_);
      throw std::system_error(ec, "Cannot read " + path.string());
    }
  }
  ~InputFile() override { std::fclose(file_); }
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  std::uint64_t size() const override { return size_; }

  // Offsets at or past the end return 0 without seeking, and so does a failed seek. Callers
  // therefore see a short count rather than an exception. Near the end, fread may return fewer
  // bytes than asked.
  std::size_t read_at(std::uint64_t offset, void* out, std::size_t size) override {
    if (offset >= size_) return 0;
    if (::fseeko(file_, static_cast<off_t>(offset), SEEK_SET) != 0) return 0;
    return std::fread(out, 1, size, file_);
  }

 private:
  std::FILE* file_;
  std::uint64_t size_ = 0;
};

class MemoryBytes final : public ByteSource {
 public:
  // Only the span is stored, so the bytes must outlive this object.
  explicit MemoryBytes(std::span<const unsigned char> bytes) : bytes_(bytes) {}

  std::uint64_t size() const override { return bytes_.size(); }

  std::size_t read_at(std::uint64_t offset, void* out, std::size_t size) override {
    if (offset >= bytes_.size()) return 0;
    // Clamps the copy to the bytes left after the offset.
    const std::size_t n = std::min<std::uint64_t>(size, bytes_.size() - offset);
    if (n > 0) std::memcpy(out, bytes_.data() + offset, n);
    return n;
  }

 private:
  std::span<const unsigned char> bytes_;
};

}  // namespace

// ---- metadata -----------------------------------------------------------------

std::string serialize_layer_metadata(const ValueMap& metadata) {
  return json_dumps(Value(metadata), JsonLayout::OneLine);
}

// Text that is not JSON falls back to parse_plain_literal. Whatever that throws reaches the
// caller; index wraps std::invalid_argument.
Value parse_layer_metadata(std::string_view text) {
  try {
    return json_loads(text);
  } catch (const JsonParseError&) {
    return parse_plain_literal(text);
  }
}

// ---- stream writer -------------------------------------------------------------

void QIROStreamWriter::validate(const Header& header) {
  // Checks each field against the width it is written in: order against QIRO_MAX_ORDER, sample
  // rate and samples per channel within 32 bits, and the layer count against QIRO_MAX_LAYERS. Bit
  // depth must be 16 or 32.
  if (header.bit_depth != 16 && header.bit_depth != 32) throw std::invalid_argument("Bit depth must be 16 or 32");
  if (header.order < 0 || header.order > QIRO_MAX_ORDER) {
    throw std::invalid_argument(fmt::format("Order must be between 0 and {}, got {}", QIRO_MAX_ORDER, header.order));
  }
  if (header.sample_rate < 0 || static_cast<std::uint64_t>(header.sample_rate) > kMaxU32) {
    throw std::invalid_argument(fmt::format("Sample rate out of range: {}", header.sample_rate));
  }
  if (header.n_samples < 0 || static_cast<std::uint64_t>(header.n_samples) > kMaxU32) {
    throw std::invalid_argument(
        fmt::format("Too many samples per channel: {} (at most {})", header.n_samples, kMaxU32));
  }
  if (header.n_layers > QIRO_MAX_LAYERS) {
    throw std::invalid_argument(fmt::format("Too many layers: {} (at most {})", header.n_layers, QIRO_MAX_LAYERS));
  }
}

void QIROStreamWriter::validate_record(std::string_view layer_id, std::string_view metadata_text) {
  // The identifier's length is written as 16 bits and the metadata length as 32 bits. Both are
  // checked here before any byte is buffered.
  if (layer_id.size() > QIRO_MAX_ID_BYTES) {
    throw std::invalid_argument(
        fmt::format("Layer identifier too long: {} bytes (at most {})", layer_id.size(), QIRO_MAX_ID_BYTES));
  }
  if (metadata_text.size() > kMaxU32) throw std::invalid_argument("Layer metadata too long");
}

// The header is validated before the file is created. The channel count is (order+1)^2: order 3
// gives 16 channels, so a layer of 1000 samples per channel takes 16000 samples. The header bytes
// only sit in the first chunk until it is flushed.
QIROStreamWriter::QIROStreamWriter(const std::filesystem::path& filename, const Header& header) : header_(header) {
  validate(header);
  n_channels_ = static_cast<std::size_t>((header.order + 1) * (header.order + 1));
  samples_per_layer_ = n_channels_ * static_cast<std::size_t>(header.n_samples);
  file_ = std::make_unique<OverlappedFileWriter>(filename, kBufferBytes, kBufferCount);
  buffer_ = file_->take_empty();

  std::string head = "QIRO";
  append_le<std::uint16_t>(head, 1);
  append_le<std::uint16_t>(head, static_cast<std::uint16_t>(header.order));
  append_le<std::uint16_t>(head, static_cast<std::uint16_t>(n_channels_));
  append_le<std::uint32_t>(head, static_cast<std::uint32_t>(header.sample_rate));
  append_le<std::uint32_t>(head, static_cast<std::uint32_t>(header.bit_depth));
  append_le<std::uint32_t>(head, static_cast<std::uint32_t>(header.n_samples));
  append_le<std::uint16_t>(head, static_cast<std::uint16_t>(header.n_layers));
  append_le<std::uint16_t>(head, static_cast<std::uint16_t>(header.normalization));
  put_bytes(head.data(), head.size());
}

QIROStreamWriter::~QIROStreamWriter() = default;

void QIROStreamWriter::begin_layer(std::string_view layer_id, std::string_view metadata_text) {
  // Enforces call order: the previous layer must have received all its samples, and no more layers
  // than declared may begin.
  if (samples_left_in_layer_ != 0) throw std::logic_error("QIROStreamWriter: previous layer is incomplete");
  if (layers_begun_ >= header_.n_layers) throw std::logic_error("QIROStreamWriter: more layers than declared");
  validate_record(layer_id, metadata_text);
  std::string head;
  append_le<std::uint16_t>(head, static_cast<std::uint16_t>(layer_id.size()));
  append_le<std::uint32_t>(head, static_cast<std::uint32_t>(metadata_text.size()));
  put_bytes(head.data(), head.size());
  put_bytes(layer_id.data(), layer_id.size());
  put_bytes(metadata_text.data(), metadata_text.size());
  ++layers_begun_;
  samples_left_in_layer_ = samples_per_layer_;
}

// Runs before any sample of a write is buffered, so an over-long write throws without leaving part
// of it in the chunk.
void QIROStreamWriter::count_samples(std::size_t count) {
  if (count > samples_left_in_layer_) throw std::logic_error("QIROStreamWriter: more samples than the layer holds");
  samples_left_in_layer_ -= count;
}

template <class Sample>
void QIROStreamWriter::write_converted(std::span<const Sample> samples) {
  count_samples(samples.size());
  const std::size_t width = header_.bit_depth == 16 ? 2 : 4;
  std::size_t done = 0;
  while (done < samples.size()) {
    // After this check, room is at least one sample, so every pass advances. The chunk may already
    // hold header or record bytes, so its size need not be a multiple of the width.
    if (buffer_.size() + width > kBufferBytes) flush_buffer();
    const std::size_t room = (kBufferBytes - buffer_.size()) / width;
    const std::size_t n = std::min(room, samples.size() - done);
    const std::size_t at = buffer_.size();
    buffer_.resize(at + n * width);
    unsigned char* out = buffer_.data() + at;
    // On a little-endian host, float input bound for 32-bit storage is already in stored form and
    // is copied as is. The continue skips the shared done += n below.
    if constexpr (std::is_same_v<Sample, float> && std::endian::native == std::endian::little) {
      if (width == 4) {
        std::memcpy(out, samples.data() + done, n * 4);  // already the stored layout
        done += n;
        continue;
      }
    }
    if (width == 4) {
      for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t bits = float_bits_le(static_cast<float>(samples[done + i]));
        std::memcpy(out + 4 * i, &bits, 4);
      }
    } else {
      for (std::size_t i = 0; i < n; ++i) {
        // The int16 is reinterpreted as two's-complement 16 bits and stored low byte first.
        const auto bits = static_cast<std::uint16_t>(to_int16(static_cast<double>(samples[done + i])));
        out[2 * i] = static_cast<unsigned char>(bits & 0xFF);
        out[2 * i + 1] = static_cast<unsigned char>(bits >> 8);
      }
    }
    done += n;
  }
}

void QIROStreamWriter::write_samples(std::span<const double> samples) { write_converted(samples); }
void QIROStreamWriter::write_samples(std::span<const float> samples) { write_converted(samples); }

void QIROStreamWriter::write_zeros(std::size_t count) {
  count_samples(count);
  const std::size_t width = header_.bit_depth == 16 ? 2 : 4;
  // Zeros are added in chunk-sized pieces, flushing each full chunk, so large padding never grows
  // the buffer past kBufferBytes.
  std::size_t bytes = count * width;  // +0.0f and int16 0 are all-zero bytes
  while (bytes > 0) {
    if (buffer_.size() == kBufferBytes) flush_buffer();
    const std::size_t n = std::min(bytes, kBufferBytes - buffer_.size());
    buffer_.resize(buffer_.size() + n, 0);
    bytes -= n;
  }
}

// Header and record bytes may straddle a chunk boundary; the file's byte stream is continuous.
void QIROStreamWriter::put_bytes(const void* data, std::size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  while (size > 0) {
    if (buffer_.size() == kBufferBytes) flush_buffer();
    const std::size_t n = std::min(size, kBufferBytes - buffer_.size());
    buffer_.insert(buffer_.end(), bytes, bytes + n);
    bytes += n;
    size -= n;
  }
}

// Hands the full chunk to the writer thread and continues in an empty one,
// so encoding the next chunk overlaps writing this one.
void QIROStreamWriter::flush_buffer() {
  // An empty chunk is not submitted.
  if (buffer_.empty()) return;
  file_->submit(std::move(buffer_));
  buffer_ = file_->take_empty();
}

// Every declared layer and sample must have been written. The last chunk is submitted even when
// partial or empty, and buffer_ is reset because a moved-from vector's state is unspecified.
void QIROStreamWriter::commit() {
  if (samples_left_in_layer_ != 0 || layers_begun_ != header_.n_layers) {
    throw std::logic_error("QIROStreamWriter: fewer layers or samples written than declared");
  }
  file_->submit(std::move(buffer_));
  buffer_ = {};
  file_->commit();
}

// ---- in-memory writer --------------------------------------------------------

QIROFileWriter::QIROFileWriter(int order, int sample_rate, AmbisonicNormalization normalization)
    : order_(order), sample_rate_(sample_rate), n_channels_((order + 1) * (order + 1)), normalization_(normalization) {}

// Both add_layer overloads require (order+1)^2 rows.
void QIROFileWriter::check_channels(Eigen::Index rows) const {
  if (rows != n_channels_) {
    throw std::invalid_argument(fmt::format("Audio has {} channels, expected {}", rows, n_channels_));
  }
}

void QIROFileWriter::add_layer(const std::string& layer_id, std::shared_ptr<const AmbisonicSignal> audio,
                               ValueMap metadata) {
  if (!audio) throw std::invalid_argument("Audio must not be empty");
  check_channels(audio->rows());
  layers_.set(layer_id, std::move(audio));
  metadata_.set(layer_id, std::move(metadata));
}

void QIROFileWriter::add_layer(const std::string& layer_id, std::shared_ptr<const AmbisonicSignalF> audio,
                               ValueMap metadata) {
  if (!audio) throw std::invalid_argument("Audio must not be empty");
  check_channels(audio->rows());
  layers_.set(layer_id, std::move(audio));
  metadata_.set(layer_id, std::move(metadata));
}

// The file's samples per channel is the longest layer. Shorter layers are padded per channel: with
// layers of 100 and 80 columns, each row of the second gets 80 samples and then 20 zeros.
void QIROFileWriter::write_file(const std::filesystem::path& filename, int bit_depth) const {
  Eigen::Index n_samples = 0;
  for (const auto& [id, audio] : layers_) {
    std::visit([&](const auto& matrix) { n_samples = std::max(n_samples, matrix->cols()); }, audio);
  }
  // The layer count comes from layers_.size(), and validate then bounds it by QIRO_MAX_LAYERS.
  const QIROStreamWriter::Header header{order_, sample_rate_, bit_depth, n_samples, layers_.size(), normalization_};
  QIROStreamWriter::validate(header);
  // Everything that can fail on content fails before the file is touched.
  std::vector<std::string> metadata_texts;
  metadata_texts.reserve(layers_.size());
  for (const auto& [id, audio] : layers_) {
    // Metadata is serialised and checked for every layer before QIROStreamWriter creates the file.
    metadata_texts.push_back(serialize_layer_metadata(metadata_.at(id)));
    QIROStreamWriter::validate_record(id, metadata_texts.back());
  }

  QIROStreamWriter writer(filename, header);
  std::size_t index = 0;
  for (const auto& [id, audio] : layers_) {
    // metadata_texts was filled by a loop over layers_ in the same order, so index stays paired
    // with id.
    writer.begin_layer(id, std::string_view(metadata_texts[index++]));
    std::visit(
        [&](const auto& matrix) {
          const auto cols = static_cast<std::size_t>(matrix->cols());
          for (Eigen::Index row = 0; row < matrix->rows(); ++row) {
            writer.write_samples(std::span(matrix->row(row).data(), cols));
            writer.write_zeros(static_cast<std::size_t>(n_samples) - cols);
          }
        },
        audio);
  }
  writer.commit();
}

// ---- reader ---------------------------------------------------------------------

QIROFileReader::QIROFileReader(std::filesystem::path filename) : filename_(std::move(filename)) {
  // The file is open only while indexing and closes when InputFile leaves scope. Each read_layer
  // opens it again.
  InputFile file(filename_);
  index(file, filename_.string());
}

// Only the span is kept in memory_, so the bytes must outlive the reader.
QIROFileReader::QIROFileReader(std::span<const unsigned char> bytes, std::string name) : memory_(bytes) {
  MemoryBytes source(bytes);
  index(source, name);
}

// Creates a new source on every call, so reads share no file position.
std::unique_ptr<ByteSource> QIROFileReader::open_bytes() const {
  if (memory_) return std::make_unique<MemoryBytes>(*memory_);
  return std::make_unique<InputFile>(filename_);
}

void QIROFileReader::index(ByteSource& file, const std::string& name) {
  unsigned char header[QIRO_HEADER_SIZE];
  const std::size_t got = file.read_at(0, header, sizeof header);
  // The magic is checked before the length, so a short non-QIRO input is reported as invalid, not
  // as cut short.
  if (got < 4 || std::memcmp(header, "QIRO", 4) != 0) {
    throw std::invalid_argument("Not a valid QIRO file: " + name);
  }
  if (got < QIRO_HEADER_SIZE) throw std::invalid_argument("QIRO header cut short: " + name);
  info_.version = read_le<std::uint16_t>(header + 4);
  info_.order = read_le<std::uint16_t>(header + 6);
  info_.n_channels = read_le<std::uint16_t>(header + 8);
  info_.sample_rate = read_le<std::uint32_t>(header + 10);
  info_.bit_depth = read_le<std::uint32_t>(header + 14);
  info_.n_samples = read_le<std::uint32_t>(header + 18);
  info_.n_layers = read_le<std::uint16_t>(header + 22);
  const std::uint16_t normalization = read_le<std::uint16_t>(header + 24);
  // Only normalisation values known to normalization_from_value are accepted.
  const auto parsed = normalization_from_value(normalization);
  if (!parsed) throw std::invalid_argument(fmt::format("{} is not a valid AmbisonicNormalization", normalization));
  info_.normalization = *parsed;
  // The writer derives the channel count from the order; a header that
  // contradicts itself would have every consumer size its work from the
  // wrong figure (conversion tables for order 65535, say).
  const std::uint64_t channels_of_order = (std::uint64_t{info_.order} + 1) * (std::uint64_t{info_.order} + 1);
  // The channel count must match the order: order 1 requires 4 channels. Without this, consumers
  // would size their work from the wrong figure.
  if (info_.n_channels != channels_of_order) {
    throw std::invalid_argument(fmt::format("QIRO header has {} channels, but order {} has {}: {}", info_.n_channels,
                                            info_.order, channels_of_order, name));
  }

  // Every layer has the same data size. Any bit depth other than 16 is read as 4 bytes. For
  // example, order 1, 48000 samples and 16 bits give 4 × 48000 × 2 = 384000 bytes. The product is
  // taken in 64 bits so it cannot overflow.
  const std::uint64_t data_size = std::uint64_t{info_.n_channels} * info_.n_samples * (info_.bit_depth == 16 ? 2 : 4);
  std::uint64_t position = QIRO_HEADER_SIZE;
  for (std::uint32_t i = 0; i < info_.n_layers; ++i) {
    unsigned char head[QIRO_RECORD_HEAD_SIZE];
    if (file.read_at(position, head, sizeof head) < sizeof head) {
      throw std::invalid_argument(fmt::format("QIRO layer record {} cut short: {}", i, name));
    }
    position += sizeof head;
    const std::uint16_t id_length = read_le<std::uint16_t>(head);
    const std::uint32_t metadata_length = read_le<std::uint32_t>(head + 2);
    // Lengths are checked against the file before anything is allocated.
    if (position + id_length + metadata_length > file.size()) {
      throw std::invalid_argument(fmt::format("QIRO layer record {} cut short: {}", i, name));
    }
    std::string id(id_length, '\0');
    std::string metadata_text(metadata_length, '\0');
    file.read_at(position, id.data(), id_length);
    file.read_at(position + id_length, metadata_text.data(), metadata_length);
    position += std::uint64_t{id_length} + metadata_length;
    if (!is_valid_utf8(id))
      throw std::invalid_argument(fmt::format("Layer identifier {} is not valid UTF-8: {}", i, name));
    if (!is_valid_utf8(metadata_text)) {
      throw std::invalid_argument(fmt::format("Metadata of layer '{}' is not valid UTF-8", id));
    }
    Value metadata;
    try {
      metadata = parse_layer_metadata(metadata_text);
    } catch (const std::invalid_argument& error) {
      throw std::invalid_argument(fmt::format("Unreadable metadata of layer '{}': {}", id, error.what()));
    }
    // The data offset recorded is the byte after the metadata. The data itself is not read or
    // bounds-checked here; read_layer checks it.
    index_.set(id, LayerEntry{position, data_size, std::move(metadata)});
    // The next record is assumed to follow this layer's data, whether or not the data is present.
    position += data_size;
  }
}

const QIROFileReader::LayerEntry& QIROFileReader::entry(const std::string& layer_id) const {
  const auto* found = index_.get(layer_id);
  if (!found) throw std::invalid_argument("Layer not found: " + layer_id);
  return *found;
}

const Value& QIROFileReader::get_layer_metadata(const std::string& layer_id) const { return entry(layer_id).metadata; }

AmbisonicSignalF QIROFileReader::read_layer(const std::string& layer_id) const {
  const LayerEntry& layer = entry(layer_id);
  const std::unique_ptr<ByteSource> source = open_bytes();
  ByteSource& file = *source;
  // Written as a subtraction so that offset plus size cannot overflow 64 bits.
  if (layer.data_offset > file.size() || file.size() - layer.data_offset < layer.data_size) {
    throw std::invalid_argument(fmt::format("Layer data cut short: '{}' needs {} bytes, the file holds {}", layer_id,
                                            layer.data_size,
                                            layer.data_offset > file.size() ? 0 : file.size() - layer.data_offset));
  }
  AmbisonicSignalF out(static_cast<Eigen::Index>(info_.n_channels), static_cast<Eigen::Index>(info_.n_samples));
  const std::size_t count = static_cast<std::size_t>(out.size());
  auto fail_short = [&] { throw std::invalid_argument("Layer data cut short: '" + layer_id + "'"); };
  if (info_.bit_depth == 16) {
    // 16-bit data is read in chunks of 65536 samples (128 KiB) instead of staging the whole layer.
    // Dividing by 32767 maps 32767 to 1.0, and -32768 lands just below -1.
    constexpr std::size_t kChunk = 1 << 16;
    std::vector<unsigned char> bytes(2 * std::min(count, kChunk));
    for (std::size_t done = 0; done < count;) {
      const std::size_t n = std::min(kChunk, count - done);
      if (file.read_at(layer.data_offset + 2 * done, bytes.data(), 2 * n) < 2 * n) fail_short();
      for (std::size_t i = 0; i < n; ++i) {
        const auto value = static_cast<std::int16_t>(read_le<std::uint16_t>(bytes.data() + 2 * i));
        out.data()[done + i] = static_cast<float>(value) / 32767.0f;
      }
      done += n;
    }
  } else {
    // 32-bit data is read straight into the output's storage and byte-swapped in place on
    // big-endian hosts.
    if (file.read_at(layer.data_offset, out.data(), 4 * count) < 4 * count) fail_short();
    if constexpr (std::endian::native == std::endian::big) {
      for (std::size_t i = 0; i < count; ++i) {
        out.data()[i] = std::bit_cast<float>(__builtin_bswap32(std::bit_cast<std::uint32_t>(out.data()[i])));
      }
    }
  }
  return out;
}

}  // namespace qiro::codec
