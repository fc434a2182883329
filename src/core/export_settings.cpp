/*
 * Implements the shared export rules. A saved order is matched against the offered orders, a
 * default sample rate is picked from the sources' rates, export names are trimmed and checked, and
 * progress figures are computed. The record-based default_export_sample_rate reduces each sample
 * record to an optional rate and hands the list to the vector overload.
 */
#include "core/export_settings.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

namespace qiro {

namespace {
// When taking the maximum, a source with no usable rate counts as this rate.
constexpr std::int64_t kRateOfSourceWithoutRate = 44100;
}  // namespace

std::optional<int> offered_export_order(std::int64_t saved_order) {
  for (int offered : kExportOrders) {
    if (offered == saved_order) return offered;
  }
  return std::nullopt;
}

ExportSampleRateChoice default_export_sample_rate(const std::vector<std::optional<std::int64_t>>& source_rates) {
  if (source_rates.empty()) return {};
  std::int64_t max_rate = 0;
  // Example: {48000, none, 96000} has max 96000 and picks 96000; {22050} has max 22050 and picks
  // 44100, with source_max_rate 22050.
  for (const auto& rate : source_rates) max_rate = std::max(max_rate, rate.value_or(kRateOfSourceWithoutRate));
  for (int offered : kExportSampleRates) {
    if (offered >= max_rate) return {offered, max_rate};
  }
  // Example: a 192000 source gives 96000, with source_max_rate 192000.
  return {kExportSampleRates.back(), max_rate};
}

ExportSampleRateChoice default_export_sample_rate(const OrderedMap<std::string, ValueMap>& loaded_samples) {
  std::vector<std::optional<std::int64_t>> rates;
  rates.reserve(loaded_samples.size());
  for (const auto& [id, record] : loaded_samples) {
    const Value* rate = record.get("sample_rate");
    if (rate && rate->is_int()) {
      rates.emplace_back(rate->as_int());
    } else if (rate && rate->is_real()) {
      // A real rate is truncated toward zero, so 48000.7 becomes 48000; a missing rate or one of
      // any other type becomes none.
      rates.emplace_back(static_cast<std::int64_t>(rate->as_real()));
    } else {
      rates.emplace_back(std::nullopt);
    }
  }
  return default_export_sample_rate(rates);
}

std::string trim_export_name(std::string_view text) {
  // ASCII white space, the separators \x1c-\x1f included.
  constexpr std::string_view kBlanks = " \t\n\r\f\v\x1c\x1d\x1e\x1f";
  const auto first = text.find_first_not_of(kBlanks);
  // Empty or all-blank text gives an empty name.
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kBlanks);
  return std::string(text.substr(first, last - first + 1));
}

ExportNames resolve_export_names(const std::vector<ExportNameRequest>& requests) {
  ExportNames result;
  std::set<std::string> taken;
  for (const auto& request : requests) {
    std::string name = trim_export_name(request.text);
    // A muted source's name is kept without the empty or duplicate checks, and it does not claim
    // the name in taken.
    if (!request.exported) {
      result.names.push_back(std::move(name));
      continue;
    }
    if (name.empty()) {
      result.error = ExportNameError{"Invalid Export Name",
                                     fmt::format("Export name for '{}' cannot be empty.", request.source_name)};
      // On any error the names are cleared, so the caller gets either the full list or an error.
      result.names.clear();
      return result;
    }
    if (!taken.insert(name).second) {
      result.error = ExportNameError{
          "Duplicate Export Names",
          fmt::format("Export name '{}' is used by multiple sources. Each source must have a unique export name.",
                      name)};
      result.names.clear();
      return result;
    }
    result.names.push_back(std::move(name));
  }
  return result;
}

int export_source_progress(int source_index, int source_count) {
  if (source_count <= 0) return kExportProgressMixing;
  // Example: index 2 of 4 gives 2/4*65 = 32.5, truncated to 32, so 62; index == count gives 95.
  const double share = static_cast<double>(source_index) / static_cast<double>(source_count) * 65.0;
  return kExportProgressMixing + static_cast<int>(share);
}

std::string export_source_progress_text(std::string_view stage, std::string_view export_name, int source_index,
                                        int source_count) {
  // The index is zero-based and is shown one-based.
  return fmt::format("{}: {} ({}/{})", stage, export_name, source_index + 1, source_count);
}

}  // namespace qiro
