#pragma once
// Message boxes, questions and file boxes for every window, with the log
// records that go with them, and the loading dialog.
//
// Every box goes through one replaceable DialogBackend: the program uses Qt's
// standard boxes, tests install a RecordingDialogBackend that answers from a
// script, so no person is needed to click.

#include <QPointer>
#include <QString>
#include <QStringList>
#include <deque>
#include <exception>
#include <functional>
#include <optional>
#include <vector>

#include <QDialog>
class QLabel;
class QProgressBar;
class QWidget;

namespace qiro::gui {

enum class MessageKind { Error, Warning, Info };

// The icon of a yes/no question: the question mark, or the warning sign for a
// question about a risky choice.
enum class QuestionIcon { Question, Warning };

// One file-box filter: a name and its blank-separated patterns ("*.wav *.mp3").
struct FileFilter {
  QString name;
  QString patterns;
};

// A one-line text question: the window title, the label above the entry and
// the proposed text, shown all selected. The window is 400 pixels wide and
// `height` high and opens above its parent window: left edge at the parent's
// left + (parent width - 400) / 2 (rounded down), top edge at the larger of
// 50 and the parent's top - `offset_above`.
struct TextPrompt {
  QString title;
  QString label;
  QString proposal;
  int height = 140;
  int offset_above = 170;
};

class DialogBackend {
 public:
  virtual ~DialogBackend() = default;
  virtual void message(MessageKind kind, QWidget* parent, const QString& title, const QString& text) = 0;
  virtual bool ask_yes_no(QWidget* parent, const QString& title, const QString& text, QuestionIcon icon) = 0;
  // Yes: true, No: false, Cancel or a closed box: none.
  virtual std::optional<bool> ask_yes_no_cancel(QWidget* parent, const QString& title, const QString& text) = 0;
  // The chosen files (empty when the box was cancelled).
  virtual QStringList open_file_names(QWidget* parent, const QString& title, const std::vector<FileFilter>& filters,
                                      bool multiple) = 0;
  // The chosen path with `default_extension` added when it has none; empty
  // when cancelled. The box opens on `initial_file` (a name or a path; none
  // when empty).
  virtual QString save_file_name(QWidget* parent, const QString& title, const QString& default_extension,
                                 const std::vector<FileFilter>& filters, const QString& initial_file) = 0;
  // The text as typed (OK or Return); none for Cancel, Escape or a closed window.
  virtual std::optional<QString> ask_text(QWidget* parent, const TextPrompt& prompt) = 0;
};

// The backend in use (Qt's standard boxes unless replaced).
DialogBackend& dialog_backend();
// Qt's standard boxes, whatever is installed.
DialogBackend& standard_dialog_backend();

// Installs a backend while it lives.
class ScopedDialogBackend {
 public:
  explicit ScopedDialogBackend(DialogBackend& backend);
  ~ScopedDialogBackend();
  ScopedDialogBackend(const ScopedDialogBackend&) = delete;
  ScopedDialogBackend& operator=(const ScopedDialogBackend&) = delete;

 private:
  DialogBackend* previous_;
};

// A backend for tests: remembers every request and answers from queues
// (questions default to No / none, file boxes and text prompts to cancelled).
class RecordingDialogBackend : public DialogBackend {
 public:
  struct Request {
    QString kind;  // "error", "warning", "info", "yes_no", "yes_no_cancel", "open", "save", "text"
    QString title;
    QString text;  // message, question or prompt label; for file boxes the filters as "name (patterns);;..."
    QWidget* parent = nullptr;
    QString proposal;                            // text prompts: the proposed text; save boxes: the initial file
    QuestionIcon icon = QuestionIcon::Question;  // yes/no questions
  };
  std::vector<Request> requests;
  std::deque<bool> yes_no_answers;
  std::deque<std::optional<bool>> yes_no_cancel_answers;
  std::deque<QStringList> file_answers;
  std::deque<std::optional<QString>> text_answers;
  // Called with every request as it is made, while the caller waits for the
  // answer (to look at the screen at that moment).
  std::function<void(const Request&)> on_request;

