/*
 * Builds the dark theme from two mechanisms. A process-wide style table starts with built-in Qt
 * style sheets and is concatenated into the application style sheet. define_style edits that
 * table, and it re-applies the sheet only after configure_themed_styles has recorded the
 * application. Named styles such as "Accent.TButton" match through a widget property that
 * use_style sets and style_selector writes as an attribute selector. Per-widget declarations are
 * kept in a dynamic property as a map from state to declarations, and are rendered into a sheet
 * that selects the widget by its object name, so children are not affected.
 */
#include "gui/theme.h"

#include <QApplication>
#include <QPalette>
#include <QStyle>
#include <QStyleFactory>
#include <QVariantMap>
#include <QWidget>
#include <algorithm>
#include <atomic>

namespace qiro::gui {

QFont FontSpec::font() const {
  QFont f(QString::fromUtf8(family), point_size);
  f.setBold(bold);
  return f;
}

namespace {

using T = Theme;

// Each rule is followed by a newline, so sheet({"a", "b"}) gives "a\nb\n" and sheets can be joined
// with no separator.
QString sheet(std::initializer_list<QString> rules) {
  QString out;
  for (const QString& rule : rules) out += rule + QLatin1Char('\n');
  return out;
}

// For example, rule("QLabel", "color: red;") gives "QLabel { color: red; }".
QString rule(const QString& selector, const QString& body) { return selector + " { " + body + " }"; }

// The entry names are only table keys; the selectors inside decide what is styled. Among rules of
// equal specificity, a later entry in combined() wins, so the TFrame and TLabel backgrounds
// override the default entry's QWidget rule for those classes.
std::vector<ThemedStyle> builtin_styles() {
  const QString bg2 = T::BACKGROUND_SECONDARY;
  const QString text = T::TEXT_PRIMARY;
  return {
      // Every kind not listed below: the default background and text.
      {"default",
       sheet({rule("QWidget", QString("background-color: %1; color: %2;").arg(bg2, text)),
              rule("QToolTip", QString("background-color: %1; color: %2; border: 1px solid %3;")
                                   .arg(T::BACKGROUND_TERTIARY, text, T::BORDER)),
              rule("QTextEdit, QPlainTextEdit, QListView, QTreeView, QTableView",
                   QString("background-color: %1; color: %2; border: 1px solid %3;"
                           " selection-background-color: %4; selection-color: #FFFFFF;")
                       .arg(T::BACKGROUND_INPUT, text, T::BORDER, T::ACCENT_PRIMARY)),
              rule("QHeaderView::section", QString("background-color: %1; color: %2; border: 0px; padding: 3px;")
                                               .arg(T::BACKGROUND_TERTIARY, text)),
              rule("QComboBox, QSpinBox, QDoubleSpinBox",
                   QString("background-color: %1; color: %2; border: 1px solid %3; padding: 2px 6px;")
                       .arg(T::BACKGROUND_INPUT, text, T::BORDER)),
              rule("QComboBox QAbstractItemView",
                   QString("background-color: %1; color: %2; selection-background-color: %3;")
                       .arg(T::BACKGROUND_INPUT, text, T::ACCENT_PRIMARY)),
              rule("QScrollBar:vertical", QString("background: %1; width: 12px; margin: 0px;").arg(bg2)),
              rule("QScrollBar:horizontal", QString("background: %1; height: 12px; margin: 0px;").arg(bg2)),
              rule("QScrollBar::handle", QString("background: %1; border-radius: 4px; min-height: 24px;"
                                                 " min-width: 24px; margin: 2px;")
                                             .arg(T::SLIDER_TRACK)),
              rule("QScrollBar::add-line, QScrollBar::sub-line", "width: 0px; height: 0px;"),
              rule("QScrollBar::add-page, QScrollBar::sub-page", "background: none;"),
              rule("QProgressBar", QString("background-color: %1; border: 0px; color: %2; text-align: center;")
                                       .arg(T::SLIDER_TRACK, text)),
              rule("QProgressBar::chunk", QString("background-color: %1;").arg(T::ACCENT_PRIMARY)),
              rule("QCheckBox, QRadioButton", QString("background-color: transparent; color: %1;").arg(text)),
              rule("QStatusBar", QString("background-color: %1; color: %2;").arg(T::BACKGROUND_TERTIARY, text)),
              rule("QMessageBox, QDialog", QString("background-color: %1; color: %2;").arg(bg2, text))})},
      {"TFrame", sheet({rule("QFrame", QString("background-color: %1; border: 0px;").arg(bg2))})},
      {"TLabel", sheet({rule("QLabel", QString("background-color: %1; color: %2; border: 0px;").arg(bg2, text))})},
      {"TLabelframe", sheet({rule("QGroupBox", QString("background-color: %1; color: %2; border: 1px solid %3;"
                                                       " margin-top: 1.4em; padding-top: 4px;")
                                                   .arg(bg2, T::TEXT_ACCENT, T::BORDER))})},
      {"TLabelframe.Label",
       sheet({rule("QGroupBox::title", QString("background-color: %1; color: %2; subcontrol-origin: margin;"
                                               " subcontrol-position: top left; left: 8px; padding: 0px 3px;")
                                           .arg(bg2, T::TEXT_ACCENT))})},
      {"TButton",
       sheet({rule("QPushButton", QString("background-color: %1; color: %2; border: 1px solid %3;"
                                          " padding: 5px 12px;")
                                      .arg(T::BUTTON_NORMAL, text, T::BORDER)),
              rule("QPushButton:hover", QString("background-color: %1;").arg(T::BUTTON_HOVER)),
              rule("QPushButton:pressed", QString("background-color: %1;").arg(T::BUTTON_PRESSED)),
              rule("QPushButton:disabled",
                   QString("background-color: %1; color: %2;").arg(T::BACKGROUND_TERTIARY, T::TEXT_DISABLED))})},
      {"Accent.TButton",
       sheet({rule(style_selector("QPushButton", "Accent.TButton"),
                   QString("background-color: %1; color: %2; border: 0px;").arg(T::ACCENT_PRIMARY, text)),
              rule(style_selector("QPushButton", "Accent.TButton") + ":hover",
                   QString("background-color: %1;").arg(T::ACCENT_HOVER)),
              rule(style_selector("QPushButton", "Accent.TButton") + ":pressed",
                   QString("background-color: %1;").arg(T::ACCENT_PRESSED))})},
      {"TEntry", sheet({rule("QLineEdit", QString("background-color: %1; color: %2; border: 1px solid %3;"
                                                  " padding: 2px 4px; selection-background-color: %4;")
                                              .arg(T::BACKGROUND_INPUT, text, T::BORDER, T::ACCENT_PRIMARY))})},
      {"TScale",
       sheet(
           {rule("QSlider", QString("background-color: %1; border: 0px;").arg(bg2)),
            rule("QSlider::groove:horizontal",
                 QString("background: %1; height: 6px; border: 0px;").arg(T::SLIDER_TRACK)),
            rule("QSlider::groove:vertical", QString("background: %1; width: 6px; border: 0px;").arg(T::SLIDER_TRACK)),
            rule("QSlider::handle", QString("background: %1; border: 0px; width: 14px; height: 14px; margin: -4px;"
                                            " border-radius: 7px;")
                                        .arg(T::BUTTON_HOVER)),
            rule("QSlider::sub-page:horizontal", QString("background: %1;").arg(T::SLIDER_FILL))})},
  };
}

struct StyleTable {
  // define_style replaces an entry in place and keeps its position; new names are appended, so
  // their sheets come last in combined().
  std::vector<ThemedStyle> styles = builtin_styles();
  // Stays null until configure_themed_styles runs, so define_style before that only edits the
  // table.
  QApplication* application = nullptr;

