#pragma once
// What the sample store needs of the GUI, as small interfaces the GUI
// implements: the spatial view's source markers, the main window (through
// which the store reaches the source registry), and the error message box.
// The core never includes Qt; until the GUI installs them the store works
// without a spatial view and a main window, and its error box only logs.

#include <functional>
#include <string>

#include "core/base/value.h"

namespace qiro {

class TransparentAudioEngine;

// The spatial view's side of source placement.
class SpatialViewSink {
 public:
  virtual ~SpatialViewSink() = default;
  virtual void add_source(const std::string& source_id, const std::string& name, const Value& position) = 0;
  virtual void remove_source(const std::string& source_id) = 0;
  virtual void update_source_position(const std::string& source_id, const Value& position) = 0;
};

// The main window as the sample store sees it.
class SampleStoreHost {
 public:
  virtual ~SampleStoreHost() = default;
  // The source registry, or nullptr when the window has none.
  virtual TransparentAudioEngine* audio_engine() = 0;
  // Called after a source's audio was replaced (edit, undo, redo).
  virtual void notify_source_update(const std::string& source_id) = 0;
};

// Shows a modal error box with a title and a text.
using ErrorBoxHook = std::function<void(const std::string& title, const std::string& text)>;

}  // namespace qiro
