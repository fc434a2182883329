#pragma once
// Paths from the data of a file drop, in the three forms a desktop delivers:
// a list, a text of brace-quoted paths, or a plain text of paths separated
// by white space (where a path may itself hold blanks). Needs only QtCore.

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <functional>

namespace qiro::gui {

// No path holds the byte 0: items, braced runs and parts containing it are
// dropped before they reach the file system.

// Each element is one path.
QStringList parse_drop_list(const QStringList& items);

// A text starting with "{" gives every brace-quoted run. Another text is
// split at runs of white space; the parts are joined back (with single
// blanks) onto a growing candidate until it names an existing file or
// folder, which becomes one path; the parts left at the end form one last
// path, existing or not. One existence check per part at most, and none once
// the candidate is longer than any path can be: linear in the text's length.
QStringList parse_drop_text(const QString& text);

// Whether a path, in its file-system encoding, names an existing file or
// folder. The default is a bare stat(); tests and fuzzing pass their own.
using PathExists = std::function<bool(const QByteArray& encoded_path)>;
bool path_exists_on_disk(const QByteArray& encoded_path);
QStringList parse_drop_text(const QString& text, const PathExists& exists);

}  // namespace qiro::gui
