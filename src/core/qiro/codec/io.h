#pragma once
// The .qiro container: a 26-byte header followed by one record per layer,
// little-endian unsigned integers, no padding and no trailer.
//
//   header  "QIRO" | version u16 (1) | order u16 | n_channels u16 |
//           sample_rate u32 | bit_depth u32 (16/32) | n_samples u32 |
//           n_layers u16 | normalization u16 (1 SN3D, 2 N3D, 3 FUMA)
//   record  id_length u16 | metadata_length u32 | id (UTF-8) |
//           metadata (one-line JSON, ASCII) | samples
//
// Samples are stored channel by channel (all of ACN channel 0, then channel
// 1, ...), n_channels x n_samples of them: float32, or int16 holding the
// value times 32767 (rounded to nearest, ties to even, saturated at +-32767,
// NaN stored as 0).
//
// Writing is atomic: the file is written beside its target under a temporary
// name and renamed over it when complete, so a failed write leaves no partial
// file and an existing file untouched.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/base/atomic_file.h"
#include "core/base/ordered_map.h"
#include "core/base/overlapped_file_writer.h"
#include "core/base/value.h"
#include "core/qiro/codec/metadata_literal.h"
#include "core/qiro/codec/utils.h"

namespace qiro::codec {

inline constexpr std::size_t QIRO_HEADER_SIZE = 26;
inline constexpr std::size_t QIRO_RECORD_HEAD_SIZE = 6;
inline constexpr int QIRO_MAX_ORDER = 254;
inline constexpr std::size_t QIRO_MAX_LAYERS = 65535;
inline constexpr std::size_t QIRO_MAX_ID_BYTES = 65535;

struct QIROFileInfo {
  std::uint32_t version = 1;
  std::uint32_t order = 0;
  std::uint32_t n_channels = 0;
  std::uint32_t sample_rate = 0;
  std::uint32_t bit_depth = 32;
  std::uint32_t n_samples = 0;
  std::uint32_t n_layers = 0;
  AmbisonicNormalization normalization = AmbisonicNormalization::SN3D;
};

// The metadata text of a layer: one-line JSON, keys in insertion order, pure
// ASCII, NaN/Infinity tokens. Throws std::invalid_argument for values JSON
// cannot hold.
std::string serialize_layer_metadata(const ValueMap& metadata);

// Metadata text as JSON (NaN/Infinity accepted) or, failing that, as a plain
// literal (see parse_plain_literal in metadata_literal.h). Throws
// std::invalid_argument.
Value parse_layer_metadata(std::string_view text);

// Writes a .qiro file front to back when every size is known up front, so a
// caller can produce layers one after another (or chunk by chunk) without
// holding them in memory. Usage: begin_layer, then exactly n_channels x
// n_samples samples (channel by channel) per layer, then commit(). Full
// chunks are written by a writer thread (overlapped_file_writer.h) while the
// caller fills the next one; a write error surfaces at a later call or at
// commit(), unchanged.
class QIROStreamWriter {
 public:
  struct Header {
    int order = 0;
    std::int64_t sample_rate = 48000;
    int bit_depth = 32;
    std::int64_t n_samples = 0;
    std::size_t n_layers = 0;
    AmbisonicNormalization normalization = AmbisonicNormalization::SN3D;
  };

  // Checks the header (std::invalid_argument: "Bit depth must be 16 or 32",
  // order, layer count and field ranges) before the file is touched, then
  // opens the temporary file and writes the header.
  QIROStreamWriter(const std::filesystem::path& filename, const Header& header);
  ~QIROStreamWriter();
  QIROStreamWriter(const QIROStreamWriter&) = delete;
  QIROStreamWriter& operator=(const QIROStreamWriter&) = delete;

  // Checks a header without writing anything.
  static void validate(const Header& header);
  // Checks an identifier and a metadata text against the field widths.
  static void validate_record(std::string_view layer_id, std::string_view metadata_text);

  std::size_t n_channels() const { return n_channels_; }

  void begin_layer(std::string_view layer_id, std::string_view metadata_text);
  void begin_layer(std::string_view layer_id, const ValueMap& metadata) {
    begin_layer(layer_id, serialize_layer_metadata(metadata));
  }
  void write_samples(std::span<const double> samples);
  void write_samples(std::span<const float> samples);
  void write_zeros(std::size_t count);
  // Flushes, syncs and renames over the target. Throws std::logic_error when
  // fewer layers or samples were written than the header declares.
  void commit();

