/*
 * Routes every message box, question, file box and text prompt of the GUI through one replaceable
 * DialogBackend. The standard backend calls QMessageBox, QFileDialog and NameDialog.
 * RecordingDialogBackend records each request and answers from queues filled in advance, and
 * ScopedDialogBackend swaps the current backend for the length of a scope. The free functions and
 * ErrorDialog's statics log first, then pick the owner window (the given parent, else the root set
 * by set_dialog_root). They run the backend call inside guarded, which turns any exception into a
 * log record and a fallback answer. LoadingDialog is a separate modal window with an indeterminate
 * progress bar that lasts until close() or destruction.
 */
#include "gui/error_dialogs.h"

#include <QApplication>
#include <QDialog>
#include <QFileDialog>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QVBoxLayout>

#include "core/base/logging.h"
#include "core/base/paths.h"
#include "gui/name_dialog.h"
#include "gui/theme.h"

namespace qiro::gui {

namespace {

Logger& logger() { return get_logger("gui.error_dialogs"); }

QPointer<QWidget>& root_window() {
  // A QPointer, so it becomes null once the root window is deleted and owner() then yields no
  // parent.
  static QPointer<QWidget> root;
  return root;
}

QWidget* owner(QWidget* parent) { return parent != nullptr ? parent : root_window().data(); }

std::string utf8(const QString& text) { return text.toStdString(); }

class StandardDialogBackend : public DialogBackend {
 public:
  void message(MessageKind kind, QWidget* parent, const QString& title, const QString& text) override {
    switch (kind) {
      case MessageKind::Error:
        QMessageBox::critical(parent, title, text);
        break;
      case MessageKind::Warning:
        QMessageBox::warning(parent, title, text);
        break;
      case MessageKind::Info:
        QMessageBox::information(parent, title, text);
        break;
    }
  }

  bool ask_yes_no(QWidget* parent, const QString& title, const QString& text, QuestionIcon icon) override {
    const auto buttons = QMessageBox::Yes | QMessageBox::No;
    // Yes is the default button; any other result, including closing the box, counts as no.
    const auto answer = icon == QuestionIcon::Warning
                            ? QMessageBox::warning(parent, title, text, buttons, QMessageBox::Yes)
                            : QMessageBox::question(parent, title, text, buttons, QMessageBox::Yes);
    return answer == QMessageBox::Yes;
  }

  std::optional<bool> ask_yes_no_cancel(QWidget* parent, const QString& title, const QString& text) override {
    const auto answer = QMessageBox::question(
        parent, title, text, QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel, QMessageBox::Yes);
    if (answer == QMessageBox::Yes) return true;
    if (answer == QMessageBox::No) return false;
    return std::nullopt;  // Cancel, Escape or the window's close button
  }

  QStringList open_file_names(QWidget* parent, const QString& title, const std::vector<FileFilter>& filters,
                              bool multiple) override {
    // With one file only, a cancelled box (empty path) becomes an empty list rather than a list
    // holding an empty string.
    if (multiple) return QFileDialog::getOpenFileNames(parent, title, QString(), qt_filter_text(filters));
    const QString path = QFileDialog::getOpenFileName(parent, title, QString(), qt_filter_text(filters));
    return path.isEmpty() ? QStringList{} : QStringList{path};
  }

  QString save_file_name(QWidget* parent, const QString& title, const QString& default_extension,
                         const std::vector<FileFilter>& filters, const QString& initial_file) override {
    QString path = QFileDialog::getSaveFileName(parent, title, initial_file, qt_filter_text(filters));
    // The default extension is appended only when the chosen name has none: with ".wav" as
    // default, "mix" becomes "mix.wav" while "mix.flac" stays.
    if (!path.isEmpty() && last_extension(utf8(path)).empty()) path += default_extension;
    return path;
  }

