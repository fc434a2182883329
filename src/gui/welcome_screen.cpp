/*
 * Builds the welcome frame from themed widgets: a column holding the title, tagline, version, a
 * quick-start group box and a help hint. The column sits between two stretches, which centre it
 * vertically, and is centred horizontally. Every widget is given its parent when created, so Qt's
 * parent ownership ties each widget's lifetime to the returned frame.
 */
#include "gui/welcome_screen.h"

#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QVBoxLayout>

#include "gui/theme.h"

namespace qiro::gui {

namespace {

// Every line of the column apart from the guide is made here: a centred label in the given font,
// coloured through the theme.
QLabel* welcome_label(QWidget* parent, const QString& text, const FontSpec& font, const char* colour,
                      const char* background) {
  auto* label = new QLabel(text, parent);
  label->setFont(font.font());
  label->setAlignment(Qt::AlignCenter);
  Theme::apply_to_widget(label, background, colour);
  return label;
}

QGroupBox* quick_start_guide(QWidget* parent) {
  auto* guide = new QGroupBox("Quick Start", parent);
  guide->setFont(Theme::FONT_NORMAL.font());
  // The first call styles the box. The second, with the "::title" selector, places the caption at
  // top left in the margin that margin-top leaves.
  set_style_declarations(guide, {{"background-color", Theme::BACKGROUND_SECONDARY},
                                 {"color", Theme::TEXT_ACCENT},
                                 {"border", QString("1px solid %1").arg(Theme::BORDER)},
                                 {"margin-top", "10px"}});
  set_style_declarations(guide,
                         {{"subcontrol-origin", "margin"},
                          {"subcontrol-position", "top left"},
                          {"left", "12px"},
                          {"padding", "0px 4px"},
                          {"color", Theme::TEXT_ACCENT},
                          {"background-color", Theme::BACKGROUND_PRIMARY}},
                         "::title");
  auto* lines = new QVBoxLayout(guide);
  // Spacing is zero, so the gaps between steps come only from each label's 2px vertical padding.
  lines->setContentsMargins(20, 20, 20, 20);
  lines->setSpacing(0);
  for (const char* text :
       {"1. Load audio files: View \u2192 Audio Sources", "2. Position sources: View \u2192 Spatial Player",
        "3. Experience spatial audio with WASD controls", "4. Export to QIRO: File \u2192 Export to QIRO"}) {
    auto* line = new QLabel(QString::fromUtf8(text), guide);
    line->setFont(Theme::FONT_NORMAL.font());
    line->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    set_style_declarations(
        line,
        {{"background-color", Theme::BACKGROUND_SECONDARY}, {"color", Theme::TEXT_PRIMARY}, {"padding", "2px 0px"}});
    lines->addWidget(line);
  }
  return guide;
}

}  // namespace

QFrame* make_welcome_screen(QWidget* parent) {
  auto* screen = new QFrame(parent);
  set_style_declarations(screen, {{"background-color", Theme::BACKGROUND_PRIMARY}, {"border", "0px"}});
  auto* outer = new QVBoxLayout(screen);
  // Equal stretches above and below split the free height evenly.
  outer->addStretch(1);

  auto* group = new QWidget(screen);
  set_style_declarations(group, {{"background-color", Theme::BACKGROUND_PRIMARY}});
  // With no margins or spacing here, the addSpacing calls below set every gap: 5, 20, 30 and 20.
  auto* column = new QVBoxLayout(group);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  column->addWidget(
      welcome_label(group, "QIRO Studio", Theme::FONT_TITLE, Theme::TEXT_ACCENT, Theme::BACKGROUND_PRIMARY));
  column->addSpacing(5);
  column->addWidget(welcome_label(group, "Revolutionary Spatial Audio Creation", Theme::FONT_LARGE, Theme::TEXT_PRIMARY,
                                  Theme::BACKGROUND_PRIMARY));
  column->addSpacing(20);
  column->addWidget(welcome_label(group, "v2.0", Theme::FONT_SMALL, Theme::TEXT_SECONDARY, Theme::BACKGROUND_PRIMARY));
  column->addSpacing(30);
  column->addWidget(quick_start_guide(group), 0, Qt::AlignHCenter);
  column->addSpacing(20);
  column->addWidget(welcome_label(group, QString::fromUtf8("\U0001F4A1 Press F1 for help at any time"),
                                  Theme::FONT_NORMAL, Theme::TEXT_ACCENT, Theme::BACKGROUND_PRIMARY));

  outer->addWidget(group, 0, Qt::AlignHCenter);
  outer->addStretch(1);
  return screen;
}

}  // namespace qiro::gui