 private:
  template <class Sample>
  void write_converted(std::span<const Sample> samples);
  void count_samples(std::size_t count);
  void put_bytes(const void* data, std::size_t size);
  void flush_buffer();

  Header header_;
  std::size_t n_channels_;
  std::size_t samples_per_layer_;
  std::size_t layers_begun_ = 0;
  std::size_t samples_left_in_layer_ = 0;
  std::vector<unsigned char> buffer_;
  std::unique_ptr<OverlappedFileWriter> file_;
};

// Collects layers in memory and writes the whole file in one pass.
class QIROFileWriter {
 public:
  using LayerAudio = std::variant<std::shared_ptr<const AmbisonicSignal>, std::shared_ptr<const AmbisonicSignalF>>;

  QIROFileWriter(int order, int sample_rate, AmbisonicNormalization normalization = AmbisonicNormalization::SN3D);

  // Channels x samples. A different channel count throws std::invalid_argument
  // "Audio has {n} channels, expected {m}". An existing identifier is
  // replaced and keeps its place. The writer shares the array, never copies it.
  void add_layer(const std::string& layer_id, std::shared_ptr<const AmbisonicSignal> audio, ValueMap metadata = {});
  void add_layer(const std::string& layer_id, std::shared_ptr<const AmbisonicSignalF> audio, ValueMap metadata = {});
  void add_layer(const std::string& layer_id, AmbisonicSignal audio, ValueMap metadata = {}) {
    add_layer(layer_id, std::make_shared<const AmbisonicSignal>(std::move(audio)), std::move(metadata));
  }

  // Shorter layers are padded with zeros to the longest. Bit depth 16 or 32.
  void write_file(const std::filesystem::path& filename, int bit_depth = 32) const;

  int order() const { return order_; }
  int sample_rate() const { return sample_rate_; }
  int n_channels() const { return n_channels_; }
  AmbisonicNormalization normalization() const { return normalization_; }
  std::vector<std::string> layer_names() const { return layers_.keys(); }

 private:
  void check_channels(Eigen::Index rows) const;

  int order_;
  int sample_rate_;
  int n_channels_;
  AmbisonicNormalization normalization_;
  OrderedMap<std::string, LayerAudio> layers_;
  OrderedMap<std::string, ValueMap> metadata_;
};

class ByteSource;

// Indexes a file's layers on construction and reads any layer on demand. No
// file is held open between calls.
class QIROFileReader {
 public:
  struct LayerEntry {
    std::uint64_t data_offset = 0;
    std::uint64_t data_size = 0;
    Value metadata;
  };

  // Throws std::invalid_argument for files that are not .qiro files
  // ("Not a valid QIRO file: {filename}"), cut short inside the header or a
  // record head, with a channel count other than (order + 1)^2, an unknown
  // normalisation, an identifier that is not UTF-8 or unreadable metadata,
  // and std::system_error when the file cannot be opened. A layer whose
  // samples run past the end of the file is indexed; only read_layer of it
  // fails.
  explicit QIROFileReader(std::filesystem::path filename);
  // The same for a file's bytes in memory, which must outlive the reader;
  // `name` stands for the file in messages. filename() is empty.
  QIROFileReader(std::span<const unsigned char> bytes, std::string name);

  const QIROFileInfo& get_file_info() const { return info_; }
  std::vector<std::string> get_layer_names() const { return index_.keys(); }
  // Throws std::invalid_argument "Layer not found: {layer_id}".
  const Value& get_layer_metadata(const std::string& layer_id) const;
  // n_channels x n_samples. Throws std::invalid_argument for an unknown layer
  // or data cut short by the end of the file.
  AmbisonicSignalF read_layer(const std::string& layer_id) const;

  const OrderedMap<std::string, LayerEntry>& layer_index() const { return index_; }
  const std::filesystem::path& filename() const { return filename_; }

 private:
  void index(ByteSource& file, const std::string& name);
  std::unique_ptr<ByteSource> open_bytes() const;
  const LayerEntry& entry(const std::string& layer_id) const;

  std::filesystem::path filename_;
  std::optional<std::span<const unsigned char>> memory_;
  QIROFileInfo info_;
  OrderedMap<std::string, LayerEntry> index_;
};

}  // namespace qiro::codec
