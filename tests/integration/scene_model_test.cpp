/*
 * Integration tests for SceneModel, which drives a SamplerBridge store and a
 * TransparentAudioEngine registry. Every user action must change the model, store, registry and
 * saved project together. It must announce exactly one event tagged "SceneModel", except that a
 * drag announces each move, and add one undo step. Undo and redo must bring back identical
 * snapshots, down to the buffer addresses. Other tests cover solo against explicit mute, drag
 * gestures, the undo memory budget and its notices, selection, loading with hooks, and how edits
 * and unloadable sources survive Save and Open. The fixture builds store and registry before the
 * scene that refers to them, and the event log last.
 */
#include "integration/scene_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/audio_engine.h"
#include "core/base/json.h"
#include "core/project.h"
#include "integration/audio_edits.h"
#include "integration/audio_fixtures.h"
#include "integration/sampler_bridge.h"
#include "integration/scene_project.h"
#include "support/fake_audio_output.h"
#include "support/temp_dir.h"

namespace qiro {
namespace {

// Every event the scene announces, as "kind id component".
class EventLog {
 public:
  // Subscribes to ten event kinds and records each one as "kind source component", with "-" for a
  // missing id or component.
  EventLog() {
    for (StateEvent event : {StateEvent::SOURCE_ADDED, StateEvent::SOURCE_REMOVED, StateEvent::SOURCE_RENAMED,
                             StateEvent::SOURCE_POSITION_CHANGED, StateEvent::SOURCE_MUTED, StateEvent::SOURCE_UNMUTED,
                             StateEvent::SOURCE_MODIFIED, StateEvent::AUDIO_DATA_EDITED, StateEvent::SELECTION_CHANGED,
                             StateEvent::PROJECT_LOADED}) {
      state_manager().subscribe(
          event, StateCallback::unowned(
                     "record",
                     [this](const StateChange& c) {
                       lines.push_back(fmt::format("{} {} {}", event_value(c.event_type), c.source_id.value_or("-"),
                                                   c.component.value_or("-")));
                     },
                     "EventLog"));
    }
  }
  // Returns what was recorded and leaves the log empty, so each check sees only the events since
  // the previous take.
  std::vector<std::string> take() { return std::exchange(lines, {}); }
  std::vector<std::string> lines;
};

class SceneModelTest : public ::testing::Test {
 protected:
  SceneModelTest() {
    // Three mono files, 0.5 s each at 8 kHz (the same argument order as the 10 s stereo file
    // further down).
    for (const char* name : {"kick", "pad", "tone"})
      testing::write_sine_file(dir_ / (std::string(name) + ".wav"), 0.5, 1, 8000);
  }

  std::string file(const std::string& name) const { return (dir_ / (name + ".wav")).string(); }
  std::string add(const std::string& name, ScenePosition position = {1.0, 0.0, 2.0}) {
    // value() throws if the scene refuses the file, so a setup failure stops the test instead of
    // going on with no id.
    return scene_.add_source(file(name), name, position).value();
  }

  // Everything the scene reaches, in words: the model's sources in order,
  // the store's and the registry's records by id, and the project's source
  // list as Save writes it. Two equal texts are two equal scenes.
  std::string snapshot() const {
    // Buffer addresses are printed, so equal snapshots mean the same buffer objects, not equal
    // copies.
    std::string text = "model:";
    for (const SceneSource& s : scene_.sources()) {
      text += fmt::format(" [{} {} {} {} vol={} muted={} soloed={}]", s.id, s.name, s.filepath,
                          position_value(s.position).repr(), s.volume, s.muted, s.soloed);
    }
    std::vector<std::string> stored = store_.get_sources();
    // Sorted because store and registry order need not follow the model's order; the comparison
    // then depends only on contents.
    std::sort(stored.begin(), stored.end());
    text += "\nstore:";
    for (const std::string& id : stored) {
      const ValueMap record = *store_.get_sample_info(id);
      text += fmt::format(" [{} {} {} frames={}]", id, record.get("name")->str(),
                          static_cast<const void*>(record.get("audio_data")->as_audio().get()),
                          record.get("frames")->as_int());
    }
    std::vector<std::string> registered = registry_.sources().keys();
    std::sort(registered.begin(), registered.end());
    text += "\nregistry:";
    for (const std::string& id : registered) {
      const AudioSource& s = *registry_.get_source(id);
      // volume is read with load(), as the registry keeps it atomic.
      text += fmt::format(" [{} ({}, {}, {}) vol={} muted={} {} frames={}]", id, s.position[0], s.position[1],
                          s.position[2], s.volume.load(), s.is_muted, static_cast<const void*>(s.audio_data.get()),
                          s.frames);
    }
    return text + "\nproject: " + saved_sources();
  }

