#pragma once
// The scene in the project file's terms, and back: what Save and the
// autosave write for the scene model's sources, and what a project load (the
// application's and `qiro export`'s) asks the model to read.

#include <vector>

#include "core/project.h"
#include "integration/scene_model.h"

namespace qiro {

// The scene's sources in its order, as the project lists them: id, name,
// file (a path the project holds relative to its folder keeps that form),
// position as reals, volume and mute. The loaded project's sources that are
// not in the scene (unloaded_sources) are written back as the project had
// them, at their place in the list.
std::vector<ProjectSource> project_sources_of(const SceneModel& scene, const QIROProject& project);

// The edits of every source that has any, keyed by the id written for it
// (the unloaded sources' under their saved ids, with their lists unchanged).
ValueMap project_edits_of(const SceneModel& scene);

// The project's sources as a scene load takes them: each file resolved from
// the project's folder, each position as reals, each source's edits, and the
// source as the file had it.
std::vector<SceneSourceToLoad> scene_sources_of(const QIROProject& project);

}  // namespace qiro
