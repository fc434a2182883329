/*
 * Tests the QIRO container's writer, streaming writer, reader and literal parser against
 * byte-exact file layouts, round trips, corrupted or truncated inputs and metadata parsing.
 * QIROFileWriter collects layers and writes a 26-byte header, then per layer a 2-byte identifier
 * length, a 4-byte metadata length, the identifier, the metadata text and channel-major samples.
 * QIROFileReader indexes the file up front and reads sample data only on request, so some faults
 * show at construction and others only in read_layer. The fixture must write valid.qiro before its
 * helpers that slice or patch those bytes.
 */
#include "core/qiro/codec/io.h"

#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/error_text.h"

#include "core/base/atomic_file.h"
#include "core/base/json.h"
#include "support/temp_dir.h"

namespace qiro::codec {
namespace {

using qiro::testing::read_bytes;
using qiro::testing::TempDir;
using qiro::testing::write_bytes;

// Renders each byte as two upper-case hex digits separated by single spaces; the trailing space is
// dropped, so empty input gives an empty string.
std::string hex_bytes(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("{:02X} ", c);
  if (!out.empty()) out.pop_back();
  return out;
}

using testing::message_of;

// Fills channel c, sample i with scale * (c * samples + i) - 0.3, so every sample is distinct;
// ramp(4, 3) gives channel 1, sample 0 = 0.01 * 3 - 0.3 = -0.27.
AmbisonicSignal ramp(Eigen::Index channels, Eigen::Index samples, double scale = 0.01) {
  AmbisonicSignal s(channels, samples);
  for (Eigen::Index c = 0; c < channels; ++c) {
    for (Eigen::Index i = 0; i < samples; ++i) s(c, i) = scale * static_cast<double>(c * samples + i) - 0.3;
  }
  return s;
}

TEST(QIROFileWriter, WorkedExampleByteForByte) {
  TempDir dir;
  QIROFileWriter writer(1, 48000);
  AmbisonicSignal audio(4, 2);
  // Eigen's comma initializer fills row by row, so channel 0 holds 1.0, -1.0 and channel 3 holds
  // 2, -0.125.
  audio << 1.0, -1.0, 0.5, 0.25, 0, 0, 2, -0.125;
  writer.add_layer("a", audio, ValueMap{{"type", "a"}});
  writer.write_file(dir / "a.qiro");
  const std::string bytes = read_bytes(dir / "a.qiro");
  // 26 header bytes + 6 record length bytes + 1 identifier byte + 13 metadata bytes + 4 channels *
  // 2 samples * 4 bytes = 78.
  ASSERT_EQ(bytes.size(), 78u);
  EXPECT_EQ(hex_bytes(bytes.substr(0, 26)),
            "51 49 52 4F 01 00 01 00 04 00 80 BB 00 00 20 00 00 00 02 00 00 00 01 00 01 00");
  // The record opens with identifier length 1 and metadata length 13, both little-endian, then the
  // identifier itself.
  EXPECT_EQ(hex_bytes(bytes.substr(26, 7)), "01 00 0D 00 00 00 61");
  EXPECT_EQ(bytes.substr(33, 13), R"({"type": "a"})");
  // Channel by channel, little-endian float32: 1.0 then -1.0 first.
  EXPECT_EQ(hex_bytes(bytes.substr(46, 8)), "00 00 80 3F 00 00 80 BF");
  // Channel 3 starts at 46 + 3 * 2 * 4 = 70 and holds 2.0 and -0.125.
  EXPECT_EQ(hex_bytes(bytes.substr(70, 8)), "00 00 00 40 00 00 00 BE");
}

TEST(QIROFileWriter, MetadataBytes) {
  TempDir dir;
  QIROFileWriter writer(0, 8000);
  ValueMap metadata{{"position", Value::tuple({0, 0, 0})},
                    {"type", "Müller 🎵"},
                    {"gain", std::numeric_limits<double>::infinity()},
                    {"duration", 12.5}};
  writer.add_layer("x", AmbisonicSignal::Zero(1, 1), metadata);
  writer.write_file(dir / "m.qiro");
  const std::string bytes = read_bytes(dir / "m.qiro");
  EXPECT_NE(
      bytes.find(R"({"position": [0, 0, 0], "type": "M\u00fcller \ud83c\udfb5", "gain": Infinity, "duration": 12.5})"),
      std::string::npos);
  const QIROFileReader reader(dir / "m.qiro");
  const Value& back = reader.get_layer_metadata("x");
  EXPECT_EQ(back.get("type")->as_text(), "Müller 🎵");
  EXPECT_TRUE(std::isinf(back.get("gain")->as_real()));
  // Integers in the tuple come back as integers, not reals.
  EXPECT_TRUE(back.get("position")->as_list()[0].is_int());
}

TEST(QIROFileWriter, EmptyWriterWritesBareHeader) {
  TempDir dir;
  QIROFileWriter(3, 48000).write_file(dir / "e.qiro");
  // With no layers only the 26-byte header is written; order 3 still records (3 + 1)^2 = 16
  // channels.
  EXPECT_EQ(read_bytes(dir / "e.qiro").size(), 26u);
  const QIROFileReader reader(dir / "e.qiro");
  EXPECT_TRUE(reader.get_layer_names().empty());
  EXPECT_EQ(reader.get_file_info().n_samples, 0u);
  EXPECT_EQ(reader.get_file_info().n_channels, 16u);
}

TEST(QIROFileWriter, RoundTrip32BitIsExact) {
  TempDir dir;
  QIROFileWriter writer(2, 44100, AmbisonicNormalization::N3D);
  const AmbisonicSignal first = ramp(9, 100);
  writer.add_layer("first", first, ValueMap{{"n", 1}});
  writer.add_layer("second", ramp(9, 150, -0.002), ValueMap{});
  writer.write_file(dir / "r.qiro");

  const QIROFileReader reader(dir / "r.qiro");
  const QIROFileInfo& info = reader.get_file_info();
  EXPECT_EQ(info.order, 2u);
  EXPECT_EQ(info.sample_rate, 44100u);
  // The file's sample count is the longest layer's, 150; shorter layers are padded.
  EXPECT_EQ(info.n_samples, 150u);
  EXPECT_EQ(info.n_layers, 2u);
  EXPECT_EQ(info.normalization, AmbisonicNormalization::N3D);
  EXPECT_EQ(reader.get_layer_names(), (std::vector<std::string>{"first", "second"}));
  const AmbisonicSignalF back = reader.read_layer("first");
  ASSERT_EQ(back.rows(), 9);
  ASSERT_EQ(back.cols(), 150);
  // At 32 bits the stored samples equal the doubles cast to float, so the comparison is exact.
  EXPECT_EQ(back.leftCols(100), first.cast<float>());
  EXPECT_EQ(back.rightCols(50).cwiseAbs().maxCoeff(), 0.0f);  // padded with zeros
}

TEST(QIROFileWriter, RoundTrip16BitRoundsAndSaturates) {
  TempDir dir;
  QIROFileWriter writer(0, 48000);
  AmbisonicSignal audio(1, 6);
  audio << 0.5, -0.25, 1.5, -2.0, 1.0 / 32767.0 * 0.5, std::nan("");
  writer.add_layer("q", audio);
  // 16 is passed as the bit depth.
  writer.write_file(dir / "q.qiro", 16);
  const std::string bytes = read_bytes(dir / "q.qiro");
  // Header, record lengths, identifier "q", 2 bytes of metadata for the empty map, then 6 samples
  // of 2 bytes each.
  EXPECT_EQ(bytes.size(), 26u + 6 + 1 + 2 + 12);
  // 16383.5 rounds to even (16384); 1.5 and -2 saturate at +-32767; NaN is 0.
  EXPECT_EQ(hex_bytes(bytes.substr(35)), "00 40 00 E0 FF 7F 01 80 00 00 00 00");
  const AmbisonicSignalF back = QIROFileReader(dir / "q.qiro").read_layer("q");
  // The tolerance is one 16-bit quantisation step.
  for (int i = 0; i < 2; ++i) EXPECT_NEAR(back(0, i), audio(0, i), 1.0 / 32767);
  // Saturated codes read back as exactly +1 and -1.
  EXPECT_EQ(back(0, 2), 1.0f);
  EXPECT_EQ(back(0, 3), -1.0f);
}

TEST(QIROFileWriter, ArgumentErrors) {
  TempDir dir;
  QIROFileWriter writer(3, 48000);
  EXPECT_EQ(message_of([&] { writer.add_layer("x", AmbisonicSignal::Zero(4, 2)); }),
            "Audio has 4 channels, expected 16");
  writer.add_layer("x", AmbisonicSignal::Zero(16, 2));
  // The bit depth is checked before any file is created.
  EXPECT_EQ(message_of([&] { writer.write_file(dir / "b.qiro", 24); }), "Bit depth must be 16 or 32");
  EXPECT_FALSE(std::filesystem::exists(dir / "b.qiro"));
  // A 65536-byte name does not fit the 2-byte identifier length field, whose largest value is
  // 65535.
  writer.add_layer(std::string(65536, 'a'), AmbisonicSignal::Zero(16, 2));
  EXPECT_THROW(writer.write_file(dir / "b.qiro"), std::invalid_argument);
  EXPECT_FALSE(std::filesystem::exists(dir / "b.qiro"));
  // A failed write leaves nothing behind in the directory, not even a temporary file.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(QIROFileWriter, ReplacingALayerKeepsItsPlace) {
  TempDir dir;
  QIROFileWriter writer(0, 48000);
  writer.add_layer("a", AmbisonicSignal::Constant(1, 1, 0.5));
  writer.add_layer("b", AmbisonicSignal::Constant(1, 1, 0.25));
  writer.add_layer("a", AmbisonicSignal::Constant(1, 1, 0.75), ValueMap{{"v", 2}});
  writer.write_file(dir / "r.qiro");
  const QIROFileReader reader(dir / "r.qiro");
  EXPECT_EQ(reader.get_layer_names(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(reader.read_layer("a")(0, 0), 0.75f);
}

TEST(QIROFileWriter, FailedWriteLeavesExistingFileUntouched) {
  TempDir dir;
  write_bytes(dir / "keep.qiro", "previous");
  QIROFileWriter writer(1, 48000);
  writer.add_layer("a", ramp(4, 1000));
  {
    // The injector makes the write fail after 100 bytes, within the first layer's samples.
    FileFaultInjector fault({.fail_after_bytes = 100});
    EXPECT_THROW(writer.write_file(dir / "keep.qiro"), std::system_error);
  }
  EXPECT_EQ(read_bytes(dir / "keep.qiro"), "previous");
  // Only the original file is left; no partial or temporary file remains beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(QIROStreamWriter, RejectsIncompleteLayers) {
  TempDir dir;
  QIROStreamWriter writer(dir / "s.qiro",
                          {.order = 0, .sample_rate = 48000, .bit_depth = 32, .n_samples = 3, .n_layers = 1});
  writer.begin_layer("a", ValueMap{});
  const std::vector<double> two{0.1, 0.2};
  // Only 2 of the 3 declared samples are written, so the layer is incomplete.
  writer.write_samples(std::span<const double>(two));
  EXPECT_THROW(writer.commit(), std::logic_error);
  // After the failed commit the writer also refuses further samples.
  EXPECT_THROW(writer.write_samples(std::span<const double>(two)), std::logic_error);
}

class QIROFileReaderTest : public ::testing::Test {
 protected:
  // Two layers of order 1, 3 samples each, 32-bit.
  std::string valid_file() {
    // Ramp values and per-layer type text make the two layers distinguishable after corruption or
    // renaming.
    QIROFileWriter writer(1, 48000);
    writer.add_layer("one", ramp(4, 3), ValueMap{{"type", "one"}});
    writer.add_layer("two", ramp(4, 3, 0.02), ValueMap{{"type", "two"}});
    writer.write_file(dir_ / "valid.qiro");
    return read_bytes(dir_ / "valid.qiro");
  }
  std::filesystem::path put(const std::string& bytes, const std::string& name = "t.qiro") {
    write_bytes(dir_ / name, bytes);
    return dir_ / name;
  }
  // A one-layer file with the given metadata text.
  std::string with_metadata(const std::string& metadata, const std::string& id = "a") {
    std::string bytes = read_bytes(dir_ / "valid.qiro").substr(0, 26);
    // valid.qiro has 3 samples, so clearing the low byte of the sample count at offset 18 makes it
    // 0.
    bytes[18] = 0;  // n_samples 0
    // Sets the layer count at offset 22 from 2 to 1.
    bytes[22] = 1;  // one layer
    // The identifier length is written as one byte plus a zero high byte, so this helper only
    // handles identifiers shorter than 256 bytes.
    bytes += static_cast<char>(id.size());
    bytes += '\0';
    const auto m = static_cast<std::uint32_t>(metadata.size());
    // Metadata length goes in as four little-endian bytes.
    for (int i = 0; i < 4; ++i) bytes += static_cast<char>((m >> (8 * i)) & 0xFF);
    return bytes + id + metadata;
  }
  TempDir dir_;
};

TEST_F(QIROFileReaderTest, ErrorsNameTheProblem) {
  valid_file();
  const auto bad_magic = put("RIFF" + std::string(40, '\0'), "bad.qiro");
  EXPECT_EQ(message_of([&] { QIROFileReader{bad_magic}; }), "Not a valid QIRO file: " + bad_magic.string());
  std::string bytes = read_bytes(dir_ / "valid.qiro");
  // Offset 24 holds the normalization code.
  bytes[24] = 7;
  EXPECT_EQ(message_of([&] { QIROFileReader{put(bytes)}; }), "7 is not a valid AmbisonicNormalization");
  const QIROFileReader reader(dir_ / "valid.qiro");
  EXPECT_EQ(message_of([&] { reader.get_layer_metadata("nope"); }), "Layer not found: nope");
  EXPECT_EQ(message_of([&] { reader.read_layer("nope"); }), "Layer not found: nope");
  // A missing file raises a system error rather than a format error.
  EXPECT_THROW(QIROFileReader(dir_ / "missing.qiro"), std::system_error);
}

TEST_F(QIROFileReaderTest, TruncatedFilesFailCleanly) {
  const std::string bytes = valid_file();
  // Header, record lengths, identifier "one" and its 15-byte metadata text {"type": "one"} lead up
  // to the first layer's samples.
  const std::size_t first_data = 26 + 6 + 3 + 15;
  // The first layer's samples take 4 channels * 4 bytes * 3 samples = 48 bytes.
  const std::size_t second_record = first_data + 4 * 4 * 3;
  // Cuts fall inside the header, the first record's fields, the first layer's samples and the
  // second record's lengths; each must be refused while indexing.
  for (std::size_t cut : {0ul, 3ul, 10ul, 25ul, 26ul, 30ul, 33ul, 40ul, first_data + 5, second_record + 2}) {
    const auto path = put(bytes.substr(0, cut));
    EXPECT_THROW(QIROFileReader{path}, std::invalid_argument) << cut;
  }
  // A cut inside the last layer's samples: indexing works, reading it fails.
  const QIROFileReader reader(put(bytes.substr(0, bytes.size() - 5)));
  EXPECT_EQ(reader.get_layer_names().size(), 2u);
  EXPECT_EQ(reader.read_layer("one").cols(), 3);
  EXPECT_THROW(reader.read_layer("two"), std::invalid_argument);
}

TEST_F(QIROFileReaderTest, HugeClaimsDoNotAllocate) {
  valid_file();
  std::string bytes = with_metadata("{}");
  // Offsets 28 to 31 are the first record's metadata length, which now claims far more bytes than
  // the file holds.
  bytes[28] = bytes[29] = bytes[30] = bytes[31] = static_cast<char>(0xFF);  // metadata_length 4 GiB
  EXPECT_THROW(QIROFileReader{put(bytes)}, std::invalid_argument);
  std::string huge = with_metadata("{}");
  huge[6] = static_cast<char>(254);                                     // order 254
  huge[8] = static_cast<char>(0x01);                                    // 65025 channels
  huge[9] = static_cast<char>(0xFE);                                    //
  huge[18] = huge[19] = huge[20] = huge[21] = static_cast<char>(0xFF);  // 4G samples
  // Indexing succeeds because the layer has no metadata beyond "{}" to read; the sample claim is
  // checked only when the layer is read.
  const QIROFileReader reader(put(huge));
  EXPECT_EQ(reader.get_file_info().n_channels, 65025u);
  // 65025 channels times 4G samples is far beyond the file, so reading is refused.
  EXPECT_THROW(reader.read_layer("a"), std::invalid_argument);
}

// Headers whose channel count is not (order + 1)^2 are refused before anything
// is sized from them; the message names both numbers.
TEST_F(QIROFileReaderTest, HeaderChannelCountMustMatchTheOrder) {
  struct Case {
    std::uint16_t order;
    std::uint16_t channels;
    const char* message;
  };
  const Case cases[] = {
      {18769, 4, "QIRO header has 4 channels, but order 18769 has 352312900"},
      {65535, 65535, "QIRO header has 65535 channels, but order 65535 has 4294967296"},
      {2816, 0, "QIRO header has 0 channels, but order 2816 has 7935489"},
      {1, 65535, "QIRO header has 65535 channels, but order 1 has 4"},
      {3, 9, "QIRO header has 9 channels, but order 3 has 16"},
  };
  valid_file();
  for (const Case& c : cases) {
    // A bare 26-byte header without layers, as in the crafted files.
    std::string header = read_bytes(dir_ / "valid.qiro").substr(0, 26);
    header[6] = static_cast<char>(c.order & 0xFF);
    header[7] = static_cast<char>(c.order >> 8);
    header[8] = static_cast<char>(c.channels & 0xFF);
    header[9] = static_cast<char>(c.channels >> 8);
    // Zero layers, so the only fault is the channel count.
    header[22] = 0;
    const auto path = put(header);
    // The message ends with the path of the refused file.
    EXPECT_EQ(message_of([&] { QIROFileReader{path}; }), std::string(c.message) + ": " + path.string());
  }
}

TEST_F(QIROFileReaderTest, BytesInMemoryReadAsTheFile) {
  const std::string bytes = valid_file();
  const std::span<const unsigned char> span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  const QIROFileReader from_file(dir_ / "valid.qiro");
  // The name given for in-memory bytes is used in error messages, while filename() stays empty.
  const QIROFileReader from_memory(span, "memory.qiro");
  EXPECT_TRUE(from_memory.filename().empty());
  EXPECT_EQ(from_memory.get_layer_names(), from_file.get_layer_names());
  EXPECT_EQ(from_memory.get_layer_metadata("two"), from_file.get_layer_metadata("two"));
  EXPECT_EQ(from_memory.read_layer("two"), from_file.read_layer("two"));
  // Twenty bytes is less than the 26-byte header.
  EXPECT_EQ(message_of([&] { QIROFileReader(span.first(20), "memory.qiro"); }), "QIRO header cut short: memory.qiro");
  // Dropping the last byte leaves the index intact but cuts the second layer's samples.
  const QIROFileReader cut(span.first(span.size() - 1), "cut.qiro");
  EXPECT_THROW(cut.read_layer("two"), std::invalid_argument);
}

TEST_F(QIROFileReaderTest, IdentifiersMustBeUtf8EvenWhenMetadataEscapesBytes) {
  valid_file();
  // A lone 0xE9 byte is not valid UTF-8, so the identifier is refused.
  EXPECT_THROW(QIROFileReader{put(with_metadata("{}", "caf\xE9"))}, std::invalid_argument);
  // Metadata is ASCII; its byte escapes read back as the bytes they stand for.
  const QIROFileReader reader(put(with_metadata(R"({"path": "caf\udce9.wav"})")));
  EXPECT_EQ(reader.get_layer_metadata("a").get("path")->as_text(), "caf\xE9.wav");
}

// Nested metadata: JSON reads it to its nesting limit; beyond that the
// literal fallback refuses it too and the file fails with a format error.
TEST_F(QIROFileReaderTest, DeeplyNestedMetadataIsAFormatError) {
  valid_file();
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // 512 levels of nesting is the deepest accepted.
  EXPECT_TRUE(QIROFileReader(put(with_metadata(nested(512)))).get_layer_metadata("a").is_list());
  // One level past the limit and a very deep case both fail with the same format message rather
  // than some other error.
  for (const std::size_t depth : {std::size_t{513}, std::size_t{100'000}}) {
    const std::string message = message_of([&] { QIROFileReader{put(with_metadata(nested(depth)))}; });
    EXPECT_TRUE(message.starts_with("Unreadable metadata of layer 'a': ")) << depth << ": " << message;
  }
}

TEST_F(QIROFileReaderTest, DuplicateIdentifierKeepsFirstPlaceWithLaterRecord) {
  const std::string bytes = valid_file();
  std::string dup = bytes;
  // Rename layer "two" to "one".
  const std::size_t second_id = 26 + 6 + 3 + 15 + 48 + 6;
  dup.replace(second_id, 3, "one");
  const QIROFileReader reader(put(dup));
  EXPECT_EQ(reader.get_layer_names(), (std::vector<std::string>{"one"}));
  // The later record's metadata replaces the first one's, while the name keeps the first position.
  EXPECT_EQ(reader.get_layer_metadata("one").get("type")->as_text(), "two");
  // The data offset points past the second identifier and its 15-byte metadata text {"type":
  // "two"}.
  EXPECT_EQ(reader.layer_index().at("one").data_offset, second_id + 3 + 15);
}

TEST_F(QIROFileReaderTest, MetadataLiteralFallback) {
  valid_file();
  // Single quotes, tuples, hex integers, True and None are accepted by the literal fallback when
  // JSON parsing fails.
  const QIROFileReader single(put(with_metadata("{'type': 'x', 'pos': (1, -2.5, 0x10), 'ok': True, 'n': None}")));
  const Value& m = single.get_layer_metadata("a");
  // The hex literal 0x10 reads back as 16.
  EXPECT_EQ(m.repr(), "{'type': 'x', 'pos': (1, -2.5, 16), 'ok': True, 'n': None}");
  // NaN is read as a real number.
  EXPECT_EQ(QIROFileReader(put(with_metadata("{\"v\": NaN}"))).get_layer_metadata("a").get("v")->is_real(), true);
  for (const char* hostile :
       {"{'type': __import__('os').system('true')}", "{'type': open('x')}", "print", "{'a': x}"}) {
    EXPECT_THROW(QIROFileReader{put(with_metadata(hostile))}, std::invalid_argument) << hostile;
  }
}

TEST(PlainLiteral, AcceptedForms) {
  struct Case {
    const char* text;
    const char* repr;
  };
  const Case cases[] = {
      {"'a' \"b\"", "'ab'"},
      {"r'\\n'", "'\\\\n'"},
      {"'\\x41\\u00e9\\n'", "'Aé\\n'"},
      {"'''tri'ple'''", "\"tri'ple\""},
      {"[1, 2.0, -3, +4, 1_000, 1e3, .5]", "[1, 2.0, -3, 4, 1000, 1000.0, 0.5]"},
      {"(1,)", "(1,)"},
      {"()", "()"},
      {"(1)", "1"},
      {"[]", "[]"},
      {"{1: 'a', True: None, 2.5: []}", "{'1': 'a', 'true': None, '2.5': []}"},
      {"  {'nested': {'k': [(1, 2), {}]}}  ", "{'nested': {'k': [(1, 2), {}]}}"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"1e999", "inf"},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_plain_literal(c.text).repr(), c.repr) << c.text;
}

TEST(PlainLiteral, RejectedForms) {
  // Sets, bytes, complex numbers, arithmetic, leading zeros, tuple keys, unary minus on a string,
  // unclosed brackets or quotes, and empty text are all refused.
  for (const char* text : {"x", "f()", "{1, 2}", "b'x'", "1j", "1 + 2", "[1, 2", "'open", "01", "9223372036854775808",
                           "{(1, 2): 3}", "-'a'", "lambda: 0", "[1] [0]", ""}) {
    EXPECT_THROW(parse_plain_literal(text), std::invalid_argument) << text;
  }
}

}  // namespace
}  // namespace qiro::codec