  std::optional<QString> ask_text(QWidget* parent, const TextPrompt& prompt) override {
    NameDialog dialog(parent, prompt);
    // Modal; the answer is whatever NameDialog holds once exec() returns.
    dialog.exec();
    return dialog.answer();
  }
};

// A function-local static is built on first use, so the backend exists whenever a dialog is first
// requested.
StandardDialogBackend& standard_backend() {
  static StandardDialogBackend standard;
  return standard;
}

// Returns a reference to the pointer so ScopedDialogBackend can overwrite and restore it.
DialogBackend*& current_backend() {
  static DialogBackend* current = &standard_backend();
  return current;
}

// Runs a box; a failure inside the toolkit is logged, never raised.
template <class F, class R>
R guarded(F&& show, R fallback) {
  // A std::exception is logged with its message, anything else without one; either way the caller
  // gets the fallback.
  try {
    return show();
  } catch (const std::exception& e) {
    logger().error("Could not show dialog: {}", e.what());
  } catch (...) {
    logger().error("Could not show dialog");
  }
  return fallback;
}

void show_message(MessageKind kind, QWidget* parent, const QString& title, const QString& message) {
  // A message box has no answer, so the result of guarded is dropped.
  guarded(
      [&] {
        dialog_backend().message(kind, owner(parent), title, message);
        return true;
      },
      false);
}

}  // namespace

DialogBackend& dialog_backend() { return *current_backend(); }

DialogBackend& standard_dialog_backend() { return standard_backend(); }

// Restores whatever was current when it was built, so nested scopes must end in the reverse order
// of their creation.
ScopedDialogBackend::ScopedDialogBackend(DialogBackend& backend) : previous_(current_backend()) {
  current_backend() = &backend;
}
ScopedDialogBackend::~ScopedDialogBackend() { current_backend() = previous_; }

void RecordingDialogBackend::message(MessageKind kind, QWidget* parent, const QString& title, const QString& text) {
  static const char* names[] = {"error", "warning", "info"};
  // The kind's integer value picks the recorded name from the table.
  record(names[static_cast<int>(kind)], title, text, parent);
}

bool RecordingDialogBackend::ask_yes_no(QWidget* parent, const QString& title, const QString& text, QuestionIcon icon) {
  // The request is recorded before the queue is read, so an on_request hook can still queue the
  // answer; an empty queue answers no.
  record("yes_no", title, text, parent, {}, icon);
  if (yes_no_answers.empty()) return false;
  const bool answer = yes_no_answers.front();
  yes_no_answers.pop_front();
  return answer;
}

std::optional<bool> RecordingDialogBackend::ask_yes_no_cancel(QWidget* parent, const QString& title,
                                                              const QString& text) {
  record("yes_no_cancel", title, text, parent);
  // An empty queue answers as a cancel would.
  if (yes_no_cancel_answers.empty()) return std::nullopt;
  const auto answer = yes_no_cancel_answers.front();
  yes_no_cancel_answers.pop_front();
  return answer;
}

QStringList RecordingDialogBackend::open_file_names(QWidget* parent, const QString& title,
                                                    const std::vector<FileFilter>& filters, bool) {
  // The filters are recorded in their Qt text form in place of a message; the multiple flag is
  // ignored and each queued list is returned whole.
  record("open", title, qt_filter_text(filters), parent);
  if (file_answers.empty()) return {};
  QStringList answer = file_answers.front();
  file_answers.pop_front();
  return answer;
}

QString RecordingDialogBackend::save_file_name(QWidget* parent, const QString& title, const QString& default_extension,
                                               const std::vector<FileFilter>& filters, const QString& initial_file) {
  record("save", title, qt_filter_text(filters), parent, initial_file);
  // A queued empty list stands for a cancelled box and is consumed; otherwise only the first path
  // of the list is used.
  if (file_answers.empty() || file_answers.front().isEmpty()) {
    if (!file_answers.empty()) file_answers.pop_front();
    return {};
  }
  QString path = file_answers.front().front();
  file_answers.pop_front();
  // Appends the default extension under the same rule as the standard backend.
  if (last_extension(utf8(path)).empty()) path += default_extension;
  return path;
}

std::optional<QString> RecordingDialogBackend::ask_text(QWidget* parent, const TextPrompt& prompt) {
  record("text", prompt.title, prompt.label, parent, prompt.proposal);
  if (text_answers.empty()) return std::nullopt;
  // A queued nullopt is consumed and answers as a cancel; an empty queue does the same without
  // consuming anything.
  const bool answered = text_answers.front().has_value();
  const QString text = text_answers.front().value_or(QString());
  text_answers.pop_front();
  if (!answered) return std::nullopt;
  return text;
}

void RecordingDialogBackend::record(const QString& kind, const QString& title, const QString& text, QWidget* parent,
                                    const QString& proposal, QuestionIcon icon) {
  requests.push_back(Request{kind, title, text, parent, proposal, icon});
  // The hook sees the request already stored in requests.
  if (on_request) on_request(requests.back());
}

// {"Audio Files", "*.wav *.mp3"} and {"All files", "*.*"} give "Audio Files (*.wav *.mp3);;All
// files (*)"; "*.*" becomes "*" so that entry also matches names without a dot.
QString qt_filter_text(const std::vector<FileFilter>& filters) {
  QStringList parts;
  for (const FileFilter& filter : filters) {
    QString patterns = filter.patterns;
    if (patterns.trimmed() == "*.*") patterns = "*";
    parts << QString("%1 (%2)").arg(filter.name, patterns);
  }
  return parts.join(";;");
}

void set_dialog_root(QWidget* root) { root_window() = root; }
QWidget* dialog_root() { return root_window().data(); }

QString capitalize(const QString& text) {
  if (text.isEmpty()) return text;
  // Upper-cases the first character and lower-cases the rest, keeping a leading surrogate pair
  // together: "load MIDI" gives "Load midi".
  const qsizetype first = text.at(0).isHighSurrogate() && text.size() > 1 ? 2 : 1;
  return text.left(first).toUpper() + text.mid(first).toLower();
}

void ErrorDialog::show_error(const QString& title, const QString& message, const QString& technical_details,
                             QWidget* parent) {
  logger().error("{}: {}", utf8(title), utf8(message));
  // Details are only logged, never shown in the box; inside a catch block the active exception is
  // logged along with them, otherwise a plain line.
  if (!technical_details.isEmpty()) {
    const std::exception_ptr handled = std::current_exception();
    const std::string details = "Technical details: " + utf8(technical_details);
    if (handled)
      logger().log_exception(log::Level::Error, details, handled);
    else
      logger().log(log::Level::Error, details);
  }
  show_message(MessageKind::Error, parent, title, message);
}

void ErrorDialog::show_warning(const QString& title, const QString& message, QWidget* parent) {
  logger().warning("{}: {}", utf8(title), utf8(message));
  show_message(MessageKind::Warning, parent, title, message);
}

void ErrorDialog::show_info(const QString& title, const QString& message, QWidget* parent) {
  logger().info("{}: {}", utf8(title), utf8(message));
  show_message(MessageKind::Info, parent, title, message);
}

// A success is an info box logged at info level.
void ErrorDialog::show_success(const QString& title, const QString& message, QWidget* parent) {
  logger().info("{}: {}", utf8(title), utf8(message));
  show_message(MessageKind::Info, parent, title, message);
}

void ErrorDialog::handle_exception(const QString& operation_name, const std::exception& error, QWidget* parent) {
  logger().error("Error during {}: {}", utf8(operation_name), error.what());
  // Outside a catch block there is no active exception, so only the message is written after
  // "Traceback:".
  const std::exception_ptr handled = std::current_exception();
  if (handled)
    logger().log_exception(log::Level::Error, "Traceback:", handled);
  else
    logger().error("Traceback:\n{}", error.what());
  // Operation "save project" with message "disk full" gives the title "Error: Save project" and
  // the text "Failed to save project." followed by a blank line and "disk full".
  show_message(MessageKind::Error, parent, "Error: " + capitalize(operation_name),
               "Failed to " + operation_name + ".\n\n" + QString::fromUtf8(error.what()));
}

bool ErrorDialog::ask_yes_no(const QString& title, const QString& message, QWidget* parent, QuestionIcon icon) {
  // A box that throws counts as a no.
  return guarded([&] { return dialog_backend().ask_yes_no(owner(parent), title, message, icon); }, false);
}

std::optional<bool> ErrorDialog::ask_yes_no_cancel(const QString& title, const QString& message, QWidget* parent) {
  // A box that throws counts as a cancel.
  return guarded([&] { return dialog_backend().ask_yes_no_cancel(owner(parent), title, message); },
                 std::optional<bool>{});
}

void show_error(const QString& title, const QString& message, const QString& technical_details, QWidget* parent) {
  ErrorDialog::show_error(title, message, technical_details, parent);
}
void show_warning(const QString& title, const QString& message, QWidget* parent) {
  ErrorDialog::show_warning(title, message, parent);
}
void show_info(const QString& title, const QString& message, QWidget* parent) {
  ErrorDialog::show_info(title, message, parent);
}
void show_success(const QString& title, const QString& message, QWidget* parent) {
  ErrorDialog::show_success(title, message, parent);
}
void handle_exception(const QString& operation_name, const std::exception& error, QWidget* parent) {
  ErrorDialog::handle_exception(operation_name, error, parent);
}
bool ask_yes_no(const QString& title, const QString& message, QWidget* parent, QuestionIcon icon) {
  return ErrorDialog::ask_yes_no(title, message, parent, icon);
}
std::optional<bool> ask_yes_no_cancel(const QString& title, const QString& message, QWidget* parent) {
  return ErrorDialog::ask_yes_no_cancel(title, message, parent);
}
QString ask_save_file_name(const QString& title, const QString& default_extension,
                           const std::vector<FileFilter>& filters, const QString& initial_file, QWidget* parent) {
  return guarded(
      [&] { return dialog_backend().save_file_name(owner(parent), title, default_extension, filters, initial_file); },
      QString());
}
QString ask_open_file_name(const QString& title, const std::vector<FileFilter>& filters, QWidget* parent) {
  // Single selection; a cancelled or failing box gives an empty string.
  const QStringList chosen =
      guarded([&] { return dialog_backend().open_file_names(owner(parent), title, filters, false); }, QStringList());
  return chosen.isEmpty() ? QString() : chosen.front();
}
std::optional<QString> ask_text(const TextPrompt& prompt, QWidget* parent) {
  // Declared outside the lambda because guarded needs a returned value; if the prompt throws, the
  // answer stays nullopt.
  std::optional<QString> answer;
  guarded(
      [&] {
        answer = dialog_backend().ask_text(owner(parent), prompt);
        return true;
      },
      false);
  return answer;
}

LoadingDialog::LoadingDialog(QWidget* parent, const QString& title, const QString& message) {
  // The bar's style is registered under its name before the bar below applies it.
  Theme::define_style("Loading.Horizontal.TProgressbar",
                      QString("%1 { background-color: %2; border: 0px; }\n%1::chunk { background-color: %3; }\n")
                          .arg(style_selector("QProgressBar", "Loading.Horizontal.TProgressbar"), Theme::SLIDER_TRACK,
                               Theme::ACCENT_PRIMARY));
  window_ = new QDialog(parent, Qt::Dialog);
  // Deleted when the user closes it; window_ is a QPointer, so it then turns null and every method
  // checks it first.
  window_->setAttribute(Qt::WA_DeleteOnClose);
  window_->setWindowTitle(title);
  window_->setWindowModality(Qt::ApplicationModal);
  // 400 by 150; a message of several lines makes it taller rather than
  // squeezing the text.
  window_->setFixedWidth(400);
  window_->resize(400, 150);
  Theme::apply_to_widget(window_, Theme::BACKGROUND_SECONDARY, Theme::TEXT_PRIMARY);

  auto* layout = new QVBoxLayout(window_);
  // Lets the layout grow the window when the message wraps onto more lines.
  layout->setSizeConstraint(QLayout::SetMinimumSize);
  layout->setContentsMargins(30, 30, 30, 30);
  layout->setSpacing(0);
  auto* title_label = new QLabel(title, window_);
  title_label->setFont(Theme::FONT_TITLE.font());
  Theme::apply_to_widget(title_label, Theme::BACKGROUND_SECONDARY, Theme::TEXT_ACCENT);
  message_label_ = new QLabel(message, window_);
  message_label_->setFont(Theme::FONT_NORMAL.font());
  message_label_->setWordWrap(true);
  // 340 is the 400-pixel width less two 30-pixel margins; the width must be fixed before
  // fit_message_height, which measures at the label's width.
  message_label_->setFixedWidth(340);
  fit_message_height();
  Theme::apply_to_widget(message_label_, Theme::BACKGROUND_SECONDARY, Theme::TEXT_PRIMARY);
  progress_ = new QProgressBar(window_);
  progress_->setRange(0, 0);  // indeterminate: the style animates it
  progress_->setTextVisible(false);
  progress_->setFixedSize(340, 8);
  Theme::use_style(progress_, "Loading.Horizontal.TProgressbar");
  layout->addWidget(title_label);
  layout->addSpacing(10);
  layout->addWidget(message_label_);
  layout->addSpacing(20);
  layout->addWidget(progress_);
  layout->addSpacing(10);

  if (parent != nullptr) {
    const QWidget* top = parent->window();
    const QRect frame = top->frameGeometry();
    // Centres the 400 by 150 box on the top-level window: a frame at (100, 50) with an 800 by 600
    // client area gives (300, 275).
    window_->move(frame.x() + top->width() / 2 - 200, frame.y() + top->height() / 2 - 75);
  }
  window_->show();
  window_->raise();
  // Lets the window paint before the caller starts the work it waits on.
  QCoreApplication::processEvents();
}

LoadingDialog::~LoadingDialog() { close(); }

void LoadingDialog::update_message(const QString& message) {
  // Does nothing once the dialog is closed or deleted.
  if (message_label_ == nullptr || window_.isNull()) return;
  message_label_->setText(message);
  fit_message_height();
  QCoreApplication::processEvents();
}

void LoadingDialog::fit_message_height() {
  // The minimum height is the wrapped text's height at the fixed width, so a longer message makes
  // the label taller instead of cutting it off.
  message_label_->setMinimumHeight(message_label_->heightForWidth(message_label_->width()));
}

QString LoadingDialog::message() const {
  return message_label_ != nullptr && !window_.isNull() ? message_label_->text() : QString();
}

void LoadingDialog::close() {
  if (window_.isNull()) return;
  // A non-empty range ends the indeterminate animation before the window goes away.
  progress_->setRange(0, 1);
  // Hidden while still modal: Qt then unblocks the other windows. Dropping
  // the modality first would leave them refusing every mouse click.
  window_->hide();
  // The label and bar are deleted with the window, so their raw pointers are cleared; a later
  // close() returns at once.
  delete window_.data();
  message_label_ = nullptr;
  progress_ = nullptr;
}

}  // namespace qiro::gui
