/*
 * Keeps the scene's undo and redo stacks of SceneCommand steps, together with a byte budget for
 * the audio that those steps hold. Pushing a step clears the redo stack and may merge the step
 * into the top one, while undo and redo move the top step between the stacks. After each such
 * change, trim measures the audio that only history holds, leaving out storage that the live
 * callback reports as still in the scene. It then drops the oldest steps that hold audio until the
 * total fits the budget, and returns how many steps it removed.
 */
#include "integration/scene_history.h"

#include <algorithm>
#include <iterator>

namespace qiro {

namespace {

// A step counts as holding audio only when at least one buffer it reports is non-null.
bool holds_audio(const SceneCommand& step) {
  std::vector<AudioBufferPtr> audio;
  step.held_audio(audio);
  return std::any_of(audio.begin(), audio.end(), [](const AudioBufferPtr& a) { return a != nullptr; });
}

std::size_t bytes_of(const SampleStorage& storage) {
  // Float64 counts 8 bytes per sample and any other type counts 4, so one million float samples
  // count 4,000,000 bytes.
  return storage.size() * (storage.type() == SampleType::Float64 ? sizeof(double) : sizeof(float));
}

}  // namespace

SceneHistory::SceneHistory(LiveAudio live, std::size_t budget_bytes) : live_(std::move(live)), budget_(budget_bytes) {}

std::size_t SceneHistory::push(std::unique_ptr<SceneCommand> step, bool merge) {
  redo_.clear();
  // When the top step absorbs the new one, the new step is discarded and the stack does not grow;
  // the redo stack has been cleared either way.
  if (merge && !undo_.empty() && undo_.back()->absorb(*step)) return trim();
  undo_.push_back(std::move(step));
  // Only the undo stack is capped, and its oldest step is dropped first.
  if (undo_.size() > kLimit) undo_.pop_front();
  return trim();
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
  // Undoing can change which storage is live, so the held bytes are measured again.
  trim();
  return true;
}

bool SceneHistory::redo() {
  if (redo_.empty()) return false;
  std::unique_ptr<SceneCommand> step = std::move(redo_.back());
  redo_.pop_back();
  step->redo();
  undo_.push_back(std::move(step));
  if (undo_.size() > kLimit) undo_.pop_front();
  trim();
  return true;
}

// Drops only the top undo step, and only when that step reports no change; the redo stack is left
// as it is.
bool SceneHistory::drop_top_if_unchanged() {
  if (undo_.empty() || !undo_.back()->changes_nothing()) return false;
  undo_.pop_back();
  return true;
}

void SceneHistory::clear() {
  undo_.clear();
  redo_.clear();
}

std::size_t SceneHistory::set_budget(std::size_t bytes) {
  budget_ = bytes;
  return trim();
}

std::size_t SceneHistory::retained_bytes() const {
  std::vector<AudioBufferPtr> audio;
  for (const auto& step : undo_) step->held_audio(audio);
  for (const auto& step : redo_) step->held_audio(audio);
  if (audio.empty()) return 0;
  // Storage still in the scene is left out, because dropping history would not free it; a storage
  // shared by several buffers or steps is counted once.
  const std::unordered_set<const SampleStorage*> live = live_ ? live_() : std::unordered_set<const SampleStorage*>{};
  std::unordered_set<const SampleStorage*> counted;
  std::size_t bytes = 0;
  for (const AudioBufferPtr& buffer : audio) {
    if (!buffer) continue;
    const std::shared_ptr<const SampleStorage> storage = buffer->storage();
    if (!storage || live.contains(storage.get()) || !counted.insert(storage.get()).second) continue;
    bytes += bytes_of(*storage);
  }
  return bytes;
}

std::size_t SceneHistory::trim() {
  std::size_t cut = 0;
  while (retained_bytes() > budget_) {
    // Drops the oldest undo step that holds audio, together with every older step, none of which
    // holds any, and then measures again; the redo stack is cut only once no undo step holds
    // audio.
    const auto oldest = std::find_if(undo_.begin(), undo_.end(), [](const auto& s) { return holds_audio(*s); });
    if (oldest != undo_.end()) {
      cut += static_cast<std::size_t>(std::distance(undo_.begin(), oldest)) + 1;
      undo_.erase(undo_.begin(), std::next(oldest));
      continue;
    }
    // The redo stack's front is the step redone last.
    const auto farthest = std::find_if(redo_.begin(), redo_.end(), [](const auto& s) { return holds_audio(*s); });
    // Stops when no step holds audio, since nothing more could be freed.
    if (farthest == redo_.end()) break;
    cut += static_cast<std::size_t>(std::distance(redo_.begin(), farthest)) + 1;
    redo_.erase(redo_.begin(), std::next(farthest));
  }
  return cut;
}

}  // namespace qiro