  // The source list Save writes.
  std::string saved_sources() const {
    QIROProject project;
    // A fresh project each time, so the text depends only on the scene.
    project.sources = project_sources_of(scene_, project);
    const Value document = project.to_dict();
    return json_dumps(*document.get("sources"), JsonLayout::Indented);
  }

  testing::FreshState fresh_;
  testing::TempDir dir_;
  testing::FakeAudioOutput output_;
  TransparentAudioEngine registry_{output_};
  SamplerBridge store_;
  SceneModel scene_{store_, registry_};
  EventLog events_;
};

// One user action: what it does, the one event it announces, the Edit
// menu's text for it, and what must be true after it.
struct ActionCase {
  // Name used for the generated test.
  const char* name;
  // Returns whether the action was accepted; may append new ids, as Add does.
  std::function<bool(SceneModel&, std::vector<std::string>& ids)> act;
  std::string event;  // "kind index" (index into ids, or "-" for no id)
  std::string description;
  // Runs after the action, before undo.
  std::function<void(const SceneModel&, const SamplerBridge&, const TransparentAudioEngine&,
                     const std::vector<std::string>& ids)>
      check;
  std::size_t announcements = 1;  // a drag shows every move
};

class SceneActions : public SceneModelTest, public ::testing::WithParamInterface<ActionCase> {};

// Runs one action, checks its one event, its one step and its Edit menu text, then undoes and
// redoes it through full snapshots.
TEST_P(SceneActions, OneEventOneStepAndUndoRestoresStoreRegistryModelAndProject) {
  const ActionCase& c = GetParam();
  std::vector<std::string> ids{add("kick", {1.0, 0.0, 2.0}), add("pad", {-2.0, 1.0, 0.5}),
                               add("tone", {0.0, 0.0, -3.0})};
  // The pad is muted first, so every case starts from a scene with one step more than the adds and
  // with one muted neighbour.
  ASSERT_TRUE(scene_.set_muted(ids[1], true));
  const std::size_t steps = scene_.history().undo_size();
  const std::string before = snapshot();
  // Drops the setup's events so only the action's own are counted.
  events_.take();

  ASSERT_TRUE(c.act(scene_, ids));
  const std::string after = snapshot();
  EXPECT_NE(after, before);
  c.check(scene_, store_, registry_, ids);
  const std::vector<std::string> announced = events_.take();
  ASSERT_EQ(announced.size(), c.announcements) << fmt::format("{}", fmt::join(announced, " | "));
  const auto space = c.event.find(' ');
  const std::string index = c.event.substr(space + 1);
  // The index picks the id from ids: "source_added 3" names the id that Add appended as ids[3],
  // and "-" means no id.
  const std::string id = index == "-" ? "-" : ids[std::stoul(index)];
  EXPECT_EQ(announced[0], c.event.substr(0, space) + " " + id + " SceneModel");
  // A full history stays at SceneHistory::kLimit instead of growing.
  EXPECT_EQ(scene_.history().undo_size(), std::min(steps + 1, SceneHistory::kLimit));
  EXPECT_EQ(scene_.undo_description(), c.description);

  ASSERT_TRUE(scene_.undo());
  EXPECT_EQ(snapshot(), before);
  const std::vector<std::string> undone = events_.take();
  ASSERT_EQ(undone.size(), 1u);
  // Undo and redo each announce one event, tagged "UndoRedo" instead of "SceneModel".
  EXPECT_NE(undone[0].find(" UndoRedo"), std::string::npos) << undone[0];
  EXPECT_EQ(scene_.redo_description(), c.description);

  ASSERT_TRUE(scene_.redo());
  EXPECT_EQ(snapshot(), after);
  EXPECT_EQ(events_.take().size(), 1u);
}

std::string name_of(const ::testing::TestParamInfo<ActionCase>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(
    EveryAction, SceneActions,
    ::testing::Values(
        ActionCase{
            "Add",
            [](SceneModel& s, std::vector<std::string>& ids) {
              // Adds a second source from the kick's file under a new name, and appends its id so
              // the event index 3 resolves.
              const auto id = s.add_source(ids.empty() ? "" : s.find(ids[0])->filepath, "Kick 2", {0.0, 2.0, 0.0});
              if (id) ids.push_back(*id);
              return id.has_value();
            },
            "source_added 3", "Add Source",
            [](const SceneModel& s, const SamplerBridge& store, const TransparentAudioEngine& registry,
               const std::vector<std::string>& ids) {
              EXPECT_EQ(s.sources().back().name, "Kick 2");
              EXPECT_TRUE(store.has_sample(ids[3]));
              ASSERT_NE(registry.get_source(ids[3]), nullptr);
              // Store and registry must hold the same buffer pointer, not two copies.
              EXPECT_EQ(registry.get_source(ids[3])->audio_data, store.get_source_audio(ids[3]));
            }},
        ActionCase{"Remove", [](SceneModel& s, std::vector<std::string>& ids) { return s.remove_source(ids[1]); },
                   "source_removed 1", "Remove Source",
                   [](const SceneModel& s, const SamplerBridge& store, const TransparentAudioEngine& registry,
                      const std::vector<std::string>& ids) {
                     EXPECT_EQ(s.find(ids[1]), nullptr);
                     EXPECT_FALSE(store.has_sample(ids[1]));
                     EXPECT_EQ(registry.get_source(ids[1]), nullptr);
                   }},
        ActionCase{"ClearAllOfThree", [](SceneModel& s, std::vector<std::string>&) { return s.clear_sources(); },
                   "source_removed -", "Clear All Sources",
                   [](const SceneModel& s, const SamplerBridge& store, const TransparentAudioEngine& registry,
                      const std::vector<std::string>&) {
                     EXPECT_TRUE(s.sources().empty());
                     // The store is emptied too, not only the model.
                     EXPECT_TRUE(store.loaded_samples().empty());
                     EXPECT_TRUE(registry.sources().empty());
                   }},
        ActionCase{"Rename",
                   [](SceneModel& s, std::vector<std::string>& ids) { return s.rename_source(ids[0], "Snare"); },
                   "source_renamed 0", "Rename Source",
                   [](const SceneModel& s, const SamplerBridge& store, const TransparentAudioEngine&,
                      const std::vector<std::string>& ids) {
                     EXPECT_EQ(s.find(ids[0])->name, "Snare");
                     EXPECT_EQ(store.get_sample_info(ids[0])->get("name")->as_text(), "Snare");
                   }},
        ActionCase{"TypedMove",
                   [](SceneModel& s, std::vector<std::string>& ids) {
                     return s.move_source(ids[2], {4.0, -1.0, 0.25});
                   },
                   "source_position_changed 2", "Move Source",
                   [](const SceneModel& s, const SamplerBridge&, const TransparentAudioEngine& registry,
                      const std::vector<std::string>& ids) {
                     EXPECT_EQ(s.find(ids[2])->position, (ScenePosition{4.0, -1.0, 0.25}));
                     EXPECT_EQ(registry.get_source(ids[2])->position, (std::array<double, 3>{4.0, -1.0, 0.25}));
                   }},
        ActionCase{"ThirtyStepSliderDrag",
                   [](SceneModel& s, std::vector<std::string>& ids) {
                     s.begin_gesture();
                     bool moved = true;
                     // The move is called before && so every move runs, even after one fails.
                     for (int i = 1; i <= 30; ++i) moved = s.move_source(ids[0], {1.0 + 0.1 * i, 0.0, 2.0}) && moved;
                     s.end_gesture();
                     return moved;
                   },
                   "source_position_changed 0", "Move Source",
                   [](const SceneModel& s, const SamplerBridge&, const TransparentAudioEngine& registry,
                      const std::vector<std::string>& ids) {
                     EXPECT_EQ(s.find(ids[0])->position, (ScenePosition{1.0 + 0.1 * 30, 0.0, 2.0}));
                     // Exact equality holds because the same expression 1.0 + 0.1 * 30 is computed
                     // on both sides.
                     EXPECT_EQ(registry.get_source(ids[0])->position[0], 1.0 + 0.1 * 30);
                   },
                   30},
        ActionCase{"Mute", [](SceneModel& s, std::vector<std::string>& ids) { return s.set_muted(ids[0], true); },
                   "source_muted 0", "Mute Source",
                   [](const SceneModel& s, const SamplerBridge&, const TransparentAudioEngine& registry,
                      const std::vector<std::string>& ids) {
                     EXPECT_TRUE(s.find(ids[0])->muted);
                     EXPECT_TRUE(registry.is_source_muted(ids[0]));
                   }},
        // The pad is muted on purpose: soloing the tone silences the kick,
        // and the pad stays muted after the solo is undone.
        ActionCase{"SoloWithAMutedNeighbour",
                   [](SceneModel& s, std::vector<std::string>& ids) { return s.set_soloed(ids[2], true); },
                   "source_modified 2", "Solo Source",
                   [](const SceneModel& s, const SamplerBridge&, const TransparentAudioEngine& registry,
                      const std::vector<std::string>& ids) {
                     // Soloing the tone silences the kick only in the registry; the model's muted
                     // flags stay as they were.
                     EXPECT_TRUE(registry.is_source_muted(ids[0]));
                     EXPECT_TRUE(registry.is_source_muted(ids[1]));
                     EXPECT_FALSE(registry.is_source_muted(ids[2]));
                     EXPECT_FALSE(s.find(ids[0])->muted);
                     EXPECT_TRUE(s.find(ids[1])->muted);
                   }},
        ActionCase{"Volume", [](SceneModel& s, std::vector<std::string>& ids) { return s.set_volume(ids[0], 0.25); },
                   "source_modified 0", "Change Volume",
                   [](const SceneModel& s, const SamplerBridge&, const TransparentAudioEngine& registry,
                      const std::vector<std::string>& ids) {
                     EXPECT_EQ(s.find(ids[0])->volume, 0.25);
                     EXPECT_EQ(registry.get_source(ids[0])->volume.load(), 0.25);
                   }},
        ActionCase{"GainEdit",
                   [](SceneModel& s, std::vector<std::string>& ids) {
                     // Scales the kick to a tenth and swaps the result in as one edit.
                     return s.replace_audio(ids[0], audio_edits::scaled(*s.audio(ids[0]), 0.1));
                   },
                   "audio_data_edited 0", "Edit Audio",
                   [](const SceneModel& s, const SamplerBridge& store, const TransparentAudioEngine& registry,
                      const std::vector<std::string>& ids) {
                     const AudioBufferPtr edited = store.get_source_audio(ids[0]);
                     EXPECT_EQ(s.audio(ids[0]), edited);
                     EXPECT_EQ(registry.get_source(ids[0])->audio_data, edited);
                     // A peak of 0.05 shows the stored buffer is the scaled one.
                     EXPECT_NEAR(audio_edits::peak_level(*edited), 0.05, 1e-3);
                   }}),
    name_of);

// Undoing a removal puts back the same id, the same list position, the same buffer and the same
// volume in the registry.
TEST_F(SceneModelTest, RemoveUndoPutsTheSourceBackAtItsPlaceWithItsIdAndSettings) {
  const std::string kick = add("kick");
  const std::string pad = add("pad", {-2.0, 1.0, 0.5});
  const std::string tone = add("tone");
  scene_.set_volume(pad, 0.5);
  scene_.select(pad);
  const AudioBufferPtr audio = scene_.audio(pad);

  ASSERT_TRUE(scene_.remove_source(pad));
  // Removing the selected source clears the selection.
  EXPECT_EQ(scene_.selection(), std::nullopt);
  ASSERT_TRUE(scene_.undo());
  ASSERT_EQ(scene_.sources().size(), 3u);
  EXPECT_EQ(scene_.sources()[1].id, pad);
  EXPECT_EQ(scene_.sources()[1].volume, 0.5);
  EXPECT_EQ(scene_.audio(pad), audio);  // the very buffer, not a copy
  EXPECT_EQ(registry_.get_source(pad)->volume.load(), 0.5);
  EXPECT_EQ(scene_.sources()[0].id, kick);
  EXPECT_EQ(scene_.sources()[2].id, tone);
}

// Each call below is refused: a missing file, unknown ids, a name, position or mute state equal to
// the current one, a NaN volume, or null audio. A refusal returns false and leaves no change, no
// step and no event.
TEST_F(SceneModelTest, RefusedActionsChangeNothingAndRecordNothing) {
  const std::string kick = add("kick");
  events_.take();
  const std::string before = snapshot();
  const std::size_t steps = scene_.history().undo_size();
  EXPECT_FALSE(scene_.add_source(file("missing"), "ghost", {0.0, 0.0, 0.0}));
  EXPECT_FALSE(scene_.remove_source("unknown"));
  EXPECT_FALSE(scene_.rename_source(kick, "kick"));
  EXPECT_FALSE(scene_.move_source(kick, {1.0, 0.0, 2.0}));
  EXPECT_FALSE(scene_.set_muted(kick, false));
  EXPECT_FALSE(scene_.set_soloed("unknown", true));
  EXPECT_FALSE(scene_.set_volume(kick, std::nan("")));
  EXPECT_FALSE(scene_.replace_audio(kick, nullptr));
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(scene_.history().undo_size(), steps);
  EXPECT_TRUE(events_.take().empty());
}

// An explicit mute stays in force through soloing and unsoloing; solo state only decides which
// unmuted sources the registry silences.
TEST_F(SceneModelTest, SoloAndUnsoloNeverChangeAnExplicitMute) {
  const std::string a = add("kick");
  const std::string b = add("pad");
  const std::string c = add("tone");
  scene_.set_muted(a, true);
  scene_.set_soloed(b, true);
  scene_.set_soloed(c, true);
  EXPECT_EQ(
      (std::vector<bool>{registry_.is_source_muted(a), registry_.is_source_muted(b), registry_.is_source_muted(c)}),
      (std::vector<bool>{true, false, false}));
  scene_.set_soloed(b, false);
  // Unsoloing b while c is still soloed leaves b silenced by c's solo.
  EXPECT_TRUE(registry_.is_source_muted(b));  // c is still soloed
  scene_.set_soloed(c, false);
  EXPECT_EQ(
      (std::vector<bool>{registry_.is_source_muted(a), registry_.is_source_muted(b), registry_.is_source_muted(c)}),
      (std::vector<bool>{true, false, false}));
  EXPECT_TRUE(scene_.find(a)->muted);
  EXPECT_FALSE(scene_.is_audible(a));
  EXPECT_TRUE(scene_.is_audible(b));
}

// Moves between begin_gesture and end_gesture make one step; moves outside a gesture make one step
// each.
TEST_F(SceneModelTest, ADragIsOneStepAndTypedMovesAreOneEach) {
  const std::string kick = add("kick", {0.0, 0.0, 0.0});
  const std::size_t steps = scene_.history().undo_size();
  scene_.begin_gesture();
  for (int i = 1; i <= 30; ++i) scene_.move_source(kick, {0.1 * i, 0.0, 0.0});
  scene_.end_gesture();
  EXPECT_EQ(scene_.history().undo_size(), steps + 1);
  scene_.move_source(kick, {5.0, 0.0, 0.0});
  scene_.move_source(kick, {6.0, 0.0, 0.0});
  EXPECT_EQ(scene_.history().undo_size(), steps + 3);

  ASSERT_TRUE(scene_.undo());
  ASSERT_TRUE(scene_.undo());
  // Two undos remove the two typed moves and land on the drag's end; the third removes the whole
  // drag.
  EXPECT_EQ(scene_.find(kick)->position, (ScenePosition{0.1 * 30, 0.0, 0.0}));
  ASSERT_TRUE(scene_.undo());
  EXPECT_EQ(scene_.find(kick)->position, (ScenePosition{0.0, 0.0, 0.0}));
  EXPECT_EQ(registry_.get_source(kick)->position, (std::array<double, 3>{0.0, 0.0, 0.0}));
}

// There are fifty moves after the add. Exactly fifty undos succeed and the source still exists at
// the origin, so the add's own step is not among those undone.
TEST_F(SceneModelTest, FiftyTypedMovesCanAllBeUndone) {
  const std::string kick = add("kick", {0.0, 0.0, 0.0});
  for (int i = 1; i <= 50; ++i) scene_.move_source(kick, {static_cast<double>(i), 0.0, 0.0});
  int undone = 0;
  while (scene_.undo()) ++undone;
  EXPECT_EQ(undone, 50);
  EXPECT_EQ(scene_.find(kick)->position, (ScenePosition{0.0, 0.0, 0.0}));
}

// A drag that ends where it began records nothing, so the last step stays the add.
TEST_F(SceneModelTest, ADragBackToItsStartLeavesNoStep) {
  const std::string kick = add("kick", {0.0, 0.0, 0.0});
  const std::size_t steps = scene_.history().undo_size();
  scene_.begin_gesture();
  scene_.move_source(kick, {1.0, 0.0, 0.0});
  scene_.move_source(kick, {0.0, 0.0, 0.0});
  scene_.end_gesture();
  EXPECT_EQ(scene_.history().undo_size(), steps);
  EXPECT_EQ(scene_.undo_description(), "Add Source");
}

TEST_F(SceneModelTest, NewEmptiesBothStacksAndFreesTheirAudio) {
  const std::string kick = add("kick");
  const std::string pad = add("pad");
  // weak_ptrs show whether anything still holds these buffers after reset.
  std::weak_ptr<AudioBuffer> removed = scene_.audio(pad);
  std::weak_ptr<AudioBuffer> before_edit = scene_.audio(kick);
  scene_.replace_audio(kick, audio_edits::scaled(*scene_.audio(kick), 0.5));
  scene_.remove_source(pad);
  scene_.undo();
  scene_.undo();  // the edit's old audio is live again, the edited audio waits on the redo stack
  scene_.redo();
  // After the redo the kick's audio from before the edit is held by the undo stack, so retained
  // bytes are above zero.
  EXPECT_GT(scene_.retained_audio_bytes(), 0u);
  EXPECT_TRUE(scene_.can_redo());

  // Reset empties both stacks and removes the sources, so both buffers lose their last holders.
  scene_.reset();
  EXPECT_FALSE(scene_.can_undo());
  EXPECT_FALSE(scene_.can_redo());
  EXPECT_EQ(scene_.retained_audio_bytes(), 0u);
  EXPECT_TRUE(removed.expired());
  EXPECT_TRUE(before_edit.expired());
}

class UndoBudgetTest : public SceneModelTest {
 protected:
  // 10 s of stereo at 48 kHz: 7.68 MB as 64-bit samples.
  std::string add_long_stereo() {
    // 48000 × 10 s × 2 channels = 960000 samples; at 8 bytes each that is 7,680,000 bytes.
    testing::write_sine_file(dir_ / "long.wav", 10.0, 2, 48000);
    return scene_.add_source(file("long"), "long", {0.0, 0.0, 0.0}).value();
  }
  std::vector<std::string> notices;
  void listen() {
    scene_.set_notice_hook([this](const std::string& notice) { notices.push_back(notice); });
  }
};

// With a 40 MB budget, five copies (38.4 MB) fit and six (46.08 MB) do not. After 60 edits only
// five steps remain. Undoing all of them reaches results[54], the audio after the 55th edit, and
// the notice about dropped steps is given only once.
TEST_F(UndoBudgetTest, SixtyGainEditsStayWithinFortyMegabytesAndTheOldestStepsGo) {
  const std::string id = add_long_stereo();
  const std::size_t one_copy = scene_.audio(id)->sample_count() * sizeof(double);
  ASSERT_EQ(one_copy, 7'680'000u);
  listen();
  scene_.set_undo_budget(40'000'000);
  std::vector<AudioBufferPtr> results;
  for (int i = 0; i < 60; ++i) {
    ASSERT_TRUE(scene_.replace_audio(id, audio_edits::scaled(*scene_.audio(id), 0.99)));
    results.push_back(scene_.audio(id));
    EXPECT_LE(scene_.retained_audio_bytes(), 40'000'000u) << "edit " << i;
  }
  // Five old copies fit; the steps before them are gone, the add included.
  EXPECT_EQ(scene_.history().undo_size(), 5u);
  EXPECT_EQ(scene_.retained_audio_bytes(), 5 * one_copy);
  while (scene_.undo()) {
  }
  EXPECT_EQ(scene_.audio(id), results[54]);
  EXPECT_LE(scene_.retained_audio_bytes(), 40'000'000u);
  EXPECT_EQ(notices, std::vector<std::string>{SceneModel::kOlderStepsDropped});  // said once
}

// One copy (7.68 MB) is over the 1 MB budget: the edit still applies, the history is emptied and
// nothing is retained.
TEST_F(UndoBudgetTest, AnEditOverTheBudgetAppliesAndSaysItCannotBeUndone) {
  const std::string id = add_long_stereo();
  const std::string kick = add("kick");
  scene_.move_source(kick, {5.0, 0.0, 0.0});
  listen();
  scene_.set_undo_budget(1'000'000);
  const AudioBufferPtr edited = audio_edits::scaled(*scene_.audio(id), 0.5);
  ASSERT_TRUE(scene_.replace_audio(id, edited));
  EXPECT_EQ(scene_.audio(id), edited);
  // The edit gets its own notice, not the dropped-steps one.
  EXPECT_EQ(notices, std::vector<std::string>{SceneModel::kEditNotUndoable});
  // Older steps would undo onto a state they do not describe: they go too.
  EXPECT_FALSE(scene_.can_undo());
  EXPECT_EQ(scene_.retained_audio_bytes(), 0u);
}

// Selecting the selected source again announces nothing; selecting an unknown id clears the
// selection and announces it with no id.
TEST_F(SceneModelTest, SelectionIsAnnouncedOnceAndFollowsRemoval) {
  const std::string kick = add("kick");
  events_.take();
  scene_.select(kick);
  scene_.select(kick);
  scene_.select(std::string("unknown"));
  EXPECT_EQ(events_.take(),
            (std::vector<std::string>{"selection_changed " + kick + " SceneModel", "selection_changed - SceneModel"}));
  EXPECT_EQ(scene_.selection(), std::nullopt);
}

class SceneLoadTest : public SceneModelTest {
 protected:
  std::vector<SceneSourceToLoad> request() const {
    // Each entry gives the path, name, position, volume and muted flag; the pad loads muted at
    // half volume.
    return {{file("pad"), "Pad", {1.0, 2.0, 3.0}, 0.5, true}, {file("tone"), "Tone", {0.0, 0.0, -1.0}, 1.0, false}};
  }
};

// A complete load removes the old source from store and registry, applies volume, mute and
// position, clears the selection and history, and announces one project_loaded event.
TEST_F(SceneLoadTest, ACompleteLoadReplacesTheSceneInOneEventAndEmptiesTheHistory) {
  const std::string old = add("kick");
  scene_.select(old);
  events_.take();
  const SceneLoadResult result = scene_.load(request());
  ASSERT_TRUE(result.complete);
  ASSERT_EQ(scene_.sources().size(), 2u);
  EXPECT_EQ(scene_.sources()[0].name, "Pad");
  EXPECT_EQ(scene_.sources()[0].volume, 0.5);
  EXPECT_TRUE(scene_.sources()[0].muted);
  EXPECT_TRUE(registry_.is_source_muted(*result.ids[0]));
  EXPECT_EQ(registry_.get_source(*result.ids[0])->position, (std::array<double, 3>{1.0, 2.0, 3.0}));
  EXPECT_FALSE(store_.has_sample(old));
  EXPECT_EQ(registry_.get_source(old), nullptr);
  EXPECT_EQ(scene_.selection(), std::nullopt);
  EXPECT_FALSE(scene_.can_undo());
  EXPECT_EQ(events_.take(), (std::vector<std::string>{"project_loaded - SceneModel"}));
}

TEST_F(SceneLoadTest, ACancelledLoadLeavesTheSceneSelectionAndHistoryAsTheyWere) {
  const std::string old = add("kick");
  scene_.select(old);
  events_.take();
  const std::string before = snapshot();
  SceneLoadHooks hooks;
  // Allows only after the first source; returning false after the second cancels the load.
  hooks.added = [](std::size_t i, const std::optional<std::string>&) { return i == 0; };
  const SceneLoadResult result = scene_.load(request(), hooks);
  EXPECT_FALSE(result.complete);
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(scene_.selection(), old);
  EXPECT_EQ(scene_.undo_description(), "Add Source");
  EXPECT_TRUE(events_.take().empty());
}

// ------------------------------------------------ what a project keeps

// Edits done through the model, as the processing panel does them.
audio_edits::Edit gain_edit(double db) { return {audio_edits::Edit::Kind::Gain, db}; }

bool edit(SceneModel& scene, const std::string& id, const audio_edits::Edit& e) {
  // Applies the edit at the source's sample rate, then passes the edit's value along with the
  // audio so the model records it in the source's edit list.
  const audio_edits::EditResult result = audio_edits::apply(*scene.audio(id), *scene.sample_rate(id), e);
  return scene.replace_audio(id, result.audio, audio_edits::to_value(e));
}

// The project document Save writes for the scene, read back as Open reads it.
QIROProject saved_and_read(const SceneModel& scene) {
  QIROProject project;
  project.sources = project_sources_of(scene, project);
  project.edits = project_edits_of(scene);
  QIROProject read;
  read.from_dict(json_loads(json_dumps(project.to_dict(), JsonLayout::Indented)));
  return read;
}

TEST_F(SceneModelTest, EditsAreKeptInOrderUndoneWithTheirStepAndDoneAgainBitForBitOnLoad) {
  const std::string kick = add("kick");
  const std::string pad = add("pad");
  // Gain, trim, insert silence and RMS normalise; the undo below removes the last one from both
  // audio and list.
  ASSERT_TRUE(edit(scene_, kick, gain_edit(-6.0)));
  ASSERT_TRUE(edit(scene_, kick, {audio_edits::Edit::Kind::Trim, 0.0, 0.3}));
  ASSERT_TRUE(edit(scene_, kick, {audio_edits::Edit::Kind::InsertSilence, 0.0, 0.05, 0.1}));
  ASSERT_TRUE(edit(scene_, kick, {audio_edits::Edit::Kind::NormalizeRms, -20.0}));
  ASSERT_TRUE(scene_.undo());  // the RMS normalisation leaves the list with its step
  const std::vector<double> edited = scene_.audio(kick)->to_double();
  EXPECT_EQ(json_dumps(Value::list(scene_.find(kick)->edits)),
            R"([{"op": "gain", "db": -6.0}, {"op": "trim", "seconds": 0.3}, )"
            R"({"op": "insert_silence", "at": 0.1, "seconds": 0.05}])");
  EXPECT_TRUE(scene_.find(pad)->edits.empty());

  const QIROProject read = saved_and_read(scene_);
  // Only the kick has edits, so only it has an entry.
  ASSERT_EQ(read.edits.size(), 1u);  // only the edited source has a list
  SamplerBridge store;
  TransparentAudioEngine registry{output_};
  SceneModel reopened{store, registry};
  // A fresh store and registry, so the reopened audio comes only from the files plus the
  // re-applied edits.
  const SceneLoadResult result = reopened.load(scene_sources_of(read));
  ASSERT_TRUE(result.complete);
  // ids[0] is the kick, since load keeps the saved order; its audio must match the audio before
  // saving exactly.
  EXPECT_EQ(reopened.audio(*result.ids[0])->to_double(), edited);  // bit for bit
  EXPECT_EQ(reopened.find(*result.ids[0])->edits, scene_.find(kick)->edits);
  EXPECT_EQ(reopened.audio(*result.ids[1])->to_double(), scene_.audio(pad)->to_double());
}

TEST_F(SceneModelTest, AProjectWithoutEditsIsWrittenWithoutTheEditsMember) {
  add("kick");
  QIROProject project;
  project.sources = project_sources_of(scene_, project);
  project.edits = project_edits_of(scene_);
  // With no edits anywhere the member is left out, and the document keeps the four keys listed.
  EXPECT_EQ(project.to_dict().get("edits"), nullptr);
  EXPECT_EQ(project.to_dict().as_map().keys(), (std::vector<std::string>{"name", "sources", "settings", "version"}));
}

// Pad and Tone load; Gone has no file and the hook skips it; Broken is not audio and goes to the
// failed hook. The load still counts as complete. The two that failed are kept as they were, with
// their edit lists, and are written back at their places.
TEST_F(SceneLoadTest, SourcesThatDoNotLoadAreKeptAndWrittenBackUnchangedAtTheirPlace) {
  QIROProject project;
  project.add_source("a", "Pad", file("pad"), {Value(1), Value(2), Value(3)}, 0.5, true);
  project.add_source("b", "Gone", (dir_ / "gone.wav").string(), {Value(0.5), Value(0), Value(-1)}, 0.25, true);
  project.add_source("c", "Broken", file("broken"), {Value(0), Value(0), Value(0)});
  project.add_source("d", "Tone", file("tone"), {Value(0), Value(0), Value(-1)});
  project.edits.set("b", Value::list({audio_edits::to_value(gain_edit(-6.0))}));
  project.edits.set("c", Value::list({audio_edits::to_value(gain_edit(3.0))}));
  testing::write_bytes(dir_ / "broken.wav", "not audio");
  SceneLoadHooks hooks;
  hooks.locate_missing = [](std::size_t) { return std::nullopt; };  // the user skips it
  hooks.failed = [](std::size_t, const std::exception&) {};
  ASSERT_TRUE(scene_.load(scene_sources_of(project), hooks).complete);
  ASSERT_EQ(scene_.sources().size(), 2u);
  ASSERT_EQ(scene_.unloaded_sources().size(), 2u);
  EXPECT_EQ(scene_.unloaded_sources()[0].source.name, "Gone");
  EXPECT_FALSE(store_.has_sample("b"));

  QIROProject saved;
  saved.sources = project_sources_of(scene_, saved);
  saved.edits = project_edits_of(scene_);
  ASSERT_EQ(saved.sources.size(), 4u);
  EXPECT_EQ(saved.sources[1], project.sources[1]);  // every member as it was
  EXPECT_EQ(saved.sources[2], project.sources[2]);
  EXPECT_EQ(saved.sources[0].name, "Pad");
  EXPECT_EQ(saved.sources[3].name, "Tone");
  EXPECT_EQ(*saved.edits.get("b"), *project.edits.get("b"));
  EXPECT_EQ(*saved.edits.get("c"), *project.edits.get("c"));
  // They keep their places in the list while the scene changes around them.
  scene_.remove_source(scene_.sources()[0].id);
  saved.sources = project_sources_of(scene_, saved);
  std::vector<std::string> names;
  for (const ProjectSource& source : saved.sources) names.push_back(source.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Tone", "Gone", "Broken"}));

  scene_.reset();
  // Reset also forgets sources that never loaded.
  EXPECT_TRUE(scene_.unloaded_sources().empty());
}

TEST_F(SceneLoadTest, ASourceWhoseEditCannotBeDoneAgainIsKeptUnloaded) {
  QIROProject project;
  project.add_source("a", "Pad", file("pad"));
  // An unknown operation makes replaying the edits fail, so the source is kept unloaded.
  project.edits.set("a", Value::list({Value::map({{"op", "reverse"}})}));
  std::vector<std::string> failures;
  SceneLoadHooks hooks;
  hooks.failed = [&](std::size_t, const std::exception& e) { failures.push_back(e.what()); };
  // The failure goes to the failed hook with its message; the load itself is still complete.
  ASSERT_TRUE(scene_.load(scene_sources_of(project), hooks).complete);
  EXPECT_TRUE(scene_.sources().empty());
  EXPECT_TRUE(store_.loaded_samples().empty());
  ASSERT_EQ(scene_.unloaded_sources().size(), 1u);
  EXPECT_EQ(failures, std::vector<std::string>{"unknown edit \"reverse\""});
}

// Reset clears model, store, registry and history, and announces one project_loaded event, as a
// load does.
TEST_F(SceneModelTest, ResetEmptiesEverythingInOneEvent) {
  add("kick");
  add("pad");
  events_.take();
  scene_.reset();
  EXPECT_TRUE(scene_.sources().empty());
  EXPECT_TRUE(store_.loaded_samples().empty());
  EXPECT_TRUE(registry_.sources().empty());
  EXPECT_FALSE(scene_.can_undo());
  EXPECT_EQ(events_.take(), (std::vector<std::string>{"project_loaded - SceneModel"}));
}

}  // namespace
}  // namespace qiro
