#pragma once
// The application's one dark theme: named colours and fonts, the styles of
// the standard widgets, and per-widget colour overrides.
//
// Widget styles are Qt style sheets kept in one table keyed by style name
// ("TFrame", "TButton", "Accent.TButton", "Themed.Treeview", ...). Plain
// names style every widget of their kind; dotted names style only widgets
// that joined them through `use_style(widget, name)`. Everything ends up in
// one application style sheet, so a style is defined in exactly one place.
//
// Per-widget colours (`apply_to_widget`, `set_style_declarations`) are
// written as a style sheet whose selector is the widget's own object name, so
// they never leak into the widget's children. A widget without a name gets a
// generated one; give a widget its own name before styling it, not after.

#include <QFont>
#include <QString>
#include <string>
#include <utility>
#include <vector>

class QApplication;
class QWidget;

namespace qiro::gui {

// A font description: family, size in points, weight.
struct FontSpec {
  const char* family;
  int point_size;
  bool bold;
  QFont font() const;
};

// One entry of the style table: the style's name and its style sheet.
struct ThemedStyle {
  std::string name;
  QString style_sheet;
};

using StyleDeclarations = std::vector<std::pair<QString, QString>>;

class Theme {
 public:
  // Colours.
  static constexpr const char* BACKGROUND_PRIMARY = "#1E1E1E";
  static constexpr const char* BACKGROUND_SECONDARY = "#2D2D2D";
  static constexpr const char* BACKGROUND_TERTIARY = "#3A3A3A";
  static constexpr const char* BACKGROUND_INPUT = "#252525";
  static constexpr const char* BACKGROUND_LISTBOX = "#3C3C3C";
  static constexpr const char* ACCENT_PRIMARY = "#4A9EFF";
  static constexpr const char* ACCENT_HOVER = "#6BB1FF";
  static constexpr const char* ACCENT_PRESSED = "#3A8EEF";
  static constexpr const char* ACCENT_GLOW = "#5AA5FF";
  static constexpr const char* TEXT_PRIMARY = "#E0E0E0";
  static constexpr const char* TEXT_SECONDARY = "#B0B0B0";
  static constexpr const char* TEXT_DISABLED = "#707070";
  static constexpr const char* TEXT_HINT = "#909090";
  static constexpr const char* TEXT_ACCENT = "#3498DB";
  static constexpr const char* SUCCESS = "#4CAF50";
  static constexpr const char* WARNING = "#FFC107";
  static constexpr const char* ERROR = "#F44336";
  static constexpr const char* MUTED = "#757575";
  static constexpr const char* RECORDING = "#FF5252";
  static constexpr const char* BORDER = "#404040";
  static constexpr const char* DIVIDER = "#333333";
  static constexpr const char* SLIDER_TRACK = "#505050";
  static constexpr const char* SLIDER_FILL = ACCENT_PRIMARY;
  static constexpr const char* BUTTON_NORMAL = "#3C3C3C";
  static constexpr const char* BUTTON_HOVER = "#4A4A4A";
  static constexpr const char* BUTTON_PRESSED = "#2A2A2A";
  static constexpr const char* WAVEFORM = ACCENT_PRIMARY;
  static constexpr const char* SPATIAL_GRID = "#2A2A2A";
  static constexpr const char* SPATIAL_AXIS = "#505050";
  static constexpr const char* SOURCE_MARKER = ACCENT_PRIMARY;
  static constexpr const char* LISTENER_MARKER = SUCCESS;

  // Fonts. Where the family is not installed, fontconfig substitutes one.
#if defined(_WIN32)
  static constexpr const char* FONT_FAMILY = "Segoe UI";
#elif defined(__APPLE__)
  static constexpr const char* FONT_FAMILY = "SF Pro Display";
#else
  static constexpr const char* FONT_FAMILY = "Ubuntu";
#endif
  static constexpr int FONT_SIZE_SMALL = 9;
  static constexpr int FONT_SIZE_NORMAL = 10;
  static constexpr int FONT_SIZE_LARGE = 12;
  static constexpr int FONT_SIZE_TITLE = 14;
  static constexpr FontSpec FONT_NORMAL{FONT_FAMILY, FONT_SIZE_NORMAL, false};
  static constexpr FontSpec FONT_BOLD{FONT_FAMILY, FONT_SIZE_NORMAL, true};
  static constexpr FontSpec FONT_SMALL{FONT_FAMILY, FONT_SIZE_SMALL, false};
  static constexpr FontSpec FONT_LARGE{FONT_FAMILY, FONT_SIZE_LARGE, false};
  static constexpr FontSpec FONT_TITLE{FONT_FAMILY, FONT_SIZE_TITLE, true};

  // The style table (THEMED_STYLES), in the order its sheets are applied.
  static std::vector<ThemedStyle> themed_styles();

  // Selects the Fusion style when available, a dark palette, and the style
  // table as the application style sheet.
  static void configure_themed_styles(QApplication& application);

  // Adds a style to the table (replacing one of the same name) and, once the
  // styles are configured, brings the application style sheet up to date.
  static void define_style(const std::string& name, const QString& style_sheet);

  // Makes `widget` use a named style ("Accent.TButton", "Themed.Treeview", ...).
  static void use_style(QWidget* widget, const QString& style_name);

  // Sets a widget's background and text colour; a null widget is left alone.
  static void apply_to_widget(QWidget* widget, const QString& bg = BACKGROUND_SECONDARY,
                              const QString& fg = TEXT_PRIMARY);
};

// The style sheet selector of a named style on widgets of `widget_class`.
QString style_selector(const char* widget_class, const QString& style_name);

// Per-widget style declarations ("background-color" -> "#2D2D2D"), merged
// with those set before and applied to the widget alone. An empty value
// removes the declaration. `state` is a pseudo-state such as ":pressed".
void set_style_declarations(QWidget* widget, const StyleDeclarations& declarations, const QString& state = {});
// The value of a per-widget declaration, or an empty text.
QString style_declaration(const QWidget* widget, const QString& property, const QString& state = {});

// Background colour as set through the functions above (empty when none).
QString background_of(const QWidget* widget);
void set_background(QWidget* widget, const QString& colour);
void set_foreground(QWidget* widget, const QString& colour);

}  // namespace qiro::gui
