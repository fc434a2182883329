/*
 * Translates between the scene model's sources and the project file's source list, in both
 * directions. project_sources_of and project_edits_of build what is saved from the scene's loaded
 * sources and from those it holds unloaded, whose entries come from saved_form_of.
 * scene_sources_of builds the load requests and stores each source's project form in `saved`, so a
 * source that stays unloaded can be written back as the file had it.
 */
#include "integration/scene_project.h"

#include <algorithm>
#include <filesystem>

namespace qiro {

namespace {

// The saved form of an unloaded source; a source whose saved form was lost
// is described by what the load was asked to read.
ProjectSource saved_form_of(const UnloadedSource& unloaded) {
  // When the stored value cannot be read back as a ProjectSource (project_source_from_value
  // throws), the entry is rebuilt from the load request's name, path, position, volume and mute,
  // with its id left empty.
  try {
    return project_source_from_value(unloaded.source.saved);
  } catch (const std::exception&) {
    const SceneSourceToLoad& s = unloaded.source;
    return ProjectSource{
        "", s.name, s.filepath, {Value(s.position[0]), Value(s.position[1]), Value(s.position[2])}, s.volume, s.muted};
  }
}

}  // namespace

std::vector<ProjectSource> project_sources_of(const SceneModel& scene, const QIROProject& project) {
  std::vector<ProjectSource> listed;
  listed.reserve(scene.sources().size() + scene.unloaded_sources().size());
  for (const SceneSource& source : scene.sources()) {
    ProjectSource entry;
    entry.id = source.id;
    entry.name = source.name;
    entry.filepath = source.filepath;
    // Keeps the project's own spelling of a path (say a relative one) when it resolves to the
    // scene's path; entries already equal are skipped, and the first match wins.
    for (const ProjectSource& known : project.sources) {
      if (known.filepath != entry.filepath &&
          resolve_source_path(project.filepath, known.filepath) == std::filesystem::path(entry.filepath)) {
        entry.filepath = known.filepath;
        break;
      }
    }
    entry.position = {Value(source.position[0]), Value(source.position[1]), Value(source.position[2])};
    entry.volume = source.volume;
    entry.muted = source.muted;
    listed.push_back(std::move(entry));
  }
  // In list order, each at its old place (or last, when the list is shorter now).
  for (const UnloadedSource& unloaded : scene.unloaded_sources()) {
    // Unloaded sources are inserted in list order, so each lands at its old index; an index past
    // the end appends, e.g. index 5 with 3 entries listed goes to 3.
    const std::size_t at = std::min(unloaded.index, listed.size());
    listed.insert(listed.begin() + static_cast<std::ptrdiff_t>(at), saved_form_of(unloaded));
  }
  return listed;
}

ValueMap project_edits_of(const SceneModel& scene) {
  ValueMap edits;
  for (const SceneSource& source : scene.sources()) {
    if (!source.edits.empty()) edits.set(source.id, Value::list(source.edits));
  }
  for (const UnloadedSource& unloaded : scene.unloaded_sources()) {
    if (!unloaded.source.edits.empty()) edits.set(saved_form_of(unloaded).id, Value::list(unloaded.source.edits));
  }
  return edits;
}

std::vector<SceneSourceToLoad> scene_sources_of(const QIROProject& project) {
  std::vector<SceneSourceToLoad> sources;
  sources.reserve(project.sources.size());
  for (const ProjectSource& source : project.sources) {
    SceneSourceToLoad entry;
    entry.filepath = resolve_source_path(project.filepath, source.filepath).string();
    entry.name = source.name;
    // A position that does not read as a scene position loads at the origin.
    entry.position = scene_position_of(source.position.to_value()).value_or(ScenePosition{0.0, 0.0, 0.0});
    entry.volume = source.volume;
    entry.muted = source.muted;
    if (const Value* edits = project.edits.get(source.id); edits != nullptr && edits->is_list())
      entry.edits = edits->as_list();
    // Kept so that saved_form_of can write the source back unchanged if it never loads.
    entry.saved = project_source_to_value(source);
    sources.push_back(std::move(entry));
  }
  return sources;
}

}  // namespace qiro
