/*
 * Checks that StateManager records each undoable emission under a description, undoes it by
 * emitting an inverse event tagged with component "UndoRedo", and redoes it by re-emitting the
 * original event and data. Further cases cover the undo stack's cap of 50, a new action clearing
 * the redo stack, the debug messages and false results on empty stacks, and emissions made by
 * subscribers during an undo, which are not recorded. Spy subscribes one recording callback to
 * every event kind so each emission's type, data, source and component can be compared.
 */
#include <gtest/gtest.h>

#include "core/base/logging.h"
#include "core/state_manager.h"

namespace qiro {
namespace {

using log::Level;
using log::ScopedLogCapture;

// Collects every emission that reaches subscribers.
struct Spy {
  // Emissions in delivery order; the loops clear it between steps so each check sees only what one
  // call produced.
  std::vector<StateChange> seen;
  void attach(StateManager& manager) {
    // Casts every index below kStateEventCount to a StateEvent, so one callback owned by this spy
    // hears every event kind.
    for (std::size_t i = 0; i < kStateEventCount; ++i) {
      manager.subscribe(static_cast<StateEvent>(i),
                        StateCallback(this, "record", [this](const StateChange& c) { seen.push_back(c); }));
    }
  }
};

// One row of the inverse table: what is emitted and recorded, what undo should emit in reply, and
// the description both stacks should report.
struct InverseCase {
  StateEvent recorded;
  ValueMap data;
  std::optional<StateEvent> expected_event;  // none: undo emits nothing
  ValueMap expected_data;
  std::string description;
};

TEST(UndoRedo, InverseOfEveryUndoableEvent) {
  auto buffer_a = AudioBuffer::make_1d({0.1, 0.2});
  auto buffer_b = AudioBuffer::make_1d({0.3});
  const Value pos_new = Value::position(1, 2, 3), pos_old = Value::position(0, 2, 0);
  // Position moves and renames swap their old and new fields, an add undoes as a removal marked
  // undoing_add, a removal carrying source_data re-adds it marked undoing_remove, and mute and
  // unmute flip with no data. Rows without old_position or source_data still record an action that
  // undo pops, but nothing is emitted.
  const std::vector<InverseCase> cases = {
      {StateEvent::SOURCE_POSITION_CHANGED,
       {{"position", pos_new}, {"old_position", pos_old}},
       StateEvent::SOURCE_POSITION_CHANGED,
       {{"position", pos_old}, {"old_position", pos_new}},
       "Move Source"},
      {StateEvent::SOURCE_POSITION_CHANGED, {{"position", pos_new}}, std::nullopt, {}, "Move Source"},
      {StateEvent::SOURCE_ADDED,
       {{"name", "drums"}},
       StateEvent::SOURCE_REMOVED,
       {{"undoing_add", true}},
       "Add Source"},
      {StateEvent::SOURCE_REMOVED,
       {{"source_data", Value::map({{"name", "x"}})}},
       StateEvent::SOURCE_ADDED,
       {{"source_data", Value::map({{"name", "x"}})}, {"undoing_remove", true}},
       "Remove Source"},
      {StateEvent::SOURCE_REMOVED, {}, std::nullopt, {}, "Remove Source"},
      {StateEvent::SOURCE_RENAMED,
       {{"old_name", "a"}, {"new_name", "b"}},
       StateEvent::SOURCE_RENAMED,
       {{"new_name", "a"}, {"old_name", "b"}},
       "Rename Source"},
      {StateEvent::SOURCE_MUTED, {{"muted", true}}, StateEvent::SOURCE_UNMUTED, {}, "Mute Source"},
      {StateEvent::SOURCE_UNMUTED, {{"muted", false}}, StateEvent::SOURCE_MUTED, {}, "Unmute Source"},
      {StateEvent::AUDIO_DATA_EDITED,
       {{"old_data", buffer_a}, {"new_data", buffer_b}},
       StateEvent::AUDIO_DATA_EDITED,
       {{"old_data", buffer_b}, {"new_data", buffer_a}},
       "Edit Audio"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    // A fresh manager per row keeps one row's stacks and subscriptions from reaching the next.
    StateManager manager;
    Spy spy;
    spy.attach(manager);
    manager.emit(c.recorded, "src", c.data, "Emitter");
    EXPECT_EQ(manager.get_undo_description(), c.description);
    // Cleared so the size check after undo counts only the inverse emission, not the recorded one.
    spy.seen.clear();

    EXPECT_TRUE(manager.undo());
    if (c.expected_event) {
      ASSERT_EQ(spy.seen.size(), 1u);
      EXPECT_EQ(spy.seen[0].event_type, *c.expected_event);
      EXPECT_EQ(spy.seen[0].data, c.expected_data);
      EXPECT_EQ(spy.seen[0].source_id, "src");
      EXPECT_EQ(spy.seen[0].component, "UndoRedo");
    } else {
      EXPECT_TRUE(spy.seen.empty());
    }
    // The undone action now sits on the redo stack under the same description.
    EXPECT_EQ(manager.get_redo_description(), c.description);
    EXPECT_FALSE(manager.can_undo());  // the inverse was not recorded

    spy.seen.clear();
    EXPECT_TRUE(manager.redo());
    // Redo re-emits the recorded event with its original data even when undo emitted nothing, and
    // moves the action back onto the undo stack.
    ASSERT_EQ(spy.seen.size(), 1u);
    EXPECT_EQ(spy.seen[0].event_type, c.recorded);
    EXPECT_EQ(spy.seen[0].data, c.data);
    EXPECT_EQ(spy.seen[0].component, "UndoRedo");
    EXPECT_EQ(manager.undo_stack_size(), 1u);
    EXPECT_FALSE(manager.can_redo());
  }
}

TEST(UndoRedo, StacksAreBoundedAndRedoIsClearedByNewActions) {
  StateManager manager;
  // 51 recorded moves leave 50 entries, so the undo stack holds at most 50.
  for (int i = 0; i < 51; ++i) manager.emit(StateEvent::SOURCE_POSITION_CHANGED, std::to_string(i));
  manager.emit(StateEvent::VIEW_CHANGED);  // not undoable
  EXPECT_EQ(manager.undo_stack_size(), 50u);
  EXPECT_TRUE(manager.undo());
  EXPECT_TRUE(manager.can_redo());
  // Recording a new action after an undo discards the whole redo stack.
  manager.emit(StateEvent::SOURCE_MUTED, "x");
  EXPECT_FALSE(manager.can_redo());
  EXPECT_EQ(manager.get_undo_description(), "Mute Source");
}

TEST(UndoRedo, EmptyStacksLogAndReturnFalse) {
  // Debug must be enabled before the calls for their messages to be captured; Info is restored
  // afterwards because the level belongs to the named logger, not to this manager.
  log::set_level("core.state_manager", Level::Debug);
  StateManager manager;
  ScopedLogCapture capture;
  EXPECT_FALSE(manager.undo());
  EXPECT_FALSE(manager.redo());
  log::set_level("core.state_manager", Level::Info);
  EXPECT_TRUE(capture.contains(Level::Debug, "Undo: Nothing to undo"));
  EXPECT_TRUE(capture.contains(Level::Debug, "Redo: Nothing to redo"));
  // With nothing recorded there is no description at all, not an empty string.
  EXPECT_EQ(manager.get_undo_description(), std::nullopt);
}

TEST(UndoRedo, SubscriberEmissionsDuringUndoAreNotRecorded) {
  StateManager manager;
  manager.subscribe(
      StateEvent::SOURCE_REMOVED,
      StateCallback::unowned(
          "react",
          [&](const StateChange&) {
            manager.emit(StateEvent::SOURCE_POSITION_CHANGED, "other", {{"position", Value::position(1, 1, 1)}});
          },
          "Reactor"));
  manager.emit(StateEvent::SOURCE_ADDED, "a");
  manager.emit(StateEvent::SOURCE_ADDED, "b");
  manager.undo();  // emits SOURCE_REMOVED, whose subscriber emits a move
  // Only the add of "a" is left to undo and the redo stack holds one entry: the subscriber's move
  // was neither recorded nor allowed to clear the redo stack.
  EXPECT_EQ(manager.undo_stack_size(), 1u);
  EXPECT_EQ(manager.redo_stack_size(), 1u);
  ScopedLogCapture capture;
  // The second undo again triggers the subscriber's move, yet redo grows to 2, so the nested
  // emission is not recorded this time either.
  manager.undo();
  EXPECT_TRUE(capture.contains(Level::Info, "Undoing: Add Source"));
  EXPECT_EQ(manager.redo_stack_size(), 2u);
}

}  // namespace
}  // namespace qiro
