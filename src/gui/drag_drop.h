#pragma once
// Audio files dropped from the desktop onto widgets, with highlight while a
// drag is over the target and filtering by file type.
//
// Qt's own drag and drop is always present, so `is_available()` is true and
// `DropZoneButton` (a zone that opens a file box) is only the fallback for a
// toolkit without it.

#include <QFrame>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>
#include <utility>

#include "gui/drop_text.h"

class QLabel;
class QMimeData;

namespace qiro::gui {

using FilesCallback = std::function<void(const QStringList&)>;

// ".wav", ".mp3", ".flac", ".ogg", ".m4a"
QStringList default_audio_types();

// Whether file drop from the desktop is supported; settled once, with its log
// record, at the first call.
bool is_available();

// Local files of the URLs when present, otherwise the text parsed as
// parse_drop_text (drop_text.h) parses it.
QStringList parse_drop_data(const QMimeData& data);

// Makes a widget a drop target for files. Owned by the widget.
class DragDropHandler : public QObject {
  Q_OBJECT
 public:
  DragDropHandler(QWidget* widget, FilesCallback callback, QStringList file_types = {});

  // Filters the dropped paths by type (logging the rejected ones) and calls
  // the callback once with the rest, if any; otherwise the rejection hook.
  void handle_drop(const QStringList& paths);
  // Called when a drop holds no file of an accepted type (to tell the user).
  void set_rejection_hook(std::function<void()> hook) { rejection_hook_ = std::move(hook); }
  void highlight(bool on);

  bool is_dragging() const { return dragging_; }
  const QStringList& file_types() const { return file_types_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QPointer<QWidget> widget_;
  // The widget as the event filter sees it (identity only, never cast).
  const QObject* filtered_widget_ = nullptr;
  FilesCallback callback_;
  std::function<void()> rejection_hook_;
  QStringList file_types_;
  bool dragging_ = false;
  std::optional<QString> remembered_background_;
};

// The fallback: a zone that opens a file box for several files when clicked.
class DropZoneButton : public QFrame {
  Q_OBJECT
 public:
  DropZoneButton(QWidget* parent, FilesCallback callback, QStringList file_types = {});

  // Opens the "Select Audio Files" box and passes the chosen files on.
  void choose_files();
  QLabel* label() const { return label_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void set_hovered(bool hovered);

  FilesCallback callback_;
  QStringList file_types_;
  QLabel* label_ = nullptr;
  // The label as the event filter sees it (identity only, never cast).
  const QObject* filtered_label_ = nullptr;
};

// A handler on `widget`, or none (with a log record) when drop is unsupported.
DragDropHandler* enable_drop_target(QWidget* widget, FilesCallback callback, QStringList file_types = {});

// "📁 Drag Audio Files Here" as a drop target, or a DropZoneButton.
QWidget* create_drop_zone(QWidget* parent, FilesCallback callback, QStringList file_types = {});

}  // namespace qiro::gui
