/*
 * Tests turning dropped data into file paths and handling drops on widgets. parse_drop_text reads
 * braced runs, or plain text whose parts are joined until an existing file is named.
 * parse_drop_data prefers the URL list over text. A DragDropHandler made by enable_drop_target
 * filters paths by extension, sets and restores a highlight background during a drag, and passes
 * the accepted list to its callback. DropZoneButton instead gets its paths from the file box
 * through the recording dialog backend.
 */
#include "gui/drag_drop.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDropEvent>
#include <QFrame>
#include <QLabel>
#include <QMimeData>
#include <QUrl>

#include "core/base/logging.h"
#include "gui/error_dialogs.h"
#include "gui/theme.h"
#include "gui_test_environment.h"
#include "support/temp_dir.h"

namespace qiro::gui {
namespace {

using log::Level;

// Converts a filesystem path to the QString form the parser returns, so expected values match real
// temp paths.
QString q(const std::filesystem::path& path) { return QString::fromStdString(path.string()); }

TEST(DropParsingTest, BracedTextGivesEveryBracedRun) {
  struct Case {
    const char* text;
    QStringList paths;
  };
  const Case cases[] = {
      {"{/music/my song.wav} {/music/kick.wav}", {"/music/my song.wav", "/music/kick.wav"}},
      {"{/a.wav}", {"/a.wav"}},
      {"{/a.wav} /plain.wav {} {/b.wav}", {"/a.wav", "/b.wav"}},  // text outside braces and empty braces ignored
      {"{unterminated", {}},
  };
  // Braced form: only the text inside non-empty {...} runs counts. A run without a closing brace
  // yields nothing at all.
  for (const Case& c : cases) EXPECT_EQ(parse_drop_text(c.text), c.paths) << c.text;
}

TEST(DropParsingTest, PlainTextJoinsPartsUntilAFileExists) {
  testing::TempDir dir;
  const auto single = dir / "kick.wav";
  testing::write_bytes(single, "x");
  testing::write_bytes(dir / "my drum loop.wav", "x");
  const QString spaced_joined = q(dir / "my drum loop.wav");

  // "my drum loop.wav" splits into three space-separated parts, and only their join names an
  // existing file, so it comes back as one path.
  EXPECT_EQ(parse_drop_text(q(single) + " " + spaced_joined), (QStringList{q(single), spaced_joined}));
  EXPECT_EQ(parse_drop_text(q(single) + "\n" + q(single)), (QStringList{q(single), q(single)}));
  // Leftover parts form one last path, existing or not.
  EXPECT_EQ(parse_drop_text(q(single) + " /no/such file.wav"), (QStringList{q(single), "/no/such file.wav"}));
  // Empty text gives an empty list, not one empty path.
  EXPECT_EQ(parse_drop_text(""), QStringList{});
}

TEST(DropParsingTest, MimeDataPrefersTheUrlList) {
  QMimeData urls;
  urls.setUrls({QUrl::fromLocalFile("/music/a b.wav"), QUrl::fromLocalFile("/music/c.mp3")});
  EXPECT_EQ(parse_drop_data(urls), (QStringList{"/music/a b.wav", "/music/c.mp3"}));
  QMimeData text;
  text.setText("{/x y.wav}");
  EXPECT_EQ(parse_drop_data(text), QStringList{"/x y.wav"});
  QMimeData other;
  other.setData("application/x-custom", "1");
  // Data with neither URLs nor text gives no paths.
  EXPECT_EQ(parse_drop_data(other), QStringList{});
}

class DragDropHandlerTest : public ::testing::Test {
 protected:
  QFrame target;
  std::vector<QStringList> calls;
  // Members are built in declaration order, so target and calls already exist when this
  // initialiser captures them.
  DragDropHandler* handler = enable_drop_target(&target, [this](const QStringList& p) { calls.push_back(p); });
};

TEST_F(DragDropHandlerTest, FiltersByTypeInAnyLetterCase) {
  log::ScopedLogCapture capture;
  // "/a/take." has an empty extension and is rejected. "SNARE.WAV" is accepted because the
  // comparison ignores letter case.
  handler->handle_drop({"/a/kick.wav", "/a/notes.txt", "/a/SNARE.WAV", "/a/take.", "/a/loop.flac"});
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], (QStringList{"/a/kick.wav", "/a/SNARE.WAV", "/a/loop.flac"}));
  EXPECT_TRUE(capture.contains(Level::Warning, "Dropped file has unsupported type: /a/notes.txt"));
  EXPECT_TRUE(capture.contains(Level::Warning, "Dropped file has unsupported type: /a/take."));
  EXPECT_TRUE(capture.contains(Level::Info, "Dropped 3 valid audio files"));

