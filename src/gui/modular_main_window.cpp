#include "gui/modular_main_window.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDialog>
#include <QFrame>
#include <QGroupBox>
#include <QImageReader>
#include <QKeySequence>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMetaObject>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QStatusBar>
#include <QTextEdit>
#include <QTimer>
#include <QVBoxLayout>
#include <array>
#include <system_error>

#include "core/audio_engine.h"
#include "core/base/logging.h"
#include "core/project_manager.h"
#include "core/state_manager.h"
#include "gui/dockable_panel.h"
#include "gui/drag_drop.h"
#include "gui/error_dialogs.h"
#include "gui/theme.h"
#include "integration/sampler_bridge.h"

namespace qiro::gui {

namespace {

Logger& logger() { return get_logger("gui.modular_main_window"); }

std::string utf8(const QString& text) { return text.toStdString(); }

// Title and default geometry of each panel kind.
struct PanelKind {
  const char* id;
  const char* title;
  int width;
  int height;
  int x;
  int y;
};

constexpr std::array<PanelKind, 5> kPanelKinds{{
    {"audio_sources", "Audio Sources", 350, 400, 100, 100},
    {"source_properties", "Spatial Positioning", 350, 500, 100, 100},
    {"spatial_player", "Spatial Audio Player", 1200, 800, 100, 100},
    {"transport", "Transport", 500, 120, 100, 100},
    {"audio_processing", "Audio Processing", 450, 650, 400, 300},
}};

const PanelKind* panel_kind(const QString& panel_id) {
  for (const PanelKind& kind : kPanelKinds)
    if (panel_id == kind.id) return &kind;
  return nullptr;
}

// Stands in for a panel whose own component is not part of the program yet:
// it has the panel's title and geometry, so layouts and the View menu work.
class PlaceholderPanel : public DockablePanel {
 public:
  PlaceholderPanel(const PanelKind& kind, QWidget* parent) : DockablePanel(kind.id, kind.title, parent) {
    default_width = kind.width;
    default_height = kind.height;
    default_x = kind.x;
    default_y = kind.y;
  }

