#pragma once
// Icons drawn in code at any size and colour, cached for the process.

#include <QIcon>
#include <QImage>
#include <QString>

#include "gui/theme.h"

namespace qiro::gui {

// The icon `name` ("play", "pause", "stop", "add", "remove", "close", "folder",
// "save", "export", "settings", "volume", "mute", "spatial"; any other name
// gives a filled circle) as a size x size RGBA image in `color` ("#RRGGBB").
// Images are cached by (name, size, colour text exactly as passed) and live
// for the rest of the process, so the reference stays valid. GUI thread only.
const QImage& get_icon(const QString& name, int size = 24, const QString& color = Theme::ACCENT_PRIMARY);

// The same image as a QIcon for buttons and actions.
QIcon get_qicon(const QString& name, int size = 24, const QString& color = Theme::ACCENT_PRIMARY);

// Draws an icon without the cache.
QImage draw_icon(const QString& name, int size, const QString& color);

}  // namespace qiro::gui
