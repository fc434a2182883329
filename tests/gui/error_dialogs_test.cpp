// Mouse events go through the window system layer, which drops input to
// windows that a modal window blocks.
#define QTEST_QPA_MOUSE_HANDLING

#include "gui/error_dialogs.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFileDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <stdexcept>

#include "core/base/logging.h"
#include "gui_test_environment.h"

namespace qiro::gui {
namespace {

using log::Level;

// boxes is declared before use, so the scoped backend gets a built object, and the scope ends
// before boxes is destroyed.
class ErrorDialogsTest : public ::testing::Test {
 protected:
  RecordingDialogBackend boxes;
  ScopedDialogBackend use{boxes};
  log::ScopedLogCapture capture;
};

TEST_F(ErrorDialogsTest, MessagesAreShownAndLoggedAtTheirLevel) {
  show_warning("Careful", "Mind the gap");
  show_info("Note", "All set");
  show_success("Done", "Saved");
  ASSERT_EQ(boxes.requests.size(), 3u);
  // show_success is expected to be recorded as an "info" box.
  EXPECT_EQ(boxes.requests[0].kind, "warning");
  EXPECT_EQ(boxes.requests[1].kind, "info");
  EXPECT_EQ(boxes.requests[2].kind, "info");
  EXPECT_EQ(boxes.requests[2].text, "Saved");
  EXPECT_TRUE(capture.contains(Level::Warning, "Careful: Mind the gap"));
  EXPECT_TRUE(capture.contains(Level::Info, "Note: All set"));
  EXPECT_TRUE(capture.contains(Level::Info, "Done: Saved"));
}

TEST_F(ErrorDialogsTest, TechnicalDetailsReachTheLogOnly) {
  show_error("Save Error", "Failed to save project.", "disk full");
  ASSERT_EQ(boxes.requests.size(), 1u);
  EXPECT_EQ(boxes.requests[0].kind, "error");
  // The box shows only the message; the technical details appear in the error log alone.
  EXPECT_EQ(boxes.requests[0].text, "Failed to save project.");
  EXPECT_TRUE(capture.contains(Level::Error, "Save Error: Failed to save project."));
  EXPECT_TRUE(capture.contains(Level::Error, "Technical details: disk full"));
}

TEST_F(ErrorDialogsTest, HandleExceptionCapitalisesTheOperationForTheTitle) {
  struct Case {
    const char* operation;
    const char* title;
  };
  // The title upper-cases the first letter and lower-cases the rest, so 'Kick' becomes 'kick'. The
  // third case checks non-ASCII letters, é becoming É and FICHIER becoming fichier.
  const Case cases[] = {{"save project", "Error: Save project"},
                        {"load audio source 'Kick'", "Error: Load audio source 'kick'"},
                        {"\u00e9crire FICHIER", "Error: \u00c9crire fichier"}};
  for (const Case& c : cases) {
    boxes.requests.clear();
    try {
      throw std::runtime_error("boom");
    } catch (const std::exception& e) {
      handle_exception(QString::fromUtf8(c.operation), e);
    }
    ASSERT_EQ(boxes.requests.size(), 1u);
    EXPECT_EQ(boxes.requests[0].title, QString::fromUtf8(c.title));
    // The box text is "Failed to <operation>." followed by a blank line and the exception's what()
    // text.
    EXPECT_EQ(boxes.requests[0].text, "Failed to " + QString::fromUtf8(c.operation) + ".\n\nboom");
    EXPECT_TRUE(capture.contains(Level::Error, std::string("Error during ") + c.operation + ": boom"));
    EXPECT_TRUE(capture.contains(Level::Error, "Traceback:"));
  }
}

TEST_F(ErrorDialogsTest, QuestionsReturnTheScriptedAnswers) {
  // Scripted answers are consumed in order, one per question. nullopt stands for cancel.
  boxes.yes_no_answers = {true, false};
  boxes.yes_no_cancel_answers = {true, false, std::nullopt};
  EXPECT_TRUE(ask_yes_no("Q", "?"));
  EXPECT_FALSE(ask_yes_no("Q", "?"));
  EXPECT_EQ(ask_yes_no_cancel("Q", "?"), std::optional<bool>(true));
  EXPECT_EQ(ask_yes_no_cancel("Q", "?"), std::optional<bool>(false));
  EXPECT_EQ(ask_yes_no_cancel("Q", "?"), std::nullopt);
  EXPECT_TRUE(capture.records().empty());  // questions are not logged
}

TEST_F(ErrorDialogsTest, BoxesWithoutParentBelongToTheRootWindow) {
  QWidget root;
  set_dialog_root(&root);
  show_info("Note", "x");
  QWidget other;
  show_info("Note", "y", &other);
  // The root is reset so that later tests do not inherit it.
  set_dialog_root(nullptr);
  EXPECT_EQ(boxes.requests[0].parent, &root);
  EXPECT_EQ(boxes.requests[1].parent, &other);
}

TEST(StandardDialogsTest, ClosingTheYesNoCancelBoxGivesNone) {
  // No recording backend here, so a real modal box opens. The zero-delay timer fires inside the
  // box's own event loop, and a failed ASSERT in the lambda only returns from the lambda.
  QTimer::singleShot(0, [] {
    QWidget* box = QApplication::activeModalWidget();
    ASSERT_NE(box, nullptr);
    box->close();
  });
  EXPECT_EQ(ask_yes_no_cancel("Unsaved Changes", "Save changes before closing?"), std::nullopt);
}

TEST_F(ErrorDialogsTest, RecordsTheQuestionIconAndTheSaveBoxInitialFile) {
  boxes.yes_no_answers = {true};
  boxes.file_answers = {{"/tmp/scene"}};
  EXPECT_TRUE(ask_yes_no("Experimental Feature Warning", "Sure?", nullptr, QuestionIcon::Warning));
  // The chosen "/tmp/scene" has no extension, so ".qiro" is appended.
  EXPECT_EQ(ask_save_file_name("Save", ".qiro", {{"QIRO files", "*.qiro"}}, "untitled.qiro"), "/tmp/scene.qiro");
  // No answer is left in the queue, so the question gives false; its request records the default
  // Question icon.
  EXPECT_FALSE(ask_yes_no("Q", "?"));
  ASSERT_EQ(boxes.requests.size(), 3u);
  EXPECT_EQ(boxes.requests[0].icon, QuestionIcon::Warning);
  EXPECT_EQ(boxes.requests[1].proposal, "untitled.qiro");
  EXPECT_EQ(boxes.requests[2].icon, QuestionIcon::Question);
}

TEST(StandardDialogsTest, WarningQuestionShowsTheWarningSign) {
  struct Case {
    QuestionIcon icon;
    QMessageBox::Icon shown;
  };
  for (const Case& c :
       {Case{QuestionIcon::Warning, QMessageBox::Warning}, Case{QuestionIcon::Question, QMessageBox::Question}}) {
    QMessageBox::Icon seen = QMessageBox::NoIcon;
    QTimer::singleShot(0, [&] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      ASSERT_NE(box, nullptr);
      seen = box->icon();
      // Clicking No ends the modal box, so ask_yes_no must return false.
      box->button(QMessageBox::No)->click();
    });
    EXPECT_FALSE(ask_yes_no("Experimental Feature Warning", "Sure?", nullptr, c.icon));
    EXPECT_EQ(seen, c.shown);
  }
}

TEST(StandardDialogsTest, SaveBoxOpensOnTheInitialFile) {
  QStringList selected;
  QTimer::singleShot(0, [&] {
    auto* box = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
    ASSERT_NE(box, nullptr);
    selected = box->selectedFiles();
    // Rejecting the box makes ask_save_file_name return an empty string.
    box->reject();
  });
  EXPECT_TRUE(ask_save_file_name("Save QIRO File", ".qiro", {{"QIRO files", "*.qiro"}}, "untitled.qiro").isEmpty());
  ASSERT_EQ(selected.size(), 1);
  EXPECT_TRUE(selected[0].endsWith("/untitled.qiro")) << selected[0].toStdString();
}

TEST(StandardDialogsTest, FilterTextListsEveryFileForStarDotStar) {
  // "*.*" is rewritten to "*" so that every file is listed.
  EXPECT_EQ(qt_filter_text({{"Audio Files", "*.wav *.mp3"}, {"All files", "*.*"}}),
            "Audio Files (*.wav *.mp3);;All files (*)");
}

TEST(LoadingDialogTest, CentredOnItsParentAndUpdatesItsMessage) {
  QWidget parent;
  parent.setGeometry(100, 200, 800, 600);
  parent.show();
  LoadingDialog dialog(&parent, "Loading Project", "Loading project with 4 audio sources...");
  ASSERT_NE(dialog.window(), nullptr);
  EXPECT_TRUE(dialog.window()->isVisible());
  EXPECT_TRUE(dialog.window()->isModal());
  EXPECT_EQ(dialog.window()->size(), QSize(400, 150));
  // The 400x150 dialog is centred on the 800x600 parent: x = parent.x()+400-200, y =
  // parent.y()+300-75.
  EXPECT_EQ(dialog.window()->pos(), QPoint(parent.x() + 400 - 200, parent.y() + 300 - 75));
  dialog.update_message("Loading source 1 of 4...\nKick");
  EXPECT_EQ(dialog.message(), "Loading source 1 of 4...\nKick");
  dialog.close();
  // close() drops the window, and a later update_message must then do nothing.
  EXPECT_EQ(dialog.window(), nullptr);
  dialog.update_message("after close");  // ignored
}

TEST(LoadingDialogTest, ClosingGivesTheOtherWindowsTheirInputBack) {
  QWidget owner;
  owner.setGeometry(100, 200, 300, 200);
  auto* button = new QPushButton("Go", &owner);
  button->setGeometry(10, 10, 100, 40);
  owner.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&owner));
  int clicks = 0;
  QObject::connect(button, &QPushButton::clicked, [&] { ++clicks; });
  LoadingDialog dialog(&owner, "Loading Audio Files", "Loading 3 audio files...");
  // The click goes through the window system, so the modal dialog blocks it.
  QTest::mouseClick(button, Qt::LeftButton);
  EXPECT_EQ(clicks, 0);  // modal while open
  dialog.close();
  QTest::mouseClick(button, Qt::LeftButton);
  EXPECT_EQ(clicks, 1);
}

TEST(LoadingDialogTest, MessageOfSeveralLinesIsShownWhole) {
  LoadingDialog dialog(nullptr, "Loading Project", "Loading project with 5 audio sources...");
  for (const QString& message :
       {QString("Loading source 1 of 5...\nKick"),
        QString("Loading file 2 of 5...\nfield recording of the harbour at dawn with gulls and ship horns.wav")}) {
    dialog.update_message(message);
    QLabel* shown = nullptr;
    for (QLabel* candidate : dialog.window()->findChildren<QLabel*>())
      if (candidate->text() == message) shown = candidate;
    ASSERT_NE(shown, nullptr);
    // The label must be tall enough to show the whole wrapped message at a width of 340. The
    // window keeps its 400 width and grows in height only.
    EXPECT_GE(shown->height(), shown->heightForWidth(340)) << message.toStdString();
    EXPECT_EQ(dialog.window()->width(), 400);
    EXPECT_GE(dialog.window()->height(), 150);
  }
}

}  // namespace
}  // namespace qiro::gui
