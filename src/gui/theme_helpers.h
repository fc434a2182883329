#pragma once
// Builders for consistently themed buttons, labels and frames, and the
// named tree-view and slider styles.

#include <QFrame>
#include <QIcon>
#include <QLabel>
#include <QPushButton>
#include <QString>
#include <functional>
#include <optional>

#include "gui/theme.h"

namespace qiro::gui {

// A flat button whose background follows the pointer: the hover colour while
// the pointer is over it or it is pressed, its normal colour otherwise.
// `set_background` changes the colour shown now (for state colours such as a
// playing button) without changing the two colours enter and leave restore.
class ThemedButton : public QPushButton {
  Q_OBJECT
 public:
  ThemedButton(const QString& text, QWidget* parent = nullptr);

  void set_colours(const QString& background, const QString& hover, const QString& text);
  void set_background(const QString& colour);
  QString background() const;
  const QString& normal_background() const { return normal_; }
  const QString& hover_background() const { return hover_; }

 protected:
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  QString normal_;
  QString hover_;
};

struct ButtonOptions {
  std::optional<int> padx;  // horizontal inner padding, default 12
  std::optional<int> pady;  // vertical inner padding, default 8
  std::optional<FontSpec> font;
  QString tooltip;
};

// Styles "accent", "success", "danger"; "normal" and any other name give the
// plain button colours. With an icon, the icon stands left of the text.
ThemedButton* create_themed_button(QWidget* parent, const QString& text, std::function<void()> command = {},
                                   const QIcon& icon = {}, const QString& style = "normal",
                                   const ButtonOptions& options = {});

struct LabelOptions {
  std::optional<FontSpec> font;
  QString fg;  // empty: by style
  QString bg;  // empty: BACKGROUND_SECONDARY
};

// Styles "title", "secondary", "small"; "normal" and any other name give
// FONT_NORMAL in TEXT_PRIMARY.
QLabel* create_themed_label(QWidget* parent, const QString& text, const QString& style = "normal",
                            const LabelOptions& options = {});

QFrame* create_themed_frame(QWidget* parent, const QString& bg = Theme::BACKGROUND_SECONDARY);

// Define the named styles and return their names; widgets join them with
// Theme::use_style.
QString configure_treeview_style(const QString& style_name = "Themed.Treeview");
QString configure_slider_style(const QString& style_name = "Themed.Horizontal.TScale");

}  // namespace qiro::gui
