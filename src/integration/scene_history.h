#pragma once
// The scene's undo and redo stacks: one step per user action, each able to
// put back exactly what its action changed and to do it again.
//
// A step is pushed after its action has been applied; undo() and redo() run
// the step and move it to the other stack. A push empties the redo stack, and
// past kLimit steps the oldest goes.
//
// Threads: the GUI thread (or whichever one thread drives the scene model).

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qiro {

// One undoable step.
class SceneCommand {
 public:
  virtual ~SceneCommand() = default;
  // The Edit menu's text after "Undo " and "Redo " ("Move Source").
  virtual std::string description() const = 0;
  virtual void undo() = 0;
  virtual void redo() = 0;
  // Takes a step that continues this one (the next move of one drag) into
  // this one; true when it did, and `next` is then dropped.
  virtual bool absorb(const SceneCommand& next) {
    (void)next;
    return false;
  }
};

class SceneHistory {
 public:
  static constexpr std::size_t kLimit = 50;

  // Records an applied step; `merge` lets it join the step on top (absorb()).
  void push(std::unique_ptr<SceneCommand> step, bool merge = false);
  bool can_undo() const { return !undo_.empty(); }
  bool can_redo() const { return !redo_.empty(); }
  std::optional<std::string> undo_description() const;
  std::optional<std::string> redo_description() const;
  // False when there was nothing to undo (redo).
  bool undo();
  bool redo();
  // Empties both stacks.
  void clear();
  std::size_t undo_size() const { return undo_.size(); }
  std::size_t redo_size() const { return redo_.size(); }

 private:
  std::deque<std::unique_ptr<SceneCommand>> undo_;
  std::vector<std::unique_ptr<SceneCommand>> redo_;
};

}  // namespace qiro
