// The drop-text parser on any text, with a stand-in file system in which a
// path exists when it ends in ".wav": deterministic, and no disk access.
// Plain text gives back its parts, in order, grouped into paths; no path
// holds NUL; each part costs at most one existence check.

#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include "fuzz_support.h"
#include "gui/drop_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qiro::gui;
  const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  std::size_t checks = 0;
  const PathExists exists = [&checks](const QByteArray& path) {
    ++checks;
    return path.endsWith(".wav");
  };
  const QStringList paths = parse_drop_text(text, exists);
  for (const QString& path : paths) qiro::fuzz::check(!path.contains(QChar(u'\0')), "a path holds NUL");

  if (!text.startsWith('{')) {
    static const QRegularExpression blanks("\\s+");
    QStringList parts;
    for (const QString& part : text.split(blanks, Qt::SkipEmptyParts))
      if (!part.contains(QChar(u'\0'))) parts << part;
    qiro::fuzz::check(checks <= static_cast<std::size_t>(parts.size()), "more than one check per part");
    qiro::fuzz::check(paths.join(' ') == parts.join(' '), "the paths are not the parts in order");
    for (const QString& path : paths) qiro::fuzz::check(!path.isEmpty(), "an empty path");
  }
  const QStringList list = parse_drop_list(text.split('\n'));
  for (const QString& path : list) qiro::fuzz::check(!path.contains(QChar(u'\0')), "a listed path holds NUL");
  return 0;
}
