#pragma once
// What every panel is given when it is made: the scene model it shows and
// changes, the sample store and the source registry it may read and preview
// through, the window that parents its dialogs, the status line and the playback. A panel
// reaches nothing else: not the main window, not another panel. It changes
// the scene only through the model's operations, and it follows changes by
// the model's state events (integration/scene_model.h states the rule).
//
// Threads: GUI thread only.

#include <QString>
#include <functional>

class QWidget;

namespace qiro {
class SamplerBridge;
class SceneModel;
class ScenePlayback;
class TransparentAudioEngine;
}  // namespace qiro

namespace qiro::gui {

class HeadTrackerReceiver;

struct PanelContext {
  SceneModel* scene = nullptr;
  // The sources' audio (read only: the model writes it).
  SamplerBridge* store = nullptr;
  // The source registry: the single-source preview and the transport.
  TransparentAudioEngine* engine = nullptr;
  // The window under which panels and their dialogs are created.
  QWidget* root = nullptr;
  // A short message in the status line; may be empty.
  std::function<void(const QString&)> show_status;
  // The application's playback of the scene (engine and clock), shared by
  // the transport and the player.
  ScenePlayback* playback = nullptr;
  // The head tracker's receiver, which turns the playback's listener; may
  // be null (no tracker controls then).
  HeadTrackerReceiver* head_tracker = nullptr;
};

}  // namespace qiro::gui
