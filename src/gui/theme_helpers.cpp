/*
 * Makes themed buttons, labels and frames and registers named tree-view and slider styles. Their
 * colours and padding are per-widget style declarations from the theme. ThemedButton remembers a
 * normal and a hover colour and rewrites its background declaration on pointer enter and leave,
 * while its pressed look comes from a ":pressed" declaration. The tree and slider functions add
 * entries to the theme's style table through define_style; widgets join them with use_style.
 */
#include "gui/theme_helpers.h"

#include <QEnterEvent>

namespace qiro::gui {

namespace {

struct ButtonColours {
  const char* background;
  const char* hover;
  const char* text;
};

// The match is case-sensitive; "normal" and any unknown name get the plain button colours.
ButtonColours colours_for(const QString& style) {
  if (style == "accent") return {Theme::ACCENT_PRIMARY, Theme::ACCENT_HOVER, "#FFFFFF"};
  if (style == "success") return {Theme::SUCCESS, "#45a049", "#FFFFFF"};
  if (style == "danger") return {Theme::ERROR, "#d32f2f", "#FFFFFF"};
  return {Theme::BUTTON_NORMAL, Theme::BUTTON_HOVER, Theme::TEXT_PRIMARY};
}

}  // namespace

ThemedButton::ThemedButton(const QString& text, QWidget* parent) : QPushButton(text, parent) {
  setFlat(true);
  setCursor(Qt::PointingHandCursor);
  // Declared first; later calls merge into the same declarations, so the zero border persists.
  set_style_declarations(this, {{"border", "0px"}});
}

// normal_ and hover_ are what enter and leave restore, and the pressed state reuses the hover
// colour.
void ThemedButton::set_colours(const QString& background, const QString& hover, const QString& text) {
  normal_ = background;
  hover_ = hover;
  set_style_declarations(this, {{"background-color", background}, {"color", text}});
  set_style_declarations(this, {{"background-color", hover}}, ":pressed");
}

// Changes only the current background declaration; the next enter or leave overwrites it with
// hover_ or normal_.
void ThemedButton::set_background(const QString& colour) { gui::set_background(this, colour); }

QString ThemedButton::background() const { return background_of(this); }

void ThemedButton::enterEvent(QEnterEvent* event) {
  // Before set_colours both strings are empty, so pointer movement leaves the background alone.
  if (!hover_.isEmpty()) set_background(hover_);
  QPushButton::enterEvent(event);
}

void ThemedButton::leaveEvent(QEvent* event) {
  if (!normal_.isEmpty()) set_background(normal_);
  QPushButton::leaveEvent(event);
}

ThemedButton* create_themed_button(QWidget* parent, const QString& text, std::function<void()> command,
                                   const QIcon& icon, const QString& style, const ButtonOptions& options) {
  auto* button = new ThemedButton(text, parent);
  const ButtonColours colours = colours_for(style);
  button->set_colours(colours.background, colours.hover, colours.text);
  // Qt's two-value padding is vertical then horizontal, so the defaults give "8px 12px".
  set_style_declarations(
      button, {{"padding", QString("%1px %2px").arg(options.pady.value_or(8)).arg(options.padx.value_or(12))}});
  button->setFont(options.font.value_or(Theme::FONT_NORMAL).font());
  if (!icon.isNull()) {
    button->setIcon(icon);
    // Uses the icon's first reported size, or 16x16 when it reports none.
    const QSize size = icon.availableSizes().value(0, QSize(16, 16));
    button->setIconSize(size);
  }
  if (!options.tooltip.isEmpty()) button->setToolTip(options.tooltip);
  // The button is the context object, so the connection ends with the button; the command is
  // copied into the lambda.
  if (command) QObject::connect(button, &QPushButton::clicked, button, [command] { command(); });
  return button;
}

QLabel* create_themed_label(QWidget* parent, const QString& text, const QString& style, const LabelOptions& options) {
  auto* label = new QLabel(text, parent);
  FontSpec font = Theme::FONT_NORMAL;
  QString fg = Theme::TEXT_PRIMARY;
  if (style == "title") {
    font = Theme::FONT_TITLE;
  } else if (style == "secondary") {
    fg = Theme::TEXT_SECONDARY;
  } else if (style == "small") {
    font = Theme::FONT_SMALL;
    fg = Theme::TEXT_SECONDARY;
  }
  label->setFont(options.font.value_or(font).font());
  // Empty options fall back to BACKGROUND_SECONDARY and to the colour chosen by style.
  Theme::apply_to_widget(label, options.bg.isEmpty() ? QString(Theme::BACKGROUND_SECONDARY) : options.bg,
                         options.fg.isEmpty() ? fg : options.fg);
  return label;
}

QFrame* create_themed_frame(QWidget* parent, const QString& bg) {
  auto* frame = new QFrame(parent);
  frame->setFrameShape(QFrame::NoFrame);
  set_style_declarations(frame, {{"background-color", bg}, {"border", "0px"}});
  return frame;
}

QString configure_treeview_style(const QString& style_name) {
  // Both styles use this selector; the heading style styles header sections inside tree views that
  // joined style_name.
  const QString tree = style_selector("QTreeView", style_name);
  Theme::define_style(style_name.toStdString(),
                      QString("%1 { background-color: %2; color: %3; border: 0px; }\n"
                              "%1::item:selected { background-color: %4; color: #FFFFFF; }\n")
                          .arg(tree, Theme::BACKGROUND_INPUT, Theme::TEXT_PRIMARY, Theme::ACCENT_PRIMARY));
  // A separate table entry named style_name plus ".Heading". A repeated call with the same name
  // replaces both entries instead of adding new ones.
  Theme::define_style((style_name + ".Heading").toStdString(),
                      QString("%1 QHeaderView::section { background-color: %2; color: %3; border: 0px; }\n")
                          .arg(tree, Theme::BACKGROUND_TERTIARY, Theme::TEXT_PRIMARY));
  return style_name;
}

QString configure_slider_style(const QString& style_name) {
  const QString slider = style_selector("QSlider", style_name);
  Theme::define_style(style_name.toStdString(),
                      QString("%1 { background-color: %2; border: 0px; }\n"
                              "%1::groove:horizontal { background: %3; height: 6px; border: 0px; }\n"
                              "%1::sub-page:horizontal { background: %4; }\n"
                              "%1::handle:horizontal { background: %4; border: 0px; width: 16px;"
                              " margin: -5px 0px; border-radius: 8px; }\n")
                          .arg(slider, Theme::BACKGROUND_SECONDARY, Theme::SLIDER_TRACK, Theme::ACCENT_PRIMARY));
  return style_name;
}

}  // namespace qiro::gui
