#include "gui/drop_text.h"

#include <sys/stat.h>

#include <QByteArray>
#include <QFile>
#include <QRegularExpression>
#include <vector>

namespace qiro::gui {

namespace {

// The longest path the file system resolves, its terminating NUL included.
constexpr qsizetype kMaxPathBytes = 4096;

bool holds_nul(QStringView text) { return text.contains(QChar(u'\0')); }

QStringList parse_braced(const QString& text) {
  static const QRegularExpression braced("\\{([^}]+)\\}");
  QStringList paths;
  for (const auto& match : braced.globalMatch(text)) {
    QString path = match.captured(1);
    if (!holds_nul(path)) paths << std::move(path);
  }
  return paths;
}

// The candidate path as parts are joined onto it. It grows in place (its
// file-system form alongside) and stops growing once no path can be that
// long; the parts are kept, so the leftover path is joined once, at the end.
class Candidate {
 public:
  Candidate(const std::vector<QStringView>& parts, const PathExists& exists) : parts_(parts), exists_(exists) {}

  // Joins the next part on; true when the candidate now names an existing
  // file or folder.
  bool extend() {
    const QStringView part = parts_[end_++];
    if (encoded_.size() >= kMaxPathBytes) return false;
    if (!encoded_.isEmpty()) encoded_ += ' ';
    encoded_ += QFile::encodeName(part.toString());
    return encoded_.size() < kMaxPathBytes && exists_(encoded_);
  }

  bool empty() const { return begin_ == end_; }

  // The joined parts as one path; the next candidate starts after them.
  QString take() {
    QString path;
    for (std::size_t i = begin_; i < end_; ++i) {
      if (i > begin_) path += u' ';
      path += parts_[i];
    }
    begin_ = end_;
    encoded_.clear();
    return path;
  }

 private:
  const std::vector<QStringView>& parts_;
  const PathExists& exists_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  QByteArray encoded_;
};

QStringList parse_plain(const QString& text, const PathExists& exists) {
  static const QRegularExpression blanks("\\s+");
  std::vector<QStringView> parts;
  for (const QStringView part : QStringView(text).split(blanks, Qt::SkipEmptyParts))
    if (!holds_nul(part)) parts.push_back(part);

  QStringList paths;
  Candidate candidate(parts, exists);
  for (std::size_t i = 0; i < parts.size(); ++i)
    if (candidate.extend()) paths << candidate.take();
  if (!candidate.empty()) paths << candidate.take();
  return paths;
}

}  // namespace

QStringList parse_drop_list(const QStringList& items) {
  QStringList paths;
  for (const QString& item : items)
    if (!holds_nul(item)) paths << item;
  return paths;
}

// A bare stat: no conversion of the whole candidate and no warning for an
// odd name.
bool path_exists_on_disk(const QByteArray& encoded_path) {
  struct stat info {};
  return ::stat(encoded_path.constData(), &info) == 0;
}

QStringList parse_drop_text(const QString& text) { return parse_drop_text(text, path_exists_on_disk); }

QStringList parse_drop_text(const QString& text, const PathExists& exists) {
  if (text.startsWith('{')) return parse_braced(text);
  return parse_plain(text, exists);
}

}  // namespace qiro::gui
