/*
 * Makes widgets into targets for files dropped from the desktop. A DragDropHandler installs itself
 * as the widget's event filter and accepts every drag. It highlights the widget while a drag is
 * over it. On drop it turns the drop data into paths, keeps those whose lowercased extension is in
 * its list, and hands them to the callback in one call. DropZoneButton is the click alternative:
 * hovering recolours it, and a left click opens a multi-file open box through the dialog backend.
 * enable_drop_target and create_drop_zone choose between the two on is_available(), which here
 * always yields true.
 */
#include "gui/drag_drop.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QLabel>
#include <QMimeData>
#include <QMouseEvent>
#include <QUrl>
#include <QVBoxLayout>

#include "core/base/logging.h"
#include "core/base/paths.h"
#include "gui/error_dialogs.h"
#include "gui/theme.h"

namespace qiro::gui {

namespace {

Logger& logger() { return get_logger("gui.drag_drop"); }

// An empty list stands for "none given" (the parameters' default), so the five default audio types
// apply; a caller cannot ask for an empty accepted set.
QStringList types_or_default(QStringList types) { return types.isEmpty() ? default_audio_types() : types; }

}  // namespace

QStringList default_audio_types() { return {".wav", ".mp3", ".flac", ".ogg", ".m4a"}; }

bool is_available() {
  // Qt's drag and drop is part of the toolkit: always present.
  static const bool available = [] {
    logger().info("Native drag-and-drop available - full drag-and-drop enabled");
    return true;
  }();
  return available;
}

QStringList parse_drop_data(const QMimeData& data) {
  // When a drop carries both URLs and text, the URLs win; non-local URLs are skipped without a
  // record, and parse_drop_list then discards any item holding a NUL.
  if (data.hasUrls()) {
    QStringList items;
    for (const QUrl& url : data.urls())
      if (url.isLocalFile()) items << url.toLocalFile();
    return parse_drop_list(items);
  }
  if (data.hasText()) return parse_drop_text(data.text());
  // Neither form present gives an empty list, which handle_drop treats as a drop with no accepted
  // file.
  return {};
}

// The handler is the widget's child, so Qt deletes it with the widget; with a null widget nothing
// is registered and only an error is logged.
DragDropHandler::DragDropHandler(QWidget* widget, FilesCallback callback, QStringList file_types)
    : QObject(widget), widget_(widget), callback_(std::move(callback)), file_types_(types_or_default(file_types)) {
  if (widget == nullptr) {
    logger().error("Failed to setup drag-drop: no widget to register");
    return;
  }
  widget->setAcceptDrops(true);
  filtered_widget_ = widget;
  widget->installEventFilter(this);
  logger().info("Drag-drop enabled on {}", widget->metaObject()->className());
}

bool DragDropHandler::eventFilter(QObject* watched, QEvent* event) {
  // Events of any other object pass on untouched; handled drag events return true, so the widget's
  // own drag handlers never see them.
  if (watched == nullptr || watched != filtered_widget_) return false;
  switch (event->type()) {
    case QEvent::DragEnter: {
      auto* drag = static_cast<QDragEnterEvent*>(event);
      // Every drag is accepted whatever it holds; types are checked only at drop, so a drag of
      // unsupported files still highlights the widget.
      drag->acceptProposedAction();
      dragging_ = true;
      highlight(true);
      return true;
    }
    case QEvent::DragMove:
      static_cast<QDragMoveEvent*>(event)->acceptProposedAction();
      return true;
    case QEvent::DragLeave:
      dragging_ = false;
      highlight(false);
      return true;
    case QEvent::Drop: {
      auto* drop = static_cast<QDropEvent*>(event);
      drop->acceptProposedAction();
      dragging_ = false;
      highlight(false);
      // The highlight is cleared before the callback runs; a drop without data becomes an empty
      // list and so reaches the rejection path.
      handle_drop(drop->mimeData() != nullptr ? parse_drop_data(*drop->mimeData()) : QStringList{});
      return true;
    }
    default:
      return false;
  }
}

void DragDropHandler::handle_drop(const QStringList& paths) {
  QStringList accepted;
  for (const QString& path : paths) {
    // Only the last extension of the file name counts, lowercased, so a dot in a folder name is
    // ignored and a capitalised suffix matches a lowercase type in the list.
    const QString extension = QString::fromStdString(last_extension(file_name_of(path.toStdString()))).toLower();
    if (file_types_.contains(extension))
      accepted << path;
    else
      logger().warning("Dropped file has unsupported type: {}", path.toStdString());
  }
  // The callback is never called with an empty list; a drop of only rejected files, or of nothing,
  // goes to the rejection hook instead.
  if (accepted.isEmpty()) {
    logger().warning("No valid audio files in drop");
    if (rejection_hook_) rejection_hook_();
    return;
  }
  logger().info("Dropped {} valid audio files", accepted.size());
  // One call with every accepted path, in drop order.
  if (callback_) callback_(accepted);
}

void DragDropHandler::highlight(bool on) {
  if (widget_.isNull()) {
    logger().debug("Could not highlight widget: the widget no longer exists");
    return;
  }
  if (on) {
    // The background is captured only when none is remembered, so a second highlight(true) in one
    // drag cannot store the accent colour as the original.
    if (!remembered_background_) remembered_background_ = background_of(widget_);
    set_style_declarations(widget_, {{"background-color", Theme::ACCENT_PRIMARY},
                                     {"border", QString("2px solid %1").arg(Theme::ACCENT_HOVER)}});
  } else if (remembered_background_) {
    // Restoring also resets the border to 0px; without a remembered background, highlight(false)
    // changes nothing.
    set_style_declarations(widget_, {{"background-color", *remembered_background_}, {"border", "0px"}});
    remembered_background_.reset();
  }
}

DropZoneButton::DropZoneButton(QWidget* parent, FilesCallback callback, QStringList file_types)
    : QFrame(parent), callback_(std::move(callback)), file_types_(types_or_default(file_types)) {
  setCursor(Qt::PointingHandCursor);
  label_ = new QLabel(QString::fromUtf8("📁 Click to Add Audio Files\n(drag-and-drop needs a toolkit with "
                                        "drag-and-drop support)"),
                      this);
  label_->setAlignment(Qt::AlignCenter);
  label_->setCursor(Qt::PointingHandCursor);
  label_->setFont(Theme::FONT_NORMAL.font());
  set_style_declarations(label_, {{"padding", "20px"}});
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(2, 2, 2, 2);
  layout->addWidget(label_);
  set_style_declarations(this, {{"border", QString("2px solid %1").arg(Theme::BORDER)}});
  // Applies the resting colours; the filter goes on both the frame and the label, because a click
  // on the label is delivered to the label, not the frame.
  set_hovered(false);
  installEventFilter(this);
  filtered_label_ = label_;
  label_->installEventFilter(this);
}

void DropZoneButton::set_hovered(bool hovered) {
  const QString bg = hovered ? Theme::ACCENT_PRIMARY : Theme::BACKGROUND_TERTIARY;
  const QString fg = hovered ? "#FFFFFF" : Theme::TEXT_SECONDARY;
  Theme::apply_to_widget(this, bg, fg);
  Theme::apply_to_widget(label_, bg, fg);
}

bool DropZoneButton::eventFilter(QObject* watched, QEvent* event) {
  // Events of any object other than the frame or its label are not handled.
  if (watched != static_cast<const QObject*>(this) && watched != filtered_label_) return false;
  if (event->type() == QEvent::Enter) set_hovered(true);
  if (event->type() == QEvent::Leave) set_hovered(false);
  // Enter and Leave only recolour and still propagate; only a left-button release opens the box,
  // and that event is consumed.
  if (event->type() == QEvent::MouseButtonRelease && static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
    choose_files();
    return true;
  }
  return false;
}

// For types .wav and .mp3 the filters are "Audio Files" (*.wav *.mp3), "WAV files" (*.wav), "MP3
// files" (*.mp3), then "All files" (*.*); a cancelled box returns nothing and the callback is
// skipped.
void DropZoneButton::choose_files() {
  QStringList patterns;
  for (const QString& type : file_types_) patterns << "*" + type;
  std::vector<FileFilter> filters{{"Audio Files", patterns.join(' ')}};
  for (const QString& type : file_types_) filters.push_back({type.mid(1).toUpper() + " files", "*" + type});
  filters.push_back({"All files", "*.*"});
  const QStringList chosen = dialog_backend().open_file_names(window(), "Select Audio Files", filters, true);
  if (!chosen.isEmpty() && callback_) callback_(chosen);
}

DragDropHandler* enable_drop_target(QWidget* widget, FilesCallback callback, QStringList file_types) {
  // Since is_available() yields true, this always returns a new handler, owned by the widget when
  // one is given.
  if (!is_available()) {
    logger().info("Drag-drop not available - use DropZoneButton instead");
    return nullptr;
  }
  return new DragDropHandler(widget, std::move(callback), std::move(file_types));
}

QWidget* create_drop_zone(QWidget* parent, FilesCallback callback, QStringList file_types) {
  if (!is_available()) return new DropZoneButton(parent, std::move(callback), std::move(file_types));
  auto* frame = new QFrame(parent);
  set_style_declarations(frame, {{"background-color", Theme::BACKGROUND_TERTIARY},
                                 {"border", QString("2px solid %1").arg(Theme::BORDER)}});
  auto* label = new QLabel(QString::fromUtf8("📁 Drag Audio Files Here"), frame);
  label->setAlignment(Qt::AlignCenter);
  label->setFont(Theme::FONT_LARGE.font());
  set_style_declarations(label, {{"background-color", Theme::BACKGROUND_TERTIARY},
                                 {"color", Theme::TEXT_PRIMARY},
                                 {"padding", "20px"},
                                 {"border", "0px"}});
  auto* layout = new QVBoxLayout(frame);
  layout->setContentsMargins(2, 2, 2, 2);
  layout->addWidget(label);
  // The handler is the frame's child and lives as long as the frame, so its pointer is not kept.
  new DragDropHandler(frame, std::move(callback), std::move(file_types));
  return frame;
}

}  // namespace qiro::gui