  QString combined() const {
    QString out;
    for (const ThemedStyle& style : styles) out += style.style_sheet;
    return out;
  }
};

// A function-local static: it is built once on first use and shared by every theme function.
StyleTable& style_table() {
  static StyleTable table;
  return table;
}

// setColor(role, colour) sets all colour groups. Only the three text roles are then overridden for
// the Disabled group.
QPalette dark_palette() {
  QPalette p;
  p.setColor(QPalette::Window, QColor(T::BACKGROUND_SECONDARY));
  p.setColor(QPalette::WindowText, QColor(T::TEXT_PRIMARY));
  p.setColor(QPalette::Base, QColor(T::BACKGROUND_INPUT));
  p.setColor(QPalette::AlternateBase, QColor(T::BACKGROUND_LISTBOX));
  p.setColor(QPalette::Text, QColor(T::TEXT_PRIMARY));
  p.setColor(QPalette::Button, QColor(T::BUTTON_NORMAL));
  p.setColor(QPalette::ButtonText, QColor(T::TEXT_PRIMARY));
  p.setColor(QPalette::Highlight, QColor(T::ACCENT_PRIMARY));
  p.setColor(QPalette::HighlightedText, QColor("#FFFFFF"));
  p.setColor(QPalette::ToolTipBase, QColor(T::BACKGROUND_TERTIARY));
  p.setColor(QPalette::ToolTipText, QColor(T::TEXT_PRIMARY));
  p.setColor(QPalette::PlaceholderText, QColor(T::TEXT_HINT));
  p.setColor(QPalette::Link, QColor(T::TEXT_ACCENT));
  p.setColor(QPalette::Light, QColor(T::BACKGROUND_TERTIARY));
  p.setColor(QPalette::Midlight, QColor(T::BORDER));
  p.setColor(QPalette::Mid, QColor(T::BORDER));
  p.setColor(QPalette::Dark, QColor(T::BACKGROUND_PRIMARY));
  p.setColor(QPalette::Shadow, QColor("#000000"));
  for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
    p.setColor(QPalette::Disabled, role, QColor(T::TEXT_DISABLED));
  return p;
}

// Holds a QVariantMap from state (such as "" or ":pressed") to a QVariantMap of property and
// value. It is the source for every per-widget sheet.
const char* kDeclarationsProperty = "qiroStyleDeclarations";
// The widget property that use_style sets and that style_selector's attribute selector matches.
const char* kStyleNameProperty = "qiroStyle";

// The object name the widget's own style sheet selects it by.
QString ensure_object_name(QWidget* widget) {
  // Pre-increment means the first generated name is qiro_w1, and the atomic counter keeps names
  // unique across threads.
  static std::atomic<unsigned> counter{0};
  // A name already set is kept. If the name is changed after styling, the stored sheet's selector
  // stops matching until declarations are set again.
  if (widget->objectName().isEmpty()) widget->setObjectName(QString("qiro_w%1").arg(++counter));
  return widget->objectName();
}

// Example: for name "qiro_w3" and by_state {"": {color: #FFF}, ":pressed": {background-color:
// #000}}, the result is "#qiro_w3 { color: #FFF; }\n#qiro_w3:pressed { background-color: #000;
// }\n". QVariantMap iterates in key order, so the plain state comes first, and empty states
// produce no block.
QString build_widget_sheet(const QString& name, const QVariantMap& by_state) {
  QString out;
  for (auto state = by_state.begin(); state != by_state.end(); ++state) {
    const QVariantMap declarations = state.value().toMap();
    if (declarations.isEmpty()) continue;
    QString body;
    for (auto d = declarations.begin(); d != declarations.end(); ++d)
      body += d.key() + ": " + d.value().toString() + "; ";
    out += "#" + name + state.key() + " { " + body + "}\n";
  }
  return out;
}

}  // namespace

// Example: ("QPushButton", "Accent.TButton") gives QPushButton[qiroStyle="Accent.TButton"].
QString style_selector(const char* widget_class, const QString& style_name) {
  return QString("%1[%2=\"%3\"]").arg(widget_class, kStyleNameProperty, style_name);
}

// Returns a copy, so changing it does not touch the table.
std::vector<ThemedStyle> Theme::themed_styles() { return style_table().styles; }

void Theme::configure_themed_styles(QApplication& application) {
  // Fusion is selected only when the platform offers it; otherwise the current style stays and
  // only the palette and sheet change.
  if (QStyleFactory::keys().contains("Fusion", Qt::CaseInsensitive)) application.setStyle("Fusion");
  application.setPalette(dark_palette());
  StyleTable& table = style_table();
  // Recording the application lets later define_style calls push the updated sheet.
  table.application = &application;
  application.setStyleSheet(table.combined());
}

void Theme::define_style(const std::string& name, const QString& style_sheet) {
  StyleTable& table = style_table();
  auto it =
      std::find_if(table.styles.begin(), table.styles.end(), [&](const ThemedStyle& s) { return s.name == name; });
  // An unchanged sheet returns early and skips setStyleSheet, which would restyle every widget.
  if (it != table.styles.end() && it->style_sheet == style_sheet) return;
  if (it != table.styles.end())
    it->style_sheet = style_sheet;
  else
    table.styles.push_back({name, style_sheet});
  // Comparing with qApp skips the stored pointer when it is not the running application instance.
  if (table.application != nullptr && table.application == qApp) table.application->setStyleSheet(table.combined());
}

void Theme::use_style(QWidget* widget, const QString& style_name) {
  if (widget == nullptr) return;
  widget->setProperty(kStyleNameProperty, style_name);
  // Property selectors are matched when a widget is polished.
  if (widget->style() != nullptr) {
    widget->style()->unpolish(widget);
    widget->style()->polish(widget);
  }
}

void Theme::apply_to_widget(QWidget* widget, const QString& bg, const QString& fg) {
  if (widget == nullptr) return;
  // Merges with existing declarations, so other properties, such as a border, are kept.
  set_style_declarations(widget, {{"background-color", bg}, {"color", fg}});
}

void set_style_declarations(QWidget* widget, const StyleDeclarations& declarations, const QString& state) {
  if (widget == nullptr) return;
  // The whole map is read, changed and written back, so other states survive.
  QVariantMap by_state = widget->property(kDeclarationsProperty).toMap();
  QVariantMap current = by_state.value(state).toMap();
  for (const auto& [property, value] : declarations) {
    if (value.isEmpty())
      current.remove(property);
    else
      current.insert(property, value);
  }
  // The state entry is stored even when empty; build_widget_sheet skips empty ones.
  by_state.insert(state, current);
  widget->setProperty(kDeclarationsProperty, by_state);
  // Replaces the widget's whole style sheet, so a sheet set directly with setStyleSheet is lost.
  widget->setStyleSheet(build_widget_sheet(ensure_object_name(widget), by_state));
}

QString style_declaration(const QWidget* widget, const QString& property, const QString& state) {
  if (widget == nullptr) return {};
  // A missing state or property converts to an empty string at each step.
  return widget->property(kDeclarationsProperty).toMap().value(state).toMap().value(property).toString();
}

QString background_of(const QWidget* widget) { return style_declaration(widget, "background-color"); }
void set_background(QWidget* widget, const QString& colour) {
  set_style_declarations(widget, {{"background-color", colour}});
}
void set_foreground(QWidget* widget, const QString& colour) { set_style_declarations(widget, {{"color", colour}}); }

}  // namespace qiro::gui
