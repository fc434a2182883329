/*
 * Converts a QIROProject to and from its document tree, and edits its list of sources. from_dict
 * reads each top-level member through a reader that checks value kinds and exact member sets. The
 * checking helpers throw std::invalid_argument, which the source and settings readers rewrap as
 * ProjectFormatError with the source's index or a "settings: " prefix. Parsed values are held in
 * locals, non-finite positions and volumes are replaced and recorded as repairs, and only then is
 * the project overwritten. Writing goes the other way through source_to_value and
 * settings_to_value, and resolve_source_path places a relative source file next to the project
 * file.
 */
#include "core/project.h"

#include <algorithm>
#include <array>
#include <cmath>

#include <fmt/format.h>

#include "core/base/logging.h"
#include "core/base/py_format.h"

namespace qiro {

namespace {

// The project model is part of the project manager's component.
Logger& logger() { return get_logger("core.project_manager"); }

// These names must match those in assign_source_field and source_to_value. require_exact_members
// checks documents against them.
constexpr std::array<std::string_view, 6> kSourceMembers = {"id", "name", "filepath", "position", "volume", "muted"};
constexpr std::array<std::string_view, 4> kSettingsMembers = {"sample_rate", "master_volume", "export_order",
                                                              "normalize"};

// Names a value's kind in JSON terms for error messages. The final return covers values outside
// the listed kinds.
const char* json_kind(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Null:
      return "null";
    case Value::Kind::Bool:
      return "boolean";
    case Value::Kind::Int:
      return "integer";
    case Value::Kind::Real:
      return "real";
    case Value::Kind::Text:
      return "string";
    case Value::Kind::List:
      return "array";
    case Value::Kind::Map:
      return "object";
    case Value::Kind::Audio:
      return "audio buffer";
  }
  return "value";
}

[[noreturn]] void throw_wrong_kind(std::string_view member, std::string_view expected, const Value& value) {
  throw std::invalid_argument(fmt::format("\"{}\" must be {}, not {}", member, expected, json_kind(value)));
}

const std::string& expect_text(const Value& value, std::string_view member) {
  if (!value.is_text()) throw_wrong_kind(member, "a string", value);
  return value.as_text();
}

// Accepts integers as well as reals and widens both to double, so "volume": 1 reads as 1.0.
double expect_number(const Value& value, std::string_view member) {
  if (!value.is_number()) throw_wrong_kind(member, "a number", value);
  return value.to_double();
}

// Only the integer kind passes, so a sample rate written as 48000.0 fails.
std::int64_t expect_integer(const Value& value, std::string_view member) {
  if (!value.is_int()) throw_wrong_kind(member, "an integer", value);
  return value.as_int();
}

bool expect_bool(const Value& value, std::string_view member) {
  if (!value.is_bool()) throw_wrong_kind(member, "true or false", value);
  return value.as_bool();
}

// Sets one field by its name; false when ProjectSource has no such field.
// Throws std::invalid_argument for a value of the wrong kind.
bool assign_source_field(ProjectSource& source, std::string_view field, const Value& value) {
  // An unknown name falls through to false and leaves source untouched. A known name with a value
  // of the wrong kind throws before anything is assigned.
  if (field == "id")
    source.id = expect_text(value, field);
  else if (field == "name")
    source.name = expect_text(value, field);
  else if (field == "filepath")
    source.filepath = expect_text(value, field);
  else if (field == "position")
    source.position = ProjectPosition::from_value(value);
  else if (field == "volume")
    source.volume = expect_number(value, field);
  else if (field == "muted")
    source.muted = expect_bool(value, field);
  else
    return false;
  return true;
}

template <std::size_t N>
void require_exact_members(const ValueMap& object, const std::array<std::string_view, N>& members) {
  // Missing members are reported before unexpected ones, and only the first of either. An object
  // that lacks "muted" but holds "mute" fails as missing "muted".
  for (std::string_view member : members) {
    if (!object.contains(std::string(member)))
      throw std::invalid_argument(fmt::format("missing member \"{}\"", member));
  }
  for (const auto& [key, value] : object) {
    if (std::find(members.begin(), members.end(), key) == members.end()) {
      throw std::invalid_argument(fmt::format("unexpected member \"{}\"", key));
    }
  }
}

ProjectSource source_from_value(const Value& value) {
  if (!value.is_map()) throw std::invalid_argument(fmt::format("must be an object, not {}", json_kind(value)));
  require_exact_members(value.as_map(), kSourceMembers);
  ProjectSource source;
  // Every key was just checked against kSourceMembers, so each call here either sets a field or
  // throws, and its false return never occurs.
  for (const auto& [key, member] : value.as_map()) assign_source_field(source, key, member);
  return source;
}

// Integers and reals both go through to_double, so an integer coordinate always counts as finite.
bool is_finite(const Value& number) { return std::isfinite(number.to_double()); }

Value position_list(const ProjectPosition& position) { return Value::list({position.x, position.y, position.z}); }

// Replaces the members of a read source that are not finite; the warning
// texts go to `warnings`, written once the whole document has loaded.
void repair_non_finite_members(ProjectSource& source, std::vector<ProjectRepair>& repairs,
                               std::vector<std::string>& warnings) {
  // Records the repair under the source's name and formats the matching warning. Both lists grow
  // in source order, with position before volume.
  const auto repaired = [&](std::string_view member, const std::string& was, const std::string& now) {
    repairs.push_back({source.name, std::string(member)});
    warnings.push_back(
        fmt::format("Project source '{}' has a non-finite {} {}; it loads as {}", source.name, member, was, now));
  };
  const ProjectPosition& position = source.position;
  if (!is_finite(position.x) || !is_finite(position.y) || !is_finite(position.z)) {
    // The old value is formatted before it is overwritten. The default position holds integer
    // zeros, so it prints as [0, 0, 0].
    const std::string was = position_list(position).repr();
    source.position = ProjectPosition{};
    repaired("position", was, position_list(source.position).repr());
  }
  if (!std::isfinite(source.volume)) {
    const std::string was = format_real(source.volume);
    source.volume = 1.0;
    repaired("volume", was, format_real(source.volume));
  }
}

std::vector<ProjectSource> sources_from_value(const Value& value) {
  if (!value.is_list()) throw ProjectFormatError(fmt::format("\"sources\" must be an array, not {}", json_kind(value)));
  std::vector<ProjectSource> sources;
  sources.reserve(value.as_list().size());
  for (const Value& item : value.as_list()) {
    try {
      sources.push_back(source_from_value(item));
    } catch (const std::invalid_argument& e) {
      // Every earlier item was pushed, so sources.size() + 1 is the 1-based index of the failing
      // one. A bad third item reports "source 3: ...".
      throw ProjectFormatError(fmt::format("source {}: {}", sources.size() + 1, e.what()));
    }
  }
  return sources;
}

ProjectSettings settings_from_value(const Value& value) {
  // The try also covers the object check, so every reason raised here carries the "settings: "
  // prefix.
  try {
    if (!value.is_map()) throw std::invalid_argument(fmt::format("must be an object, not {}", json_kind(value)));
    const ValueMap& object = value.as_map();
    require_exact_members(object, kSettingsMembers);
    ProjectSettings settings;
    // at() cannot throw here, because require_exact_members guaranteed all four keys.
    settings.sample_rate = expect_integer(object.at("sample_rate"), "sample_rate");
    settings.master_volume = expect_number(object.at("master_volume"), "master_volume");
    settings.export_order = expect_integer(object.at("export_order"), "export_order");
    settings.normalize = expect_bool(object.at("normalize"), "normalize");
    return settings;
  } catch (const std::invalid_argument& e) {
    throw ProjectFormatError(fmt::format("settings: {}", e.what()));
  }
}

Value source_to_value(const ProjectSource& source) {
  return Value::map({
      {"id", source.id},
      {"name", source.name},
      {"filepath", source.filepath},
      {"position", Value::list({source.position.x, source.position.y, source.position.z})},
      {"volume", source.volume},
      {"muted", source.muted},
  });
}

// Source id -> array of objects; the records themselves are read where the
// edits are done.
ValueMap edits_from_value(const Value& value) {
  // Only the shape is checked: an object of arrays of objects. The records' contents are not read,
  // and the map is returned as a copy.
  if (!value.is_map()) throw ProjectFormatError(fmt::format("\"edits\" must be an object, not {}", json_kind(value)));
  for (const auto& [id, list] : value.as_map()) {
    if (!list.is_list())
      throw ProjectFormatError(fmt::format("edits of source \"{}\" must be an array, not {}", id, json_kind(list)));
    for (const Value& record : list.as_list()) {
      if (!record.is_map())
        throw ProjectFormatError(
            fmt::format("an edit of source \"{}\" must be an object, not {}", id, json_kind(record)));
    }
  }
  return value.as_map();
}

Value settings_to_value(const ProjectSettings& settings) {
  return Value::map({
      {"sample_rate", settings.sample_rate},
      {"master_volume", settings.master_volume},
      {"export_order", settings.export_order},
      {"normalize", settings.normalize},
  });
}

}  // namespace

