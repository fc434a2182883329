/*
 * Implements `qiro info`: it opens a .qiro file with QIROFileReader and prints its header fields
 * and per-layer index, either as a plain text table or as one indented JSON document.
 * qiro_file_summary and format_qiro_info both read get_file_info and walk layer_index in its
 * iteration order, so the two forms list the same layers in the same order. format_table pads
 * columns using display_width, which counts code points, so non-ASCII names still line up.
 */
#include "tools/info_command.h"

#include <algorithm>
#include <iostream>
#include <memory>
#include <vector>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "core/base/json.h"

namespace qiro::tools {

namespace {

// Filled in by CLI11 while it parses, and read only once the subcommand runs.
struct InfoOptions {
  std::filesystem::path input;
  bool json = false;
};

// Display width of UTF-8 text: one column per code point.
std::size_t display_width(std::string_view text) {
  // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), so each code point counts
  // once. For example, "é" is two bytes but counts as width 1.
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::string pad_right(const std::string& text, std::size_t width) {
  const std::size_t shown = display_width(text);
  // Text already at or past the width is returned unchanged, so a column never truncates its
  // cells.
  return shown >= width ? text : text + std::string(width - shown, ' ');
}

std::string format_table(const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::size_t> widths;
  for (const auto& row : rows) {
    // Rows may have different lengths; widths grows to the longest row seen, and new columns start
    // at 0.
    widths.resize(std::max(widths.size(), row.size()), 0);
    for (std::size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], display_width(row[c]));
  }
  std::string out;
  for (const auto& row : rows) {
    std::string line;
    for (std::size_t c = 0; c < row.size(); ++c) {
      // The last cell of each row is neither padded nor followed by the two-space gap, so lines
      // carry no trailing blanks. For example, with "Sample rate:" as the widest label (12),
      // "File:" is padded to 12 columns before the gap.
      line += c + 1 == row.size() ? row[c] : pad_right(row[c], widths[c]) + "  ";
    }
    out += line + "\n";
  }
  return out;
}

int run_info(const InfoOptions& options) {
  // The body runs under run_reporting_failures with the name "info", and its status becomes the
  // exit status.
  return run_reporting_failures("info", [&] {
    const codec::QIROFileReader reader(options.input);
    if (options.json) {
      std::cout << json_dumps(qiro_file_summary(reader), JsonLayout::Indented) << "\n";
    } else {
      std::cout << format_qiro_info(reader);
    }
    std::cout.flush();
  });
}

}  // namespace

// Builds the value from the header and the layer index alone, with one map per layer.
Value qiro_file_summary(const codec::QIROFileReader& reader) {
  const codec::QIROFileInfo& info = reader.get_file_info();
  std::vector<Value> layers;
  for (const auto& [id, entry] : reader.layer_index()) {
    layers.push_back(Value::map({{"id", id},
                                 {"data_offset", entry.data_offset},
                                 {"data_size", entry.data_size},
                                 {"metadata", entry.metadata}}));
  }
  return Value::map({{"version", info.version},
                     {"order", info.order},
                     {"n_channels", info.n_channels},
                     {"sample_rate", info.sample_rate},
                     {"bit_depth", info.bit_depth},
                     {"n_samples", info.n_samples},
                     {"n_layers", info.n_layers},
                     {"normalization", codec::normalization_name(info.normalization)},
                     {"layers", Value::list(std::move(layers))}});
}

std::string format_qiro_info(const codec::QIROFileReader& reader) {
  const codec::QIROFileInfo& info = reader.get_file_info();
  // The duration is left out when the sample rate is 0, so nothing is divided by zero. For
  // example, 96000 samples at 48000 Hz gives " (2.00 s)".
  const std::string duration =
      info.sample_rate > 0 ? fmt::format(" ({:.2f} s)", static_cast<double>(info.n_samples) / info.sample_rate) : "";
  std::string out = format_table({
      {"File:", reader.filename().string()},
      {"Version:", std::to_string(info.version)},
      {"Order:", std::to_string(info.order)},
      {"Channels:", std::to_string(info.n_channels)},
      {"Sample rate:", fmt::format("{} Hz", info.sample_rate)},
      {"Bit depth:", std::to_string(info.bit_depth)},
      {"Samples:", fmt::format("{}{}", info.n_samples, duration)},
      {"Normalization:", codec::normalization_name(info.normalization)},
      {"Layers:", std::to_string(info.n_layers)},
  });
  // With no layers, only the header table is printed, with no empty layer table.
  if (reader.layer_index().empty()) return out;
  std::vector<std::vector<std::string>> rows{{"#", "Layer", "Data offset", "Data size", "Metadata"}};
  std::size_t number = 1;
  for (const auto& [id, entry] : reader.layer_index()) {
    // Rows are numbered from 1 in index order. Metadata uses json_dumps without the Indented
    // layout, which keeps each layer on one row.
    rows.push_back({std::to_string(number++), id, std::to_string(entry.data_offset),
                    fmt::format("{} bytes", entry.data_size), json_dumps(entry.metadata)});
  }
  return out + "\n" + format_table(rows);
}

Subcommand add_info_command(CLI::App& parent) {
  // Held by a shared_ptr that the run callback captures, so the parsed values outlive this
  // function until the command runs.
  auto options = std::make_shared<InfoOptions>();
  CLI::App* app = parent.add_subcommand("info", "Show the header and the layers of a .qiro file");
  app->add_option("file", options->input, "The .qiro file")->required();
  app->add_flag("--json", options->json, "Print one JSON document instead of a table");
  return {app, [options] { return run_info(*options); }};
}

}  // namespace qiro::tools
