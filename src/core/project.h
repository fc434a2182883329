#pragma once
// The project: the saved form of a scene (sources with file path, position,
// volume and mute state, plus a settings record) and its JSON document.
// The project never holds audio; every source's audio is read again from
// its file when the project is loaded.
//
// Document (members written in this order, read in any order):
//   {"name": text, "sources": [source...], "settings": {...}, "version": "1.0",
//    "edits": {source id: [edit record...]}}
//   source:   "id", "name", "filepath", "position" [x, y, z], "volume", "muted"
//   settings: "sample_rate", "master_volume", "export_order", "normalize"
//   edits:    written only when a source has edits (a project without any is
//             written as before, and older builds, which ignore unknown
//             top-level members, still open it, without the edits). Each
//             list holds the processing panel's edits of that source in the
//             order applied, as operations with their numbers (never audio;
//             integration/audio_edits.h reads them).
// Reading is strict: a source object must hold exactly its six members and a
// present settings object exactly its four; a member of the wrong kind fails
// the load like a missing one. A missing "name", "sources" or "settings"
// reads as the new project's value; "version" and unknown top-level members
// are ignored. Values are otherwise taken as they stand, except that a source
// member that is not finite (NaN or infinite, which the reader accepts) would
// poison the scene: such a "position" loads as [0, 0, 0] and such a "volume"
// as 1.0, each with a warning naming the source and the member, and the
// project loads modified (see QIROProject::load_repairs).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/value.h"

namespace qiro {

// A document that breaks the reading rules.
class ProjectFormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// x, y, z in metres. Each coordinate is an integer or a real and keeps its
// kind, so the default (0, 0, 0) is written [0, 0, 0] and a registry
// position (0.0, 0.0, 0.0) is written [0.0, 0.0, 0.0].
struct ProjectPosition {
  Value x = 0;
  Value y = 0;
  Value z = 0;

  // From a list or tuple of three numbers; throws std::invalid_argument otherwise.
  static ProjectPosition from_value(const Value& triple);
  Value to_value() const { return Value::tuple({x, y, z}); }
  bool operator==(const ProjectPosition&) const = default;
};

struct ProjectSource {
  std::string id;
  std::string name;
  std::string filepath;
  ProjectPosition position;
  double volume = 1.0;
  bool muted = false;

  bool operator==(const ProjectSource&) const = default;
};

// A member from_dict replaced because it was not finite.
struct ProjectRepair {
  std::string source_name;
  std::string member;  // "position" or "volume"

  bool operator==(const ProjectRepair&) const = default;
};

// Travels with the project file. export_order is the order exports start
// at (the one last exported with); the other members nothing else reads.
struct ProjectSettings {
  std::int64_t sample_rate = 48000;
  double master_volume = 0.8;
  std::int64_t export_order = 3;
  bool normalize = true;

  bool operator==(const ProjectSettings&) const = default;
};

class QIROProject {
 public:
  static constexpr const char* kDefaultName = "Untitled Project";
  static constexpr const char* kFormatVersion = "1.0";

  std::string name = kDefaultName;
  std::vector<ProjectSource> sources;
  ProjectSettings settings;
  // Source id -> its edit records, oldest first; ids with no edits are absent.
  ValueMap edits;
  // Not part of the document: where the project was last saved or loaded.
  std::optional<std::string> filepath;
  bool modified = false;
  // Not part of the document: the members the last from_dict replaced, in
  // document order. A load that repaired anything leaves the project
  // modified, so that saving it keeps the repair; callers that tell the user
  // about it read this list.
  std::vector<ProjectRepair> load_repairs;

  // Appends a record, even when one with this id exists already.
  void add_source(std::string source_id, std::string name, std::string filepath, ProjectPosition position = {},
                  double volume = 1.0, bool muted = false);
  // Removes every record with this id; marks the project modified even when none matched.
  void remove_source(std::string_view source_id);
  // Sets the named fields of the first record with this id ("id", "name",
  // "filepath", "position", "volume", "muted"); other names are ignored.
  // Marks the project modified when at least one field was set. A value of
  // the wrong kind throws std::invalid_argument and changes nothing.
  void update_source(std::string_view source_id, const ValueMap& changes);
  // The first record with this id, or nullptr.
  const ProjectSource* get_source(std::string_view source_id) const;

  // The document as an ordered tree, ready for json_dumps.
  Value to_dict() const;
  // Replaces name, sources and settings from a parsed document; `filepath`
  // stays. Sets `load_repairs` and `modified` (true only when something was
  // repaired, each repair logged as a warning). Throws ProjectFormatError and
  // then leaves the project as it was.
  void from_dict(const Value& data);
};

// A source as the document writes it, and back (exactly the six members;
// throws std::invalid_argument otherwise).
Value project_source_to_value(const ProjectSource& source);
ProjectSource project_source_from_value(const Value& value);

// Where a source's audio file is: its path as written, or, for a relative
// path, that path taken from the folder of the project file (the working
// folder when the project has no file). An empty path stays empty: it names
// no file (and not the project's folder).
std::filesystem::path resolve_source_path(const std::optional<std::string>& project_filepath,
                                          const std::string& source_filepath);

}  // namespace qiro