ProjectPosition ProjectPosition::from_value(const Value& triple) {
  // Uses repr rather than json_kind, so the message shows the rejected value itself.
  if (!triple.is_list() || triple.as_list().size() != 3) {
    throw std::invalid_argument(fmt::format("\"position\" must be an array of three numbers, not {}", triple.repr()));
  }
  const auto& items = triple.as_list();
  for (const Value& item : items) expect_number(item, "position");
  // The items are stored as Values, which keeps each coordinate's integer or real kind for writing
  // back.
  return ProjectPosition{items[0], items[1], items[2]};
}

void QIROProject::add_source(std::string source_id, std::string source_name, std::string source_filepath,
                             ProjectPosition position, double volume, bool muted) {
  sources.push_back(ProjectSource{std::move(source_id), std::move(source_name), std::move(source_filepath),
                                  std::move(position), volume, muted});
  modified = true;
}

void QIROProject::remove_source(std::string_view source_id) {
  // Removes all matches. modified is set even when nothing was removed.
  std::erase_if(sources, [&](const ProjectSource& source) { return source.id == source_id; });
  modified = true;
}

void QIROProject::update_source(std::string_view source_id, const ValueMap& changes) {
  auto it = std::find_if(sources.begin(), sources.end(), [&](const ProjectSource& s) { return s.id == source_id; });
  if (it == sources.end()) return;
  // Works on a copy, so a throw from assign_source_field partway through leaves the stored record
  // as it was.
  ProjectSource updated = *it;
  bool any_set = false;
  // The call comes before ||, so it runs for every field. With any_set first, the fields after the
  // first one set would be skipped.
  for (const auto& [field, value] : changes) any_set = assign_source_field(updated, field, value) || any_set;
  if (!any_set) return;
  *it = std::move(updated);
  modified = true;
}

