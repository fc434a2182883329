#include "integration/scene_history.h"

namespace qiro {

void SceneHistory::push(std::unique_ptr<SceneCommand> step, bool merge) {
  redo_.clear();
  if (merge && !undo_.empty() && undo_.back()->absorb(*step)) return;
  undo_.push_back(std::move(step));
  if (undo_.size() > kLimit) undo_.pop_front();
}

std::optional<std::string> SceneHistory::undo_description() const {
  if (undo_.empty()) return std::nullopt;
  return undo_.back()->description();
}

std::optional<std::string> SceneHistory::redo_description() const {
  if (redo_.empty()) return std::nullopt;
  return redo_.back()->description();
}

bool SceneHistory::undo() {
  if (undo_.empty()) return false;
  std::unique_ptr<SceneCommand> step = std::move(undo_.back());
  undo_.pop_back();
  step->undo();
  redo_.push_back(std::move(step));
  return true;
}

bool SceneHistory::redo() {
  if (redo_.empty()) return false;
  std::unique_ptr<SceneCommand> step = std::move(redo_.back());
  redo_.pop_back();
  step->redo();
  undo_.push_back(std::move(step));
  if (undo_.size() > kLimit) undo_.pop_front();
  return true;
}

void SceneHistory::clear() {
  undo_.clear();
  redo_.clear();
}

}  // namespace qiro
