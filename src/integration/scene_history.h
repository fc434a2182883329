#pragma once
// The scene's undo and redo stacks: one step per user action, each able to
// put back exactly what its action changed and to do it again.
//
// A step is pushed after its action has been applied; undo() and redo() run
// the step and move it to the other stack. A push empties the redo stack, and
// past kLimit steps the oldest goes.
//
// Memory. The stacks are the only holders of old audio (removed sources,
// audio from before an edit), and they hold it within a byte budget: the
// audio only the stacks keep alive (a buffer the scene still holds costs
// nothing) is counted once per sample storage. Past the budget the undo
// stack is cut from the bottom, up to and including the oldest step that
// holds audio: a step taken from the middle would leave older steps undoing
// onto a state they do not describe. When the undo stack holds no audio any
// more, the redo stack is cut from its far end the same way.
//
// Threads: the GUI thread (or whichever one thread drives the scene model).

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/base/audio_buffer.h"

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
  // True when undoing would change nothing (a drag that ended where it began).
  virtual bool changes_nothing() const { return false; }
  // Appends the audio this step holds.
  virtual void held_audio(std::vector<AudioBufferPtr>& out) const { (void)out; }
};

class SceneHistory {
 public:
  static constexpr std::size_t kLimit = 50;
  // The sample storages the scene itself holds now.
  using LiveAudio = std::function<std::unordered_set<const SampleStorage*>()>;

  explicit SceneHistory(LiveAudio live = {}, std::size_t budget_bytes = SIZE_MAX);

  // Records an applied step; `merge` lets it join the step on top (absorb()).
  // Returns how many steps the budget cut (the pushed one may be among them);
  // the oldest step beyond kLimit goes without being counted.
  std::size_t push(std::unique_ptr<SceneCommand> step, bool merge = false);
  bool can_undo() const { return !undo_.empty(); }
  bool can_redo() const { return !redo_.empty(); }
  std::optional<std::string> undo_description() const;
  std::optional<std::string> redo_description() const;
  // False when there was nothing to undo (redo).
  bool undo();
  bool redo();
  // Drops the step on top when it changes nothing; true when it did.
  bool drop_top_if_unchanged();
  // Empties both stacks, freeing the audio they held.
  void clear();
  std::size_t undo_size() const { return undo_.size(); }
  std::size_t redo_size() const { return redo_.size(); }
  // Whether the step on top was recorded by the last push (not cut).
  bool top_is(const SceneCommand* step) const { return !undo_.empty() && undo_.back().get() == step; }

  std::size_t budget() const { return budget_; }
  // Applies at once: steps beyond the new budget are cut.
  std::size_t set_budget(std::size_t bytes);
  // Bytes of audio that only the stacks keep alive.
  std::size_t retained_bytes() const;

 private:
  // Cuts steps until the retained audio fits the budget; how many went.
  std::size_t trim();

  LiveAudio live_;
  std::size_t budget_;
  std::deque<std::unique_ptr<SceneCommand>> undo_;
  std::vector<std::unique_ptr<SceneCommand>> redo_;
};

}  // namespace qiro
