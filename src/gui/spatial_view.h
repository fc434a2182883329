#pragma once
// The scene's placement model: every source's display name, position and
// volume as the export reads them, and the listener's spawn position. It has
// no on-screen presence. Every position set through update_source_position()
// is passed on at once to the source registry and to the spatial player.
//
// Threads: GUI thread only.

#include <QObject>
#include <optional>
#include <string>

#include "core/base/ordered_map.h"
#include "core/base/value.h"
#include "integration/sampler_hooks.h"

namespace qiro {
class TransparentAudioEngine;
}

namespace qiro::gui {

class ModularMainWindow;

// What the spatial view (and the properties panel) ask of the spatial
// player panel when a source moves. The player implements it; a panel that
// does not (a stand-in) is skipped.
class SpatialPlayerLink {
 public:
  virtual ~SpatialPlayerLink() = default;
  virtual void update_source_position(const std::string& source_id, const Value& position) = 0;
  virtual void request_render() = 0;
};

// A real value that tells its watchers when it changes. Editors bind their
// sliders and entries to it, so it always holds what the user set.
class ObservableReal : public QObject {
  Q_OBJECT
 public:
  explicit ObservableReal(double value = 0.0, QObject* parent = nullptr) : QObject(parent), value_(value) {}
  double get() const { return value_; }
  // Stores the value and emits changed() when it differs from the held one.
  void set(double value);

 Q_SIGNALS:
  void changed(double value);

 private:
  double value_;
};

class SpatialView : public QObject, public SpatialViewSink {
  Q_OBJECT
 public:
  struct SourceRecord {
    std::string name;
    // Stored in the form the caller passed (a triple of reals, or integers).
    Value position;
    double volume = 1.0;
  };

  explicit SpatialView(QObject* parent = nullptr);

  // Source id -> record, in insertion order.
  OrderedMap<std::string, SourceRecord> sources;
  std::optional<std::string> selected_source;
  // The source registry; none until the main window sets it.
  TransparentAudioEngine* audio_engine = nullptr;
  // The main window, through which the spatial player panel is found.
  ModularMainWindow* main_window = nullptr;

  // The listener's spawn position, in metres (x right, y up, z ahead).
  ObservableReal listener_x;
  ObservableReal listener_y;
  ObservableReal listener_z;

  void add_source(const std::string& source_id, const std::string& name, const Value& position) override;
  void add_source(const std::string& source_id, const std::string& name) {
    add_source(source_id, name, Value::tuple({0, 0, 0}));
  }
  void remove_source(const std::string& source_id) override;
  void rename_source(const std::string& source_id, const std::string& new_name);
  void select_source(const std::string& source_id);
  // The one entry point for moving a source: the record, then the registry
  // (which announces SOURCE_POSITION_CHANGED), then the spatial player.
  void update_source_position(const std::string& source_id, const Value& position) override;

  void set_listener_position(double x, double y, double z);
  Value get_listener_position() const;

 private:
  SpatialPlayerLink* spatial_player() const;
};

}  // namespace qiro::gui