  void message(MessageKind kind, QWidget* parent, const QString& title, const QString& text) override;
  bool ask_yes_no(QWidget* parent, const QString& title, const QString& text, QuestionIcon icon) override;
  std::optional<bool> ask_yes_no_cancel(QWidget* parent, const QString& title, const QString& text) override;
  QStringList open_file_names(QWidget* parent, const QString& title, const std::vector<FileFilter>& filters,
                              bool multiple) override;
  QString save_file_name(QWidget* parent, const QString& title, const QString& default_extension,
                         const std::vector<FileFilter>& filters, const QString& initial_file) override;
  std::optional<QString> ask_text(QWidget* parent, const TextPrompt& prompt) override;

 private:
  void record(const QString& kind, const QString& title, const QString& text, QWidget* parent,
              const QString& proposal = {}, QuestionIcon icon = QuestionIcon::Question);
};

// Qt's filter text: "Audio Files (*.wav *.mp3);;All files (*)" ("*.*" lists every file).
QString qt_filter_text(const std::vector<FileFilter>& filters);

// The window that owns boxes shown without a parent (the main window sets it).
void set_dialog_root(QWidget* root);
QWidget* dialog_root();

// "first character upper case, every other lower case".
QString capitalize(const QString& text);

// Each shows its box and logs what it shows; none of them throws.
class ErrorDialog {
 public:
  // `technical_details` only reach the log (with the error being handled, if any).
  static void show_error(const QString& title, const QString& message, const QString& technical_details = {},
                         QWidget* parent = nullptr);
  static void show_warning(const QString& title, const QString& message, QWidget* parent = nullptr);
  static void show_info(const QString& title, const QString& message, QWidget* parent = nullptr);
  static void show_success(const QString& title, const QString& message, QWidget* parent = nullptr);
  // `operation_name` completes "Failed to ...", e.g. "save project".
  static void handle_exception(const QString& operation_name, const std::exception& error, QWidget* parent = nullptr);
  static bool ask_yes_no(const QString& title, const QString& message, QWidget* parent = nullptr,
                         QuestionIcon icon = QuestionIcon::Question);
  static std::optional<bool> ask_yes_no_cancel(const QString& title, const QString& message, QWidget* parent = nullptr);
};

void show_error(const QString& title, const QString& message, const QString& technical_details = {},
                QWidget* parent = nullptr);
void show_warning(const QString& title, const QString& message, QWidget* parent = nullptr);
void show_info(const QString& title, const QString& message, QWidget* parent = nullptr);
void show_success(const QString& title, const QString& message, QWidget* parent = nullptr);
void handle_exception(const QString& operation_name, const std::exception& error, QWidget* parent = nullptr);
bool ask_yes_no(const QString& title, const QString& message, QWidget* parent = nullptr,
                QuestionIcon icon = QuestionIcon::Question);
std::optional<bool> ask_yes_no_cancel(const QString& title, const QString& message, QWidget* parent = nullptr);
// Asks for a path to save to; empty when cancelled. Not logged, like the questions.
QString ask_save_file_name(const QString& title, const QString& default_extension,
                           const std::vector<FileFilter>& filters, const QString& initial_file = {},
                           QWidget* parent = nullptr);
// Asks for one existing file; empty when cancelled.
QString ask_open_file_name(const QString& title, const std::vector<FileFilter>& filters, QWidget* parent = nullptr);
// Asks for one line of text; none when cancelled. Not logged, like the questions.
std::optional<QString> ask_text(const TextPrompt& prompt, QWidget* parent = nullptr);

// A small modal window with a title, a message and a busy bar, for work that
// runs on the GUI thread. It is drawn before the constructor returns.
class LoadingDialog {
 public:
  explicit LoadingDialog(QWidget* parent = nullptr, const QString& title = "Loading",
                         const QString& message = "Please wait...");
  ~LoadingDialog();
  LoadingDialog(const LoadingDialog&) = delete;
  LoadingDialog& operator=(const LoadingDialog&) = delete;

  // Replaces the message and lets the GUI draw it.
  void update_message(const QString& message);
  // Stops the bar, releases the modal grab and destroys the window.
  void close();

  QDialog* window() const { return window_; }
  QString message() const;

 private:
  // Gives the wrapped message the height of all its lines.
  void fit_message_height();

  QPointer<QDialog> window_;
  QLabel* message_label_ = nullptr;
  QProgressBar* progress_ = nullptr;
};

}  // namespace qiro::gui
