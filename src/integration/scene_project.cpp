#include "integration/scene_project.h"

#include <filesystem>

namespace qiro {

std::vector<ProjectSource> project_sources_of(const SceneModel& scene, const QIROProject& project) {
  std::vector<ProjectSource> listed;
  listed.reserve(scene.sources().size());
  for (const SceneSource& source : scene.sources()) {
    ProjectSource entry;
    entry.id = source.id;
    entry.name = source.name;
    entry.filepath = source.filepath;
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
  return listed;
}

std::vector<SceneSourceToLoad> scene_sources_of(const QIROProject& project) {
  std::vector<SceneSourceToLoad> sources;
  sources.reserve(project.sources.size());
  for (const ProjectSource& source : project.sources) {
    SceneSourceToLoad entry;
    entry.filepath = resolve_source_path(project.filepath, source.filepath).string();
    entry.name = source.name;
    entry.position = scene_position_of(source.position.to_value()).value_or(ScenePosition{0.0, 0.0, 0.0});
    entry.volume = source.volume;
    entry.muted = source.muted;
    sources.push_back(std::move(entry));
  }
  return sources;
}

}  // namespace qiro
