/*
 * Tests the dark theme in two ways. One checks the style declarations the theme helpers write; the
 * other renders widgets with grab() and samples a pixel, in painted_background. It covers the
 * named style table, colours that named styles and per-widget calls paint, and hover colours of
 * themed buttons that follow enter and leave events. It also covers label fonts and colours by
 * style with overrides, and named tree and slider styles. Tests that look styles up by name first
 * call configure_themed_styles on the running application.
 */
#include "gui/theme.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QEnterEvent>
#include <QLabel>
#include <QTreeView>

#include "gui/theme_helpers.h"
#include "gui_test_environment.h"

namespace qiro::gui {
namespace {

// A fixed 60x30 size gives grab() something to render, and ensurePolished applies the style sheet
// first. Pixel (2,2) lies inside the widget's own background, clear of its text.
QColor painted_background(QWidget& widget) {
  widget.resize(60, 30);
  widget.ensurePolished();
  const QImage image = widget.grab().toImage();
  return image.pixelColor(2, 2);
}

// Only checks that these names are present, not that the table holds nothing else.
TEST(ThemeTest, StyleTableNamesEveryThemedStyle) {
  std::vector<std::string> names;
  for (const ThemedStyle& style : Theme::themed_styles()) names.push_back(style.name);
  for (const char* expected :
       {"TFrame", "TLabel", "TLabelframe", "TLabelframe.Label", "TButton", "Accent.TButton", "TEntry", "TScale"})
    EXPECT_NE(std::find(names.begin(), names.end(), expected), names.end()) << expected;
}

TEST(ThemeTest, ConfiguredStylesPaintTheDarkColours) {
  Theme::configure_themed_styles(*qApp);
  QLabel label("x");
  EXPECT_EQ(painted_background(label), QColor(Theme::BACKGROUND_SECONDARY));
  QPushButton accent("x");
  Theme::use_style(&accent, "Accent.TButton");
  EXPECT_EQ(painted_background(accent), QColor(Theme::ACCENT_PRIMARY));
}

TEST(ThemeTest, WidgetColoursStayOnTheWidget) {
  QFrame frame;
  auto* child = new QLabel("x", &frame);
  // The child starts at x 30, so the frame's sampled pixel at (2,2) belongs to the frame itself,
  // not the label.
  child->setGeometry(30, 0, 30, 30);
  Theme::apply_to_widget(&frame, Theme::ERROR, "#FFFFFF");
  EXPECT_EQ(background_of(&frame), Theme::ERROR);
  EXPECT_EQ(painted_background(frame), QColor(Theme::ERROR));
  // The frame's colour must not reach the child, either as a declaration on the child or in what
  // the child paints.
  EXPECT_TRUE(background_of(child).isEmpty());
  EXPECT_NE(painted_background(*child), QColor(Theme::ERROR));
  // A null widget is accepted; the test passes as long as the call returns.
  Theme::apply_to_widget(nullptr);  // nothing to style, no failure
}

TEST(ThemeHelpersTest, ButtonColoursFollowThePointerByStyle) {
  struct Case {
    const char* style;
    const char* background;
    const char* hover;
  };
  // Success and danger hovers are literal colours rather than Theme constants. Any style not
  // listed, such as "anything", is expected to look exactly like "normal".
  const Case cases[] = {{"accent", Theme::ACCENT_PRIMARY, Theme::ACCENT_HOVER},
                        {"success", Theme::SUCCESS, "#45a049"},
                        {"danger", Theme::ERROR, "#d32f2f"},
                        {"normal", Theme::BUTTON_NORMAL, Theme::BUTTON_HOVER},
                        {"anything", Theme::BUTTON_NORMAL, Theme::BUTTON_HOVER}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.style);
    ThemedButton* button = create_themed_button(nullptr, "Go", {}, {}, c.style);
    // With a null parent nothing else owns the button, so the unique_ptr deletes it at the end of
    // each iteration.
    std::unique_ptr<ThemedButton> owner(button);
    EXPECT_EQ(painted_background(*button), QColor(c.background));
    // Sending the enter event directly stands in for the pointer entering the button. The hover
    // colour must show both in background() and in the rendered pixel.
    QEnterEvent enter(QPointF(1, 1), QPointF(1, 1), QPointF(1, 1));
    QApplication::sendEvent(button, &enter);
    EXPECT_EQ(button->background(), c.hover);
    EXPECT_EQ(painted_background(*button), QColor(c.hover));
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(button, &leave);
    EXPECT_EQ(button->background(), c.background);
  }
}

TEST(ThemeHelpersTest, ButtonRunsItsCommandAndShowsItsIcon) {
  int clicks = 0;
  std::unique_ptr<ThemedButton> button(create_themed_button(
      nullptr, "Add", [&] { ++clicks; }, QIcon(QPixmap(18, 18)), "accent"));
  button->click();
  EXPECT_EQ(clicks, 1);
  EXPECT_FALSE(button->icon().isNull());
  EXPECT_EQ(button->font().pointSize(), Theme::FONT_SIZE_NORMAL);
  EXPECT_EQ(button->cursor().shape(), Qt::PointingHandCursor);
}

TEST(ThemeHelpersTest, LabelFontsAndColoursByStyleWithOverrides) {
  struct Case {
    const char* style;
    int point_size;
    bool bold;
    const char* colour;
  };
  // Font size, weight and text colour change with the style, while the background is
  // BACKGROUND_SECONDARY in every case.
  const Case cases[] = {{"title", 14, true, Theme::TEXT_PRIMARY},
                        {"secondary", 10, false, Theme::TEXT_SECONDARY},
                        {"small", 9, false, Theme::TEXT_SECONDARY},
                        {"normal", 10, false, Theme::TEXT_PRIMARY}};
  for (const Case& c : cases) {
    std::unique_ptr<QLabel> label(create_themed_label(nullptr, "x", c.style));
    EXPECT_EQ(label->font().pointSize(), c.point_size) << c.style;
    EXPECT_EQ(label->font().bold(), c.bold) << c.style;
    EXPECT_EQ(style_declaration(label.get(), "color"), c.colour) << c.style;
    EXPECT_EQ(background_of(label.get()), Theme::BACKGROUND_SECONDARY) << c.style;
  }
  // The second and third override entries replace text colour and background; the first is left
  // empty.
  std::unique_ptr<QLabel> custom(
      create_themed_label(nullptr, "x", "title", {std::nullopt, Theme::ERROR, Theme::BACKGROUND_PRIMARY}));
  EXPECT_EQ(style_declaration(custom.get(), "color"), Theme::ERROR);
  EXPECT_EQ(background_of(custom.get()), Theme::BACKGROUND_PRIMARY);
}

TEST(ThemeHelpersTest, NamedTreeviewStyleColoursTheTree) {
  Theme::configure_themed_styles(*qApp);
  // The tree style helper returns its fixed style name, and the slider helper hands back the name
  // it was given.
  EXPECT_EQ(configure_treeview_style(), "Themed.Treeview");
  EXPECT_EQ(configure_slider_style("Mine.Horizontal.TScale"), "Mine.Horizontal.TScale");
  QTreeView tree;
  Theme::use_style(&tree, "Themed.Treeview");
  tree.resize(80, 60);
  const QImage image = tree.grab().toImage();
  // Pixel (40,40) falls in the empty tree body, which the named style paints with
  // BACKGROUND_INPUT.
  EXPECT_EQ(image.pixelColor(40, 40), QColor(Theme::BACKGROUND_INPUT));
}

}  // namespace
}  // namespace qiro::gui
