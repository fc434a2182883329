#pragma once
// The rules of a scene export that the export dialog and the `qiro export`
// command share, so both produce the same file from the same scene: the
// offered choices and their defaults, the default sample rate, the export
// names of the sources, and the progress figures.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/ordered_map.h"
#include "core/base/value.h"

namespace qiro {

inline constexpr std::array<int, 4> kExportOrders{1, 3, 5, 7};
inline constexpr std::array<int, 3> kExportSampleRates{44100, 48000, 96000};
inline constexpr std::array<std::string_view, 3> kExportLengthHandlings{"pad", "trim", "stretch"};

// The settings an export starts from. The sample rate has no fixed default:
// it comes from the scene (default_export_sample_rate).
struct ExportSettings {
  std::string filename = "untitled.qiro";
  int order = 3;
  bool normalize = true;
  bool distance_gain = false;
  std::string length_handling = "pad";
};

// A project's saved export order as an offered order; none when it is not
// one (a hand-edited file), and the export then starts from the default.
std::optional<int> offered_export_order(std::int64_t saved_order);

struct ExportSampleRateChoice {
  int sample_rate = 44100;
  // The highest source rate it was chosen from; none for an empty scene.
  std::optional<std::int64_t> source_max_rate;
};

// 44100 for an empty scene. Otherwise the first offered rate at or above the
// highest source rate (a source without a rate counts as 44100), or the
// highest offered rate when every offered rate is below it.
ExportSampleRateChoice default_export_sample_rate(const std::vector<std::optional<std::int64_t>>& source_rates);
// The same over the sample store's records ("sample_rate" of each).
ExportSampleRateChoice default_export_sample_rate(const OrderedMap<std::string, ValueMap>& loaded_samples);

// The export name: the text with surrounding white space removed.
std::string trim_export_name(std::string_view text);

struct ExportNameRequest {
  std::string source_name;  // as listed, used in the error text
  std::string text;         // the export name as typed (or the source name)
  // A source left out of the file (muted): its name is trimmed, not checked.
  bool exported = true;
};

struct ExportNameError {
  std::string title;
  std::string message;
};

struct ExportNames {
  std::vector<std::string> names;  // trimmed, in request order (when no error)
  std::optional<ExportNameError> error;
};

// Trims every name; among the exported sources, the first empty name or the
// first repeat of an earlier name (exact comparison, letter case counts) is
// an error.
ExportNames resolve_export_names(const std::vector<ExportNameRequest>& requests);

// Progress of an export, in percent, and its stage texts.
inline constexpr int kExportProgressPreparing = 10;
inline constexpr int kExportProgressMixing = 30;
inline constexpr int kExportProgressDone = 100;
inline constexpr std::string_view kExportPreparingText = "Preparing sources...";
inline constexpr std::string_view kExportMixingText = "Creating spatial mix...";

// 30 + the integer part of (index / count * 65).
int export_source_progress(int source_index, int source_count);
// "{stage}: {export_name} ({index + 1}/{count})".
std::string export_source_progress_text(std::string_view stage, std::string_view export_name, int source_index,
                                        int source_count);

inline constexpr std::string_view kNoSourcesTitle = "No Sources";
inline constexpr std::string_view kNoSourcesMessage = "Please add audio sources before exporting.";

}  // namespace qiro
