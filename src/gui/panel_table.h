#pragma once
// The main window's one table of panels: each panel's id, title and default
// geometry, its place in the View menu, and what each layout preset does with
// it. The View menu, the panel slots and the three presets all read this
// table, so a panel is described in one place.

#include <QString>
#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "gui/dockable_panel.h"

namespace qiro::gui {

enum class LayoutPreset { kDefault, kCompact, kWide };
inline constexpr std::size_t kLayoutPresetCount = 3;

// What a preset does with one created panel: show it, hide it or leave its
// visibility alone, and the window geometry it gives it (none: kept).
enum class PresetVisibility { kLeave, kShow, kHide };
struct PresetPlacement {
  PresetVisibility visibility = PresetVisibility::kLeave;
  std::optional<PanelGeometry> geometry;
};

struct PanelSpec {
  const char* id;
  const char* title;
  // x, y, width, height in screen pixels, as every geometry here.
  PanelGeometry default_geometry;
  // Position of the panel's check entry in the View menu, from 0.
  int view_menu_position;
  // Indexed by LayoutPreset.
  std::array<PresetPlacement, kLayoutPresetCount> presets;

  const PresetPlacement& placement(LayoutPreset preset) const { return presets[static_cast<std::size_t>(preset)]; }
};

// What a preset does as a whole, besides the per-panel placements.
struct PresetSpec {
  // INFO record logged when the preset is applied, if any.
  const char* record;
  // The preset first shows every created panel in the order they were
  // created (as Show All does) instead of per-panel shows.
  bool shows_every_panel;
};

// Every panel, in the order the presets show and hide them (which decides
// the window that ends up on top); the View menu has its own order.
std::span<const PanelSpec> panel_table();

// The row of a panel id; none for an unknown id.
const PanelSpec* find_panel_spec(const QString& panel_id);

// The rows in View menu order.
std::vector<const PanelSpec*> panels_in_view_menu_order();

const PresetSpec& preset_spec(LayoutPreset preset);

}  // namespace qiro::gui