 protected:
  void setup_content() override {
    auto* layout = new QVBoxLayout(content_frame());
    auto* label = new QLabel(title() + "\n\nThis panel is not available in this build yet.", content_frame());
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    label->setFont(Theme::FONT_NORMAL.font());
    Theme::apply_to_widget(label, Theme::BACKGROUND_SECONDARY, Theme::TEXT_SECONDARY);
    layout->addWidget(label);
  }
};

const char* const kHelpText =
    "Getting Started with QIRO Studio\n"
    "\n"
    "1. LOAD AUDIO FILES\n"
    "   \u2022 View \u2192 Audio Sources to open the sources panel\n"
    "   \u2022 Click \"Add Audio Files\" to import WAV, MP3, FLAC, or OGG files\n"
    "   \u2022 Sources appear in the list with individual controls\n"
    "\n"
    "2. POSITION SOURCES IN 3D SPACE\n"
    "   \u2022 View \u2192 Spatial Player to open the spatial audio panel\n"
    "   \u2022 Drag sources in the 3D view to position them\n"
    "   \u2022 Use X, Y, Z sliders for precise positioning\n"
    "\n"
    "3. EXPERIENCE SPATIAL AUDIO\n"
    "   \u2022 Click Play to hear your spatial mix\n"
    "   \u2022 Use WASD keys to walk around inside the music\n"
    "   \u2022 Q/E keys move up and down\n"
    "   \u2022 Solo/Mute individual sources for isolation\n"
    "\n"
    "4. EXPORT INTERACTIVE AUDIO\n"
    "   \u2022 File \u2192 Export to QIRO to create shareable files\n"
    "   \u2022 Choose quality level (1st-7th order ambisonic)\n"
    "   \u2022 Share .qiro files that play in web browsers\n"
    "\n"
    "KEYBOARD SHORTCUTS\n"
    "   \u2022 Space: Play/Pause\n"
    "   \u2022 R: Stop playback\n"
    "   \u2022 W/A/S/D: Move forward/left/back/right\n"
    "   \u2022 Q/E: Move up/down\n"
    "   \u2022 Ctrl+Z: Undo last action\n"
    "   \u2022 Ctrl+Shift+Z: Redo last undone action\n"
    "   \u2022 Ctrl+N: New project\n"
    "   \u2022 Ctrl+O: Open project\n"
    "   \u2022 Ctrl+S: Save project\n"
    "   \u2022 Ctrl+E: Export to QIRO\n"
    "   \u2022 F1: Show this help\n"
    "\n"
    "PANEL LAYOUTS\n"
    "   \u2022 View \u2192 Layout \u2192 Default Layout: Standard workflow\n"
    "   \u2022 View \u2192 Layout \u2192 Compact Layout: Minimal panels\n"
    "   \u2022 View \u2192 Layout \u2192 Wide Layout: Spread across large screen\n"
    "\n"
    "Press F1 anytime to show this help.";

const char* const kAboutText =
    "QIRO Studio v1.0\n"
    "\n"
    "Revolutionary Spatial Audio Creation Software\n"
    "\n"
    "Create interactive audio experiences where listeners \n"
    "can walk around inside the music using WASD controls.\n"
    "\n"
    "Patent-pending QIRO format technology\n"
    "\n"
    "\U0001F3B5 The spatial audio revolution starts here \U0001F3B5";

constexpr std::array<StateEvent, 7> kUndoableEvents{
    StateEvent::SOURCE_POSITION_CHANGED, StateEvent::SOURCE_ADDED, StateEvent::SOURCE_REMOVED,
    StateEvent::SOURCE_RENAMED,          StateEvent::SOURCE_MUTED, StateEvent::SOURCE_UNMUTED,
    StateEvent::AUDIO_DATA_EDITED,
};

QLabel* welcome_label(QWidget* parent, const QString& text, const FontSpec& font, const char* colour,
                      const char* background) {
  auto* label = new QLabel(text, parent);
  label->setFont(font.font());
  label->setAlignment(Qt::AlignCenter);
  Theme::apply_to_widget(label, background, colour);
  return label;
}

}  // namespace

std::filesystem::path ModularMainWindow::default_icon_path() {
  return std::filesystem::path(QCoreApplication::applicationDirPath().toStdString()) / "assets" / "qiro-icon.png";
}

ModularMainWindow::ModularMainWindow(std::filesystem::path icon_file, QWidget* parent) : QMainWindow(parent) {
  // Qt's own drag and drop serves every window: the root needs nothing extra.
  if (is_available())
    logger().info("Using drag-and-drop capable root window");
  else
    logger().info("Using standard root window - drag-and-drop limited");
  set_dialog_root(this);

  setWindowTitle("QIRO Studio v2.0");
  resize(1024, 768);
  set_application_icon(icon_file);

  if (auto* application = qobject_cast<QApplication*>(QCoreApplication::instance()))
    Theme::configure_themed_styles(*application);
  setAttribute(Qt::WA_StyledBackground);
  Theme::apply_to_widget(this, Theme::BACKGROUND_PRIMARY, Theme::TEXT_PRIMARY);

  audio_bridge_ = std::make_unique<SamplerBridge>();
  audio_engine_ = std::make_unique<TransparentAudioEngine>();
  project_manager_ = std::make_unique<ProjectManager>();
  audio_bridge_->set_main_window(this);
  audio_bridge_->set_error_box([this](const std::string& title, const std::string& text) {
    dialog_backend().message(MessageKind::Error, this, QString::fromStdString(title), QString::fromStdString(text));
  });
  QPointer<ModularMainWindow> self(this);
  audio_engine_->set_position_callback([self](double position) {
    if (!self.isNull()) self->on_playback_position_update(position);
  });

  // The spatial view joins here once it exists: created with this window as
  // parent, given the registry and this window, and handed to the store.

  panel_manager_ = new PanelManager(this, this);
  logger().info("Panel system initialized - panels will load on demand");

  build_welcome_screen();
  build_menus();
  update_edit_menu();
  bind_shortcuts();
  subscribe_to_undoable_events();
  build_status_bar();

  setup_default_layout();
}

ModularMainWindow::~ModularMainWindow() {
  if (subscribed_) {
    for (StateEvent event : kUndoableEvents)
      state_manager().unsubscribe(event, StateCallback(this, "schedule_edit_menu_update", {}));
  }
  if (dialog_root() == this) set_dialog_root(nullptr);
  // Panels go before the objects they use.
  for (DockablePanel* panel : {audio_sources_panel_, source_properties_panel_, spatial_player_panel_, transport_panel_,
                               audio_processing_panel_})
    delete panel;
  if (audio_bridge_) audio_bridge_->set_main_window(nullptr);
}

void ModularMainWindow::set_application_icon(const std::filesystem::path& icon_file) {
  const QString path = QString::fromStdString(icon_file.string());
  std::error_code error;
  if (!std::filesystem::exists(icon_file, error)) {
    logger().warning("Icon file not found at {}", icon_file.string());
    return;
  }
  QImageReader reader(path);
  const QImage image = reader.read();
  if (image.isNull()) {
    logger().warning("Could not set application icon: {}", utf8(reader.errorString()));
    return;
  }
  const QIcon icon(QPixmap::fromImage(image));
  setWindowIcon(icon);
  QApplication::setWindowIcon(icon);
  DockablePanel::set_icon_path(icon_file);
  logger().info("Application icon set from {}", icon_file.string());
}

// ---------------------------------------------------------------- building

void ModularMainWindow::build_welcome_screen() {
  auto* screen = new QFrame(this);
  set_style_declarations(screen, {{"background-color", Theme::BACKGROUND_PRIMARY}, {"border", "0px"}});
  auto* outer = new QVBoxLayout(screen);
  outer->addStretch(1);

  auto* group = new QWidget(screen);
  set_style_declarations(group, {{"background-color", Theme::BACKGROUND_PRIMARY}});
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

  auto* guide = new QGroupBox("Quick Start", group);
  guide->setFont(Theme::FONT_NORMAL.font());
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
  column->addWidget(guide, 0, Qt::AlignHCenter);
  column->addSpacing(20);
  column->addWidget(welcome_label(group, QString::fromUtf8("\U0001F4A1 Press F1 for help at any time"),
                                  Theme::FONT_NORMAL, Theme::TEXT_ACCENT, Theme::BACKGROUND_PRIMARY));

  outer->addWidget(group, 0, Qt::AlignHCenter);
  outer->addStretch(1);
  setCentralWidget(screen);
}

void ModularMainWindow::build_menus() {
  QMenuBar* bar = menuBar();
  bar->setNativeMenuBar(false);
  set_style_declarations(
      bar, {{"background-color", Theme::BACKGROUND_TERTIARY}, {"color", Theme::TEXT_PRIMARY}, {"border", "0px"}});
  bar->setStyleSheet(bar->styleSheet() +
                     QString("QMenuBar::item { background: transparent; color: %1; padding: 4px 10px; }\n"
                             "QMenuBar::item:selected { background-color: %2; color: #FFFFFF; }\n"
                             "QMenu { background-color: %3; color: %1; border: 1px solid %4; }\n"
                             "QMenu::item { padding: 4px 24px 4px 20px; }\n"
                             "QMenu::item:selected { background-color: %2; color: #FFFFFF; }\n"
                             "QMenu::item:disabled { color: %5; }\n"
                             "QMenu::separator { height: 1px; background: %4; margin: 4px 6px; }\n")
                         .arg(Theme::TEXT_PRIMARY, Theme::ACCENT_PRIMARY, Theme::BACKGROUND_SECONDARY, Theme::BORDER,
                              Theme::TEXT_DISABLED));

  auto add = [this](QMenu* menu, const QString& text, auto&& command, const QString& keys = {}) {
    QAction* action = menu->addAction(text);
    if (!keys.isEmpty()) action->setShortcut(QKeySequence(keys));
    action->setShortcutContext(Qt::WindowShortcut);
    connect(action, &QAction::triggered, this, command);
    return action;
  };

  QMenu* file = bar->addMenu("File");
  add(
      file, "New Project", [this] { new_project(); }, "Ctrl+N");
  add(
      file, "Open Project...", [this] { open_project(); }, "Ctrl+O");
  add(
      file, "Save Project", [this] { save_project(); }, "Ctrl+S");
  add(
      file, "Save Project As...", [this] { save_project_as(); }, "Ctrl+Shift+S");
  file->addSeparator();
  recent_menu_ = file->addMenu("Recent Projects");
  recent_menu_->addAction("(No recent projects)")->setEnabled(false);
  file->addSeparator();
  add(
      file, "Export to QIRO...", [this] { export_qiro(); }, "Ctrl+E");
  file->addSeparator();
  add(file, "Exit", [this] { exit_application(); });

  edit_menu_ = bar->addMenu("Edit");
  undo_action_ = add(
      edit_menu_, "Undo", [this] { undo(); }, "Ctrl+Z");
  redo_action_ = add(
      edit_menu_, "Redo", [this] { redo(); }, "Ctrl+Shift+Z");

  view_menu_ = bar->addMenu("View");
  for (const auto& [id, text] :
       {std::pair{"audio_sources", "Audio Sources"}, std::pair{"source_properties", "Spatial Positioning"},
        std::pair{"spatial_player", "Spatial Audio Player"}, std::pair{"audio_processing", "Audio Processing"},
        std::pair{"transport", "Transport"}}) {
    QAction* flag = get_panel_visibility_var(id);
    flag->setText(text);
    view_menu_->addAction(flag);
  }
  view_menu_->addSeparator();
  QMenu* presets = view_menu_->addMenu("Layout Presets");
  add(presets, "Default Layout", [this] { setup_default_layout(); });
  add(presets, "Compact Layout", [this] { setup_compact_layout(); });
  add(presets, "Wide Layout", [this] { setup_wide_layout(); });
  presets->addSeparator();
  add(presets, "Hide All Panels", [this] { hide_all_panels(); });
  add(presets, "Show All Panels", [this] { show_all_panels(); });

  QMenu* window_menu = bar->addMenu("Window");
  add(window_menu, "Reset Panel Positions", [this] { reset_panel_positions(); });
  add(window_menu, "Save Layout", [this] { panel_manager_->save_panel_states(); });

  QMenu* help = bar->addMenu("Help");
  add(help, "Getting Started", [this] { show_help(); });
  add(help, "About QIRO Studio", [this] { show_about(); });

  for (QMenu* menu : bar->findChildren<QMenu*>()) menu->setTearOffEnabled(false);
}

void ModularMainWindow::bind_shortcuts() {
  // The menu entries already bind Ctrl+Z, Ctrl+Shift+Z, Ctrl+N, Ctrl+O,
  // Ctrl+S, Ctrl+Shift+S and Ctrl+E. Qt matches letter keys whatever the Caps
  // Lock state; the Shift variants below act like the plain letter where no
  // Shift binding of its own exists. A key sequence bound twice would be
  // ambiguous to Qt and fire neither, so each appears once.
  const std::pair<const char*, std::function<void()>> bindings[] = {
      {"Space", [this] { toggle_playback(); }},    {"R", [this] { stop_audio(); }},
      {"Shift+R", [this] { stop_audio(); }},       {"F1", [this] { show_help(); }},
      {"Ctrl+Shift+N", [this] { new_project(); }}, {"Ctrl+Shift+O", [this] { open_project(); }},
      {"Ctrl+Shift+E", [this] { export_qiro(); }},
  };
  for (const auto& [keys, command] : bindings) {
    auto* shortcut = new QShortcut(QKeySequence(keys), this);
    shortcut->setContext(Qt::WindowShortcut);
    connect(shortcut, &QShortcut::activated, this, command);
  }
}

void ModularMainWindow::subscribe_to_undoable_events() {
  QPointer<ModularMainWindow> self(this);
  for (StateEvent event : kUndoableEvents) {
    state_manager().subscribe(event,
                              StateCallback(this, "schedule_edit_menu_update",
                                            [self](const StateChange&) {
                                              // Any thread may emit: the menu is updated on the GUI thread.
                                              if (self.isNull()) return;
                                              QMetaObject::invokeMethod(
                                                  self.data(),
                                                  [self] {
                                                    if (self.isNull()) return;
                                                    self->update_edit_menu();
                                                    // Added and removed sources change the count.
                                                    self->update_source_count();
                                                  },
                                                  Qt::QueuedConnection);
                                            }),
                              "MainWindow");
  }
  subscribed_ = true;
}

void ModularMainWindow::build_status_bar() {
  QStatusBar* bar = statusBar();
  bar->setSizeGripEnabled(false);
  set_style_declarations(bar, {{"background-color", Theme::BACKGROUND_TERTIARY}, {"color", Theme::TEXT_PRIMARY}});
  bar->setStyleSheet(bar->styleSheet() + "QStatusBar::item { border: 0px; }\n");
  auto field = [bar](const QString& text, Qt::Alignment alignment) {
    auto* label = new QLabel(text, bar);
    label->setAlignment(alignment | Qt::AlignVCenter);
    label->setFont(Theme::FONT_SMALL.font());
    label->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    set_style_declarations(label, {{"background-color", Theme::BACKGROUND_TERTIARY},
                                   {"color", Theme::TEXT_PRIMARY},
                                   {"padding", "2px"},
                                   {"border", QString("1px inset %1").arg(Theme::BORDER)}});
    return label;
  };
  status_label_ = field("Ready", Qt::AlignLeft);
  source_count_label_ = field("0 sources", Qt::AlignRight);
  format_label_ = field("", Qt::AlignRight);
  source_count_label_->setMinimumWidth(90);
  format_label_->setMinimumWidth(90);
  bar->addWidget(status_label_, 1);
  bar->addPermanentWidget(source_count_label_);
  bar->addPermanentWidget(format_label_);
}

// ------------------------------------------------------------------ panels

DockablePanel*& ModularMainWindow::slot_for(const QString& panel_id) {
  static DockablePanel* no_slot = nullptr;
  if (panel_id == "audio_sources") return audio_sources_panel_;
  if (panel_id == "source_properties") return source_properties_panel_;
  if (panel_id == "spatial_player") return spatial_player_panel_;
  if (panel_id == "transport") return transport_panel_;
  if (panel_id == "audio_processing") return audio_processing_panel_;
  no_slot = nullptr;
  return no_slot;
}

DockablePanel* ModularMainWindow::panel_slot(const QString& panel_id) const {
  return const_cast<ModularMainWindow*>(this)->slot_for(panel_id);
}

bool ModularMainWindow::is_panel_created(const QString& panel_id) const { return panel_slot(panel_id) != nullptr; }

void ModularMainWindow::create_panel(const QString& panel_id) {
  const PanelKind* kind = panel_kind(panel_id);
  if (kind == nullptr || is_panel_created(panel_id)) return;
  logger().debug("Loading {} panel...", utf8(panel_id));
  DockablePanel* panel = make_panel(panel_id);
  if (panel == nullptr) return;
  slot_for(panel_id) = panel;
  register_and_track(panel_id, panel);
  if (panel_id == "transport") wire_transport();
  logger().debug("{} panel loaded and ready", utf8(panel_id));
}

DockablePanel* ModularMainWindow::make_panel(const QString& panel_id) {
  // Each panel component takes the place of its stand-in here, created and
  // wired as its own component requires.
  const PanelKind* kind = panel_kind(panel_id);
  return kind != nullptr ? new PlaceholderPanel(*kind, this) : nullptr;
}

void ModularMainWindow::register_and_track(const QString& panel_id, DockablePanel* panel) {
  // View check marks follow every visibility change, wherever it comes from.
  connect(panel, &DockablePanel::visibility_changed, this, [this, panel_id](bool visible) {
    auto flag = view_flags_.find(panel_id);
    if (flag != view_flags_.end()) flag->second->setChecked(visible);
  });
  panel_manager_->register_panel(panel_id, panel);
}

void ModularMainWindow::lazy_toggle_panel(const QString& panel_id) {
  if (!is_panel_created(panel_id)) {
    create_panel(panel_id);
    panel_manager_->show_panel(panel_id);
  } else {
    panel_manager_->toggle_panel(panel_id);
  }
  auto flag = view_flags_.find(panel_id);
  if (flag != view_flags_.end()) flag->second->setChecked(panel_manager_->is_panel_visible(panel_id));
}

QAction* ModularMainWindow::get_panel_visibility_var(const QString& panel_id) {
  auto found = view_flags_.find(panel_id);
  if (found == view_flags_.end()) {
    auto* flag = new QAction(panel_id, this);
    flag->setCheckable(true);
    connect(flag, &QAction::triggered, this, [this, panel_id] { lazy_toggle_panel(panel_id); });
    found = view_flags_.emplace(panel_id, flag).first;
  }
  found->second->setChecked(is_panel_created(panel_id) && panel_manager_->is_panel_visible(panel_id));
  return found->second;
}

// ----------------------------------------------------------------- layouts

void ModularMainWindow::show_if_created(const QString& panel_id) {
  if (is_panel_created(panel_id)) panel_manager_->show_panel(panel_id);
}

void ModularMainWindow::hide_if_created(const QString& panel_id) {
  if (is_panel_created(panel_id)) panel_manager_->hide_panel(panel_id);
}

void ModularMainWindow::set_panel_geometry(const QString& panel_id, int x, int y, int width, int height) {
  if (DockablePanel* panel = panel_slot(panel_id)) panel->set_geometry(x, y, width, height);
}

void ModularMainWindow::setup_default_layout() {
  logger().info("Setting up default layout");
  for (const char* id : {"audio_sources", "spatial_player", "transport", "source_properties"}) show_if_created(id);
  hide_if_created("audio_processing");
  set_panel_geometry("audio_sources", 50, 100, 350, 500);
  set_panel_geometry("spatial_player", 420, 100, 700, 600);
  set_panel_geometry("source_properties", 1140, 100, 320, 400);
  set_panel_geometry("transport", 420, 720, 700, 150);
}

void ModularMainWindow::setup_compact_layout() {
  logger().info("Setting up compact layout");
  for (const char* id : {"audio_sources", "spatial_player", "transport"}) show_if_created(id);
  for (const char* id : {"source_properties", "audio_processing"}) hide_if_created(id);
  set_panel_geometry("audio_sources", 50, 100, 300, 450);
  set_panel_geometry("spatial_player", 370, 100, 600, 500);
  set_panel_geometry("transport", 370, 620, 600, 130);
}

void ModularMainWindow::setup_wide_layout() {
  show_all_panels();
  set_panel_geometry("spatial_player", 600, 100, 800, 600);
  set_panel_geometry("audio_sources", 50, 100, 350, 600);
  set_panel_geometry("source_properties", 1420, 100, 300, 400);
  set_panel_geometry("audio_processing", 1740, 100, 450, 500);
}

void ModularMainWindow::show_all_panels() {
  for (DockablePanel* panel : panel_manager_->panels()) panel->show();
}

void ModularMainWindow::hide_all_panels() {
  for (DockablePanel* panel : panel_manager_->panels()) panel->hide();
}

void ModularMainWindow::reset_panel_positions() {
  for (DockablePanel* panel : panel_manager_->panels())
    panel->set_geometry(panel->default_x, panel->default_y, panel->default_width, panel->default_height);
}

// -------------------------------------------------------------- status bar

void ModularMainWindow::update_status(const QString& message) {
  status_label_->setText(message);
  QTimer::singleShot(kStatusResetMs, this, [this] { status_label_->setText("Ready"); });
}

void ModularMainWindow::update_source_count() {
  const std::size_t count = audio_engine_->sources().size();
  source_count_label_->setText(QString("%1 source%2").arg(count).arg(count == 1 ? "" : "s"));
}

// ----------------------------------------------------------------- dialogs

void ModularMainWindow::show_help() {
  auto* dialog = new QDialog(this);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setWindowTitle("QIRO Studio - Help");
  dialog->resize(700, 600);
  Theme::apply_to_widget(dialog, Theme::BACKGROUND_PRIMARY, Theme::TEXT_PRIMARY);

  auto* layout = new QVBoxLayout(dialog);
  layout->setContentsMargins(20, 20, 20, 20);
  layout->setSpacing(20);
  auto* text = new QTextEdit(dialog);
  text->setReadOnly(true);
  text->setPlainText(QString::fromUtf8(kHelpText));
  text->setLineWrapMode(QTextEdit::WidgetWidth);
  text->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  QFont monaco("Monaco", 11);
  monaco.setStyleHint(QFont::TypeWriter);  // a monospaced stand-in where Monaco is missing
  text->setFont(monaco);
  text->setFrameShape(QFrame::NoFrame);
  set_style_declarations(text, {{"background-color", Theme::BACKGROUND_SECONDARY},
                                {"color", Theme::TEXT_PRIMARY},
                                {"border", "0px"},
                                {"padding", "15px"}});
  layout->addWidget(text, 1);

  auto* close = new QPushButton("Close", dialog);
  close->setFlat(true);
  close->setCursor(Qt::PointingHandCursor);
  QFont font("Helvetica", 12);
  font.setBold(true);
  close->setFont(font);
  set_style_declarations(
      close,
      {{"background-color", Theme::ACCENT_PRIMARY}, {"color", "#FFFFFF"}, {"border", "0px"}, {"padding", "10px 30px"}});
  connect(close, &QPushButton::clicked, dialog, &QDialog::close);
  layout->addWidget(close, 0, Qt::AlignHCenter);

  if (QScreen* screen = this->screen() != nullptr ? this->screen() : QGuiApplication::primaryScreen()) {
    const QSize size = screen->size();
    dialog->move(size.width() / 2 - 350, size.height() / 2 - 300);
  }
  dialog->setWindowModality(Qt::ApplicationModal);
  dialog->show();
  dialog->raise();
  dialog->activateWindow();
  text->setFocus();
}

void ModularMainWindow::show_about() {
  dialog_backend().message(MessageKind::Info, this, "About QIRO Studio", QString::fromUtf8(kAboutText));
}

// ---------------------------------------------------------------- playback

TransportControls* ModularMainWindow::transport() const { return dynamic_cast<TransportControls*>(transport_panel_); }

void ModularMainWindow::wire_transport() {
  TransportControls* controls = transport();
  if (controls == nullptr) return;
  controls->set_hooks({[this] { play_audio(); }, [this] { pause_audio(); }, [this] { stop_audio(); },
                       [this](double percent) { seek_audio(percent); }});
}

void ModularMainWindow::play_audio() {
  if (TransportControls* t = transport()) t->show_playing(true);
  audio_engine_->play();
}

void ModularMainWindow::pause_audio() {
  if (TransportControls* t = transport()) t->show_playing(false);
  audio_engine_->pause();
}

void ModularMainWindow::stop_audio() {
  if (TransportControls* t = transport()) {
    t->show_playing(false);
    t->set_timeline(0.0);
    t->update_time_display();
  }
  audio_engine_->stop();
}

void ModularMainWindow::seek_audio(double percent) {
  TransportControls* t = transport();
  if (t == nullptr || t->total_time() <= 0.0) return;
  const double seconds = percent / 100.0 * t->total_time();
  audio_engine_->seek(seconds);
  t->set_current_time(seconds);
  t->update_time_display();
}

void ModularMainWindow::toggle_playback() {
  TransportControls* t = transport();
  if (t == nullptr) return;
  if (t->is_playing())
    stop_audio();
  else
    play_audio();
}

void ModularMainWindow::update_duration() {
  const double duration = audio_engine_->get_duration();
  if (TransportControls* t = transport()) t->set_duration(duration);
}

void ModularMainWindow::on_playback_position_update(double position) {
  TransportControls* t = transport();
  if (t == nullptr || t->total_time() <= 0.0) return;
  t->set_timeline(position / t->total_time() * 100.0);
  t->set_current_time(position);
  t->update_time_display();
}

void ModularMainWindow::notify_source_update(const std::string& source_id) {
  try {
    AudioSource* source = audio_engine_->get_source(source_id);
    const std::optional<ValueMap> record = audio_bridge_->get_sample_info(source_id);
    if (source != nullptr && record) {
      if (AudioBufferPtr audio = sample_record::audio_data(*record)) {
        // An edited source must show its new length in the transport.
        audio_engine_->refresh_source_audio(source_id, audio);
      }
    }
    update_duration();
  } catch (const std::exception& e) {
    logger().warning("Could not refresh source {} after its audio changed: {}", source_id, e.what());
  }
}

// -------------------------------------------------------------------- edit

void ModularMainWindow::update_edit_menu() {
  if (undo_action_ == nullptr || redo_action_ == nullptr) return;
  StateManager& states = state_manager();
  const bool can_undo = states.can_undo();
  undo_action_->setText(can_undo ? QString::fromStdString("Undo " + states.get_undo_description().value_or(""))
                                 : QString("Undo"));
  undo_action_->setEnabled(can_undo);
  const bool can_redo = states.can_redo();
  redo_action_->setText(can_redo ? QString::fromStdString("Redo " + states.get_redo_description().value_or(""))
                                 : QString("Redo"));
  redo_action_->setEnabled(can_redo);
}

void ModularMainWindow::undo() {
  const std::string description = state_manager().get_undo_description().value_or("");
  if (state_manager().undo()) {
    logger().info("Undid: {}", description);
    update_edit_menu();
  } else {
    logger().debug("Nothing to undo");
  }
}

void ModularMainWindow::redo() {
  const std::string description = state_manager().get_redo_description().value_or("");
  if (state_manager().redo()) {
    logger().info("Redid: {}", description);
    update_edit_menu();
  } else {
    logger().debug("Nothing to redo");
  }
}

// --------------------------------------------------------- project commands

void ModularMainWindow::new_project() { logger().warning("New Project is not available in this build yet"); }

void ModularMainWindow::open_project() { logger().warning("Open Project is not available in this build yet"); }

bool ModularMainWindow::save_project() {
  logger().warning("Save Project is not available in this build yet");
  return false;
}

bool ModularMainWindow::save_project_as() {
  logger().warning("Save Project As is not available in this build yet");
  return false;
}

void ModularMainWindow::start_autosave_timer() {}

void ModularMainWindow::check_autosave_recovery() {}

void ModularMainWindow::export_qiro() {
  if (!is_panel_created("audio_sources")) create_panel("audio_sources");
  logger().warning("Export to QIRO is not available in this build yet");
}

bool ModularMainWindow::confirm_unsaved_changes(const QString& question) {
  if (!project_manager_->is_project_modified()) return true;
  const std::optional<bool> answer = ask_yes_no_cancel("Unsaved Changes", question, this);
  if (!answer) return false;
  if (*answer) return save_project();
  return true;
}

// ------------------------------------------------------------ run and close

int ModularMainWindow::run() {
  close_hook_bound_ = true;
  show();  // the recovery question belongs to a visible window
  start_autosave_timer();
  check_autosave_recovery();
  return QApplication::exec();
}

void ModularMainWindow::exit_application() { QCoreApplication::exit(0); }

bool ModularMainWindow::on_close() {
  if (!confirm_unsaved_changes("Save changes before closing?")) return false;
  panel_manager_->save_panel_states();
  audio_engine_->stop();
  panel_manager_->set_closing(true);
  for (DockablePanel* panel : panel_manager_->panels()) panel->hide();
  return true;
}

void ModularMainWindow::closeEvent(QCloseEvent* event) {
  if (!close_hook_bound_) {
    QMainWindow::closeEvent(event);
    return;
  }
  if (!on_close()) {
    event->ignore();
    return;
  }
  event->accept();
  QCoreApplication::exit(0);
}

}  // namespace qiro::gui
