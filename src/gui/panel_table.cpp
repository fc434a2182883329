/*
 * Holds the fixed rows for the five panels and the three layout presets, with lookups by panel id,
 * by View menu order and by preset. Each preset placement pairs a visibility with an optional
 * geometry.
 */
#include "gui/panel_table.h"

#include <algorithm>

namespace qiro::gui {

namespace {

// show() shows the panel and places it. hide() hides it without moving it. place() moves the panel
// but keeps its visibility. leave() changes nothing.
constexpr PresetPlacement show(PanelGeometry geometry) { return {PresetVisibility::kShow, geometry}; }
constexpr PresetPlacement hide() { return {PresetVisibility::kHide, std::nullopt}; }
constexpr PresetPlacement place(PanelGeometry geometry) { return {PresetVisibility::kLeave, geometry}; }
constexpr PresetPlacement leave() { return {PresetVisibility::kLeave, std::nullopt}; }

// Per row: id, title, default geometry, View menu position, then the
// default, compact and wide presets.
constexpr std::array<PanelSpec, 5> kPanelTable{{
    {"audio_sources",
     "Audio Sources",
     {100, 100, 350, 400},
     0,
     {show({50, 100, 350, 500}), show({50, 100, 300, 450}), place({50, 100, 350, 600})}},
    {"spatial_player",
     "Spatial Audio Player",
     {100, 100, 1200, 800},
     2,
     {show({420, 100, 700, 600}), show({370, 100, 600, 500}), place({600, 100, 800, 600})}},
    {"transport",
     "Transport",
     {100, 100, 500, 120},
     4,
     {show({420, 720, 700, 150}), show({370, 620, 600, 130}), leave()}},
    {"source_properties",
     "Spatial Positioning",
     {100, 100, 350, 500},
     1,
     {show({1140, 100, 320, 400}), hide(), place({1420, 100, 300, 400})}},
    {"audio_processing", "Audio Processing", {400, 300, 450, 650}, 3, {hide(), hide(), place({1740, 100, 450, 500})}},
}};

// Evaluated at compile time. The table's positions 0, 2, 4, 1 and 3 are each below 5 and used
// once, so it passes. A repeated position, or one of 5 or more, returns false and fails the build.
constexpr bool view_positions_are_a_permutation() {
  std::array<bool, kPanelTable.size()> taken{};
  for (const PanelSpec& spec : kPanelTable) {
    const auto position = static_cast<std::size_t>(spec.view_menu_position);
    if (position >= taken.size() || taken[position]) return false;
    taken[position] = true;
  }
  return true;
}
static_assert(view_positions_are_a_permutation(), "each panel needs its own View menu position");

// Indexed by LayoutPreset; the wide preset logs nothing.
constexpr std::array<PresetSpec, kLayoutPresetCount> kPresetSpecs{{
    {"Setting up default layout", false},
    {"Setting up compact layout", false},
    {nullptr, true},
}};

}  // namespace

// The span views the static array, so the rows and any pointers into them live as long as the
// program.
std::span<const PanelSpec> panel_table() { return kPanelTable; }

// A linear scan over the five rows, comparing the QString against each row's id. An unknown id
// yields nullptr.
const PanelSpec* find_panel_spec(const QString& panel_id) {
  for (const PanelSpec& spec : kPanelTable)
    if (panel_id == spec.id) return &spec;
  return nullptr;
}

std::vector<const PanelSpec*> panels_in_view_menu_order() {
  std::vector<const PanelSpec*> rows;
  for (const PanelSpec& spec : kPanelTable) rows.push_back(&spec);
  // Because the positions form a permutation, this gives audio_sources, source_properties,
  // spatial_player, audio_processing, then transport.
  std::ranges::sort(rows, {}, &PanelSpec::view_menu_position);
  return rows;
}

// The enum's value indexes kPresetSpecs directly, so the rows must stay in LayoutPreset's order.
const PresetSpec& preset_spec(LayoutPreset preset) { return kPresetSpecs[static_cast<std::size_t>(preset)]; }

}  // namespace qiro::gui
