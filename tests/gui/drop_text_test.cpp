/*
 * Tests the plain-text drop parser's limits, using an injected existence check. CountingExists
 * answers from a fixed set and records every path asked about, so the tests can count filesystem
 * checks. QtWarningCapture collects Qt's messages while in scope, to show that parts holding NUL
 * never reach Qt's file functions. Other tests check that parts too long to be a path are never
 * checked, and that later paths are still found after long earlier ones.
 */
#include "gui/drop_text.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QtGlobal>
#include <set>

#include "support/temp_dir.h"

namespace qiro::gui {
namespace {

QString q(const std::filesystem::path& path) { return QString::fromStdString(path.string()); }

// Records every existence check; a path exists when it is in `existing`.
struct CountingExists {
  // Paths are compared in their encoded byte form, so tests fill this set through
  // QFile::encodeName.
  std::set<QByteArray> existing;
  std::vector<QByteArray> checked;

  PathExists predicate() {
    // The lambda captures this, so the CountingExists object must outlive every parse that uses
    // its predicate.
    return [this](const QByteArray& path) {
      checked.push_back(path);
      return existing.contains(path);
    };
  }
};

QString numbered_parts(int count) {
  QStringList parts;
  // Each part is "/no/pNNNNN.wav", 14 characters with a five-digit zero-padded number, and parts
  // are joined by single blanks.
  for (int i = 0; i < count; ++i) parts << QString("/no/p%1.wav").arg(i, 5, 10, QChar('0'));
  return parts.join(' ');
}

// Qt's warnings while a scope lives ("Broken filename passed to function"
// for a name holding NUL, for one).
class QtWarningCapture {
 public:
  // The previous handler is kept so the destructor can put it back.
  QtWarningCapture() { previous_ = qInstallMessageHandler(&QtWarningCapture::record); }
  ~QtWarningCapture() { qInstallMessageHandler(previous_); }
  static QStringList& messages() {
    // One static list shared by every instance, which is why the test clears it before capturing.
    static QStringList list;
    return list;
  }

 private:
  static void record(QtMsgType, const QMessageLogContext&, const QString& text) { messages() << text; }
  QtMessageHandler previous_;
};

TEST(DropTextTest, PartsHoldingNulAreDroppedBeforeTheFileSystem) {
  testing::TempDir dir;
  testing::write_bytes(dir / "kick.wav", "x");
  const QString nul_part = QString("bad") + QChar(u'\0') + QString("name.wav");
  QtWarningCapture::messages().clear();
  {
    QtWarningCapture capture;
    // Only the existing kick.wav survives; both NUL parts are dropped.
    EXPECT_EQ(parse_drop_text(nul_part + " " + q(dir / "kick.wav") + " " + nul_part), QStringList{q(dir / "kick.wav")});
  }
  // Checked after the capture scope ends, because the list outlives the handler.
  EXPECT_TRUE(QtWarningCapture::messages().isEmpty()) << QtWarningCapture::messages().join('\n').toStdString();

  CountingExists exists;
  parse_drop_text(nul_part + " a " + nul_part + " b", exists.predicate());
  // The NUL parts are dropped before any check, leaving "a" and "b", so the checks seen are "a"
  // and then the joined "a b".
  EXPECT_EQ(exists.checked, (std::vector<QByteArray>{"a", "a b"}));
  EXPECT_EQ(parse_drop_text("{" + nul_part + "} {/ok.wav}"), QStringList{"/ok.wav"});
  EXPECT_EQ(parse_drop_list({nul_part, "/ok.wav"}), QStringList{"/ok.wav"});
}

TEST(DropTextTest, OneCheckPerPartAndNoneOnceNoPathCanBeThatLong) {
  const QString text = numbered_parts(20'000);
  CountingExists missing;
  EXPECT_EQ(parse_drop_text(text, missing.predicate()), QStringList{text});
  // 15 bytes a part with its blank: after 273 parts the candidate is too long.
  EXPECT_EQ(missing.checked.size(), 273u);
  for (const QByteArray& path : missing.checked) ASSERT_LT(path.size(), 4096);

  CountingExists every_part;
  for (const QString& part : text.split(' ')) every_part.existing.insert(QFile::encodeName(part));
  EXPECT_EQ(parse_drop_text(text, every_part.predicate()).size(), 20'000);
  // When each part exists on its own, each part costs exactly one check and becomes its own path.
  EXPECT_EQ(every_part.checked.size(), 20'000u);
}

TEST(DropTextTest, CandidateLongerThanAnyPathKeepsEveryLaterPartInTheLastPath) {
  testing::TempDir dir;
  testing::write_bytes(dir / "kick.wav", "x");
  const QString long_part(5000, 'x');
  // The 5000-character part is longer than any path, so no check is made from there on. The rest
  // joins into one last path, with the tab and the double blank turned into single spaces.
  EXPECT_EQ(parse_drop_text(q(dir / "kick.wav") + "  " + long_part + "\t" + q(dir / "kick.wav") + " tail"),
            (QStringList{q(dir / "kick.wav"), long_part + " " + q(dir / "kick.wav") + " tail"}));
}

TEST(DropTextTest, PathsAreFoundAfterEarlierOnesWhateverTheirLength) {
  CountingExists exists;
  const QString first = "/a b/c d.wav";
  const QString second = "/" + QString(3000, 'n') + " e.wav";
  exists.existing = {QFile::encodeName(first), QFile::encodeName(second)};
  // The length limit is measured from after the last path found, so the 3000-character second path
  // is still checked and found. "/missing" is left over as the last path.
  EXPECT_EQ(parse_drop_text(first + "\n" + second + " /missing", exists.predicate()),
            (QStringList{first, second, "/missing"}));
}

}  // namespace
}  // namespace qiro::gui