const ProjectSource* QIROProject::get_source(std::string_view source_id) const {
  auto it = std::find_if(sources.begin(), sources.end(), [&](const ProjectSource& s) { return s.id == source_id; });
  // The pointer refers into the sources vector, so adding or removing sources may invalidate it.
  return it == sources.end() ? nullptr : &*it;
}

Value QIROProject::to_dict() const {
  Value source_list = Value::list();
  for (const ProjectSource& source : sources) source_list.as_list().push_back(source_to_value(source));
  Value document = Value::map({
      {"name", name},
      {"sources", std::move(source_list)},
      {"settings", settings_to_value(settings)},
      {"version", kFormatVersion},
  });
  // Edits are left out entirely when there are none, so such a project writes only the four
  // members.
  if (!edits.empty()) document.as_map().set("edits", Value(edits));
  return document;
}

void QIROProject::from_dict(const Value& data) {
  if (!data.is_map())
    throw ProjectFormatError(fmt::format("project document must be an object, not {}", json_kind(data)));
  std::string loaded_name = kDefaultName;
  if (const Value* v = data.get("name")) {
    if (!v->is_text()) throw ProjectFormatError(fmt::format("\"name\" must be a string, not {}", json_kind(*v)));
    loaded_name = v->as_text();
  }
  std::vector<ProjectSource> loaded_sources;
  // Each reader throws ProjectFormatError, and every result goes to a local first.
  if (const Value* v = data.get("sources")) loaded_sources = sources_from_value(*v);
  ProjectSettings loaded_settings;
  if (const Value* v = data.get("settings")) loaded_settings = settings_from_value(*v);
  ValueMap loaded_edits;
  if (const Value* v = data.get("edits")) loaded_edits = edits_from_value(*v);
  std::vector<ProjectRepair> repairs;
  std::vector<std::string> warnings;
  for (ProjectSource& source : loaded_sources) repair_non_finite_members(source, repairs, warnings);

  // Members are assigned only after every read has succeeded, so a throw above leaves the project
  // as it was. filepath is never touched.
  name = std::move(loaded_name);
  sources = std::move(loaded_sources);
  settings = loaded_settings;
  edits = std::move(loaded_edits);
  load_repairs = std::move(repairs);
  // A clean load clears modified. A load with repairs sets it, so that saving keeps the repaired
  // values.
  modified = !load_repairs.empty();
  // Warnings are logged after the commit, so only a load that succeeded logs them.
  for (const std::string& warning : warnings) logger().warning("{}", warning);
}

Value project_source_to_value(const ProjectSource& source) { return source_to_value(source); }

ProjectSource project_source_from_value(const Value& value) { return source_from_value(value); }

std::filesystem::path resolve_source_path(const std::optional<std::string>& project_filepath,
                                          const std::string& source_filepath) {
  const std::filesystem::path path(source_filepath);
  // Absolute and empty paths come back unchanged, as does any path when the project has no file.
  if (path.empty() || path.is_absolute() || !project_filepath || project_filepath->empty()) return path;
  // Joined to the project file's folder: "scenes/demo.json" with "audio/a.wav" gives
  // "scenes/audio/a.wav". A project file named without a folder has an empty parent, so the path
  // stays relative to the working folder.
  return std::filesystem::path(*project_filepath).parent_path() / path;
}

}  // namespace qiro