  capture.clear();
  handler->handle_drop({"/a/readme.md"});
  // When every path is rejected, the callback is not called at all, not even with an empty list.
  EXPECT_EQ(calls.size(), 1u);  // not called
  EXPECT_TRUE(capture.contains(Level::Warning, "No valid audio files in drop"));
}

TEST_F(DragDropHandlerTest, RealDropOfTwoExistingPlainPathsPassesOnlyTheWav) {
  testing::TempDir dir;
  testing::write_bytes(dir / "a.wav", "x");
  testing::write_bytes(dir / "b.txt", "x");
  QMimeData data;
  data.setText(q(dir / "a.wav") + " " + q(dir / "b.txt"));
  // The drag enter alone must set the dragging state and paint the accent highlight.
  QDragEnterEvent enter(QPoint(1, 1), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(&target, &enter);
  EXPECT_TRUE(handler->is_dragging());
  EXPECT_EQ(background_of(&target), Theme::ACCENT_PRIMARY);
  QDropEvent drop(QPointF(1, 1), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(&target, &drop);
  // The drop is accepted as a copy. It clears the highlight and, after the plain-text split into
  // two existing paths, passes only the .wav.
  EXPECT_TRUE(drop.isAccepted());
  EXPECT_EQ(drop.dropAction(), Qt::CopyAction);
  EXPECT_FALSE(handler->is_dragging());
  EXPECT_TRUE(background_of(&target).isEmpty());
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], QStringList{q(dir / "a.wav")});
}

TEST_F(DragDropHandlerTest, HighlightTwiceThenOffRestoresTheFirstBackground) {
  set_background(&target, Theme::BACKGROUND_TERTIARY);
  // The second highlight(true) must not overwrite the remembered background with the accent
  // colour.
  handler->highlight(true);
  handler->highlight(true);
  EXPECT_EQ(background_of(&target), Theme::ACCENT_PRIMARY);
  handler->highlight(false);
  EXPECT_EQ(background_of(&target), Theme::BACKGROUND_TERTIARY);
  // Turning the highlight off also resets the border to 0px.
  EXPECT_EQ(style_declaration(&target, "border"), "0px");
  handler->highlight(false);  // nothing remembered: unchanged
  EXPECT_EQ(background_of(&target), Theme::BACKGROUND_TERTIARY);
}

TEST(DropTargetTest, HandlerUsesTheDefaultTypesAndLogsTheWidgetClass) {
  log::ScopedLogCapture capture;
  EXPECT_TRUE(is_available());
  QLabel label;
  // An empty callback is allowed and still gives a handler with the default extension list.
  DragDropHandler* handler = enable_drop_target(&label, {});
  ASSERT_NE(handler, nullptr);
  EXPECT_EQ(handler->file_types(), (QStringList{".wav", ".mp3", ".flac", ".ogg", ".m4a"}));
  EXPECT_TRUE(label.acceptDrops());
  EXPECT_TRUE(capture.contains(Level::Info, "Drag-drop enabled on QLabel"));

  QWidget parent;
  // The drop zone must accept drops itself and contain a label.
  QWidget* zone = create_drop_zone(&parent, {});
  EXPECT_TRUE(zone->acceptDrops());
  EXPECT_NE(zone->findChild<QLabel*>(), nullptr);
}

TEST(DropZoneButtonTest, ClickOpensTheFileBoxWithEveryFilter) {
  RecordingDialogBackend boxes;
  ScopedDialogBackend use(boxes);
  // Queues one answer for the file box. The second choose_files finds the queue empty, which acts
  // as a cancelled box.
  boxes.file_answers.push_back({"/x/one.txt", "/x/two.wav"});
  std::vector<QStringList> calls;
  DropZoneButton zone(nullptr, [&](const QStringList& p) { calls.push_back(p); }, {".wav", ".ogg"});
  zone.choose_files();
  ASSERT_EQ(boxes.requests.size(), 1u);
  EXPECT_EQ(boxes.requests[0].kind, "open");
  EXPECT_EQ(boxes.requests[0].title, "Select Audio Files");
  // The filter lists all types together, then one entry per type named by its upper-cased
  // extension, then every file.
  EXPECT_EQ(boxes.requests[0].text, "Audio Files (*.wav *.ogg);;WAV files (*.wav);;OGG files (*.ogg);;All files (*)");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], (QStringList{"/x/one.txt", "/x/two.wav"}));  // chosen files are not filtered
  zone.choose_files();                                             // cancelled box: no call
  EXPECT_EQ(calls.size(), 1u);
}

}  // namespace
}  // namespace qiro::gui
