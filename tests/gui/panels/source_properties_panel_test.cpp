/*
 * Drives SourcePropertiesPanel inside a real ModularMainWindow that uses a fake audio output,
 * recorded dialogs and a temporary home. It checks that position edits made by typing, slider
 * drags, key steps and the wheel reach both the scene model and the audio engine's registry, are
 * announced once, and undo as one step each. Changes are observed through PositionEvents, a
 * subscriber to the state manager, and through the scene's undo history. Further tests cover
 * separating overlapping sources with scripted random offsets, following the sources panel's
 * selection and removals, the distance and angle feedback, the listener rows, and a panel that
 * receives every event before its widgets exist.
 */
#include "gui/panels/source_properties_panel.h"
#include "gui/panels/audio_sources_panel.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>
#include <QTest>
#include <QWheelEvent>
#include <deque>

#include "core/audio_engine.h"
#include "core/base/logging.h"
#include "core/state_manager.h"
#include "gui/dockable_panel.h"
#include "gui/error_dialogs.h"
#include "gui/gui_test_environment.h"
#include "gui/modular_main_window.h"
#include "gui/real_value_binding.h"
#include "integration/audio_fixtures.h"
#include "integration/sampler_bridge.h"
#include "integration/scene_model.h"
#include "support/fake_audio_output.h"
#include "support/temp_dir.h"

namespace qiro::gui {
namespace {

using log::Level;
using Position = SourcePropertiesPanel::Position;

// Built with an icon path that does not exist. dynamic_cast yields null unless the window's panel
// is of the named type.
class PanelsWindow : public ModularMainWindow {
 public:
  PanelsWindow() : ModularMainWindow("/no/such/icon.png") {}
  SourcePropertiesPanel* properties() const { return dynamic_cast<SourcePropertiesPanel*>(source_properties_panel()); }
  AudioSourcesPanel* sources() const { return dynamic_cast<AudioSourcesPanel*>(audio_sources_panel()); }
};

// Every SOURCE_POSITION_CHANGED as "component id position [old old_position]",
// or "component - several" for a move of several sources at once.
class PositionEvents {
 public:
  // Subscribes for the life of this object and turns each event into one comparable line.
  PositionEvents() {
    state_manager().subscribe(
        StateEvent::SOURCE_POSITION_CHANGED, StateCallback(this, "record", [this](const StateChange& c) {
          const Value* position = c.data.get("position");
          // No position in the payload marks a move of several sources at once, reported as one
          // event.
          if (position == nullptr) {
            lines.push_back(c.component.value_or("?") + " - several");
            return;
          }
          std::string line = c.component.value_or("?") + " " + c.source_id.value_or("?") + " " + position->repr();
          if (const Value* old = c.data.get("old_position")) line += " old " + old->repr();
          lines.push_back(line);
        }));
  }
  // Removes the subscription by the same owner and name, so no callback is left pointing at a
  // destroyed object.
  ~PositionEvents() {
    state_manager().unsubscribe(StateEvent::SOURCE_POSITION_CHANGED, StateCallback(this, "record", {}));
  }
  std::vector<std::string> lines;
};

// Members are built in declaration order: fresh state, temporary home, fake output and dialog
// recorder come first, so the window, declared last, is built on top of them and destroyed before
// them.
class SourcePropertiesTest : public ::testing::Test {
 protected:
  // A fresh state manager before the window below subscribes to it.
  testing::FreshState fresh;
  testing::ScopedTempHome home;
  testing::FakeAudioOutput fake_output;
  // Installs the fake as the audio output for the fixture's lifetime.
  ScopedAudioOutput use_output{fake_output};
  RecordingDialogBackend boxes;
  ScopedDialogBackend use_boxes{boxes};
  PanelsWindow w;

  // Tone files live in the temporary home and are written once per name, so two sources of one
  // name share a file; value() throws if the scene refuses the source, failing the test at once.
  // The default position is 2 m up on Y.
  std::string add_tone(const std::string& name, const ScenePosition& position = {0.0, 2.0, 0.0}) {
    const auto path = home.path() / (name + ".wav");
    if (!std::filesystem::exists(path)) testing::write_sine_file(path, 0.05, 1, 48000);
    return w.scene().add_source(path.string(), name, position).value();
  }

  // The properties panel, created and shown as View does it.
  SourcePropertiesPanel& open_properties() {
    w.lazy_toggle_panel("source_properties");
    return *w.properties();
  }

  // selectAll makes the typed text replace the entry, and Return commits it as a user edit.
  static void type_into(QLineEdit* entry, const QString& text) {
    entry->selectAll();
    QTest::keyClicks(entry, text);
    QTest::keyClick(entry, Qt::Key_Return);
  }

  // A wheel notch over the middle of `widget`, delivered as Qt delivers one
  // from the window system: to the widget, then to each parent in turn until
  // one takes it (Qt passes on only events from the window system).
  static void wheel(QWidget* widget, int vertical_delta) {
    const QPointF centre(widget->rect().center());
    // QApplication::sendEvent delivers to one object only, so the loop offers a fresh event to
    // each ancestor in turn, mapping the widget's centre into that ancestor's coordinates.
    for (QWidget* receiver = widget; receiver != nullptr; receiver = receiver->parentWidget()) {
      const QPointF local = widget->mapTo(receiver, centre);
      QWheelEvent event(local, receiver->mapToGlobal(local), QPoint(), QPoint(0, vertical_delta), Qt::NoButton,
                        Qt::NoModifier, Qt::NoScrollPhase, false);
      const bool handled = QApplication::sendEvent(receiver, &event);
      // Stops at the first receiver that both handles and accepts the event, or at the top-level
      // window.
      if ((handled && event.isAccepted()) || receiver->isWindow()) break;
    }
  }

  // Two views of one source: the scene model's position as text and the audio engine's registry
  // copy, which tests compare to show that edits reach both.
  std::string view_position(const std::string& id) { return position_value(w.scene().find(id)->position).repr(); }
  std::array<double, 3> registry_position(const std::string& id) { return w.audio_engine()->get_source(id)->position; }
};

// ------------------------------------------------------ moves and undo

TEST_F(SourcePropertiesTest, ATypedMoveReachesTheSceneAndTheRegistryAndIsAnnouncedOnce) {
  const std::string id = add_tone("kick");
  SourcePropertiesPanel& panel = open_properties();
  ASSERT_EQ(panel.current_source_id(), id);
  PositionEvents events;
  // Baseline of the undo stack; the single typed edit must add exactly one step.
  const std::size_t steps = w.scene().history().undo_size();

  type_into(panel.source_entry(0), "1.5");

  // One event from SceneModel carrying both new and old positions, though the entry, the panel's
  // variable and the slider all change.
  EXPECT_EQ(events.lines, std::vector<std::string>{"SceneModel " + id + " (1.5, 2.0, 0.0) old (0.0, 2.0, 0.0)"});
  EXPECT_EQ(view_position(id), "(1.5, 2.0, 0.0)");
  EXPECT_EQ(registry_position(id), (std::array<double, 3>{1.5, 2.0, 0.0}));
  EXPECT_EQ(w.scene().history().undo_size(), steps + 1);
  EXPECT_EQ(w.scene().undo_description(), "Move Source");
}

TEST_F(SourcePropertiesTest, ASliderDragFromPressToReleaseIsOneUndoStep) {
  const std::string id = add_tone("kick");
  SourcePropertiesPanel& panel = open_properties();
  QSlider* x = panel.source_slider(0);
  const std::size_t steps = w.scene().history().undo_size();
  // setSliderDown marks a user drag, so thirty value changes merge into one undo step; slider
  // units are hundredths of a metre, so 300 is 3.0 m.
  x->setSliderDown(true);
  for (int i = 1; i <= 30; ++i) x->setValue(10 * i);
  x->setSliderDown(false);
  EXPECT_EQ(view_position(id), "(3.0, 2.0, 0.0)");
  EXPECT_EQ(w.scene().history().undo_size(), steps + 1);
  x->triggerAction(QAbstractSlider::SliderSingleStepAdd);  // a key step after the drag is a step of its own
  EXPECT_EQ(w.scene().history().undo_size(), steps + 2);

  // Two undos remove the key step and then the whole drag, and the panel's x variable follows the
  // scene back to 0.
  w.undo();
  w.undo();
  EXPECT_EQ(view_position(id), "(0.0, 2.0, 0.0)");
  EXPECT_EQ(panel.x_var.get(), 0.0);
}

TEST_F(SourcePropertiesTest, UndoAndRedoOfAMoveKeepViewRegistryAndDisplayInStep) {
  // The sources panel is opened first so its tree has a row for the source to check.
  w.lazy_toggle_panel("audio_sources");
  const std::string id = add_tone("kick");
  SourcePropertiesPanel& panel = open_properties();
  type_into(panel.source_entry(0), "2.5");
  const std::size_t recorded = w.scene().history().undo_size();

  struct Expected {
    const char* step;
    const char* view;
    std::array<double, 3> registry;
    const char* coordinates;
    const char* row;
  };
  const Expected steps[] = {
      {"moved", "(2.5, 2.0, 0.0)", {2.5, 2.0, 0.0}, "(2.5, 2.0, 0.0)", "2.5, 2.0, 0.0"},
      {"undone", "(0.0, 2.0, 0.0)", {0.0, 2.0, 0.0}, "(0.0, 2.0, 0.0)", "0.0, 2.0, 0.0"},
      {"redone", "(2.5, 2.0, 0.0)", {2.5, 2.0, 0.0}, "(2.5, 2.0, 0.0)", "2.5, 2.0, 0.0"},
  };
  // Each step compares five views of one source: scene, registry, the panel's coordinates label,
  // the X entry, and the sources panel's row in column 2, which has no brackets.
  for (const Expected& expected : steps) {
    if (std::string(expected.step) == "undone") w.undo();
    if (std::string(expected.step) == "redone") w.redo();
    SCOPED_TRACE(expected.step);
    EXPECT_EQ(view_position(id), expected.view);
    EXPECT_EQ(registry_position(id), expected.registry);
    EXPECT_EQ(panel.coordinates_text().toStdString(), expected.coordinates);
    EXPECT_EQ(panel.source_entry(0)->text(), RealValueBinding::entry_text(expected.registry[0]));
    EXPECT_EQ(w.sources()->tree()->topLevelItem(0)->text(2).toStdString(), expected.row);
  }
  // What undo and redo set off is not recorded as new steps.
  EXPECT_EQ(w.scene().history().undo_size(), recorded);
  // After the redo nothing is left to redo.
  EXPECT_EQ(w.scene().history().redo_size(), 0u);
}

// ---------------------------------------------------- entries and wheel

TEST_F(SourcePropertiesTest, TypedValueBeyondTheSliderStaysAsTypedAndTheSliderShowsItsEnd) {
  const std::string id = add_tone("kick");
  SourcePropertiesPanel& panel = open_properties();
  // 25 lies outside the slider's range: the value is kept as typed and only the slider clamps, to
  // its maximum.
  type_into(panel.source_entry(0), "25");
  EXPECT_EQ(panel.x_var.get(), 25.0);
  EXPECT_EQ(panel.source_slider(0)->value(), panel.source_slider(0)->maximum());
  // Entries show one decimal place.
  EXPECT_EQ(panel.source_entry(0)->text(), "25.0");
  EXPECT_EQ(view_position(id), "(25.0, 2.0, 0.0)");
  EXPECT_EQ(registry_position(id)[0], 25.0);
}

TEST_F(SourcePropertiesTest, TextThatIsNotAFiniteNumberChangesNothing) {
  const std::string id = add_tone("kick");
  SourcePropertiesPanel& panel = open_properties();
  type_into(panel.source_entry(0), "1.5");
  PositionEvents events;
  // Each rejected text, the empty string included, is tried on a source row and on a listener row;
  // both entries revert to their current value and nothing moves.
  for (const char* text : {"abc", "nan", "inf", "-inf", ""}) {
    SCOPED_TRACE(text);
    type_into(panel.source_entry(0), text);
    EXPECT_EQ(panel.x_var.get(), 1.5);
    EXPECT_EQ(panel.source_entry(0)->text(), "1.5");  // shows the current value again
    type_into(panel.listener_entry(1), text);
    EXPECT_EQ(w.scene().listener()[1], 0.0);
    EXPECT_EQ(panel.listener_entry(1)->text(), "0.0");
  }
  // No position event was sent for any of the rejected texts.
  EXPECT_TRUE(events.lines.empty());
  EXPECT_EQ(view_position(id), "(1.5, 2.0, 0.0)");
}

TEST_F(SourcePropertiesTest, WheelStepsATenthPerNotchWithinTheRange) {
  add_tone("kick");
  SourcePropertiesPanel& panel = open_properties();
  QSlider* x = panel.source_slider(0);
  struct Step {
    const char* start;  // typed first
    std::vector<int> deltas;
    double expected;
  };
  const Step steps[] = {
      {"9.95", {120}, 10.0},  {"10.0", {120}, 10.0}, {"0.0", {120}, 0.1},      {"0.0", {-120}, -0.1},
      {"0.0", {60, 60}, 0.1}, {"0.0", {240}, 0.2},   {"-9.97", {-120}, -10.0}, {"0.0", {60}, 0.0},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(std::string(step.start) + " by " + std::to_string(step.deltas.size()) + " events");
    type_into(panel.source_entry(0), step.start);
    for (int delta : step.deltas) wheel(x, delta);
    if (step.deltas.size() == 1 && step.deltas[0] == 60) wheel(x, -60);  // half a notch each way: no step
    EXPECT_DOUBLE_EQ(panel.x_var.get(), step.expected);
  }
  // The listener rows step the same way, into the scene.
  type_into(panel.listener_entry(1), "3.95");
  // On the listener's Y row 3.95 plus a notch gives 4.0, and a second notch leaves it at 4.0, so
  // that row's range ends at 4.0.
  wheel(panel.listener_slider(1), 120);
  EXPECT_EQ(position_value(w.scene().listener()).repr(), "(0.0, 4.0, 0.0)");
  wheel(panel.listener_slider(1), 120);
  EXPECT_EQ(w.scene().listener()[1], 4.0);
}

TEST_F(SourcePropertiesTest, WheelOverASliderAtItsEndDoesNotScrollThePanel) {
  add_tone("kick");
  SourcePropertiesPanel& panel = open_properties();
  // Shrinks the panel so its contents overflow and the scroll area has a range, which the ASSERT
  // checks.
  panel.set_geometry(100, 100, 350, 220);
  QCoreApplication::processEvents();
  QScrollBar* bar = panel.scroll_area()->verticalScrollBar();
  ASSERT_GT(bar->maximum(), 0);
  // -10 puts the X slider at its lower end, where a further wheel-down step cannot move it.
  type_into(panel.source_entry(0), "-10");
  bar->setValue(0);
  // A plain slider at its end would leave the wheel to the scroll area.
  wheel(panel.source_slider(0), -120);
  EXPECT_EQ(bar->value(), 0);
  EXPECT_EQ(panel.x_var.get(), -10.0);
  // Over a button the wheel scrolls the panel as usual.
  wheel(panel.separate_button(), -120);
  EXPECT_GT(bar->value(), 0);
}

TEST_F(SourcePropertiesTest, ChangesBelowOneCentimetreEmitNothing) {
  const std::string id = add_tone("kick");
  SourcePropertiesPanel& panel = open_properties();
  type_into(panel.source_entry(0), "1.0");
  PositionEvents events;
  // 1.005 differs from 1.0 by half a centimetre: no event and the scene keeps 1.0, yet the panel
  // holds the typed value, as the next event's new position shows.
  type_into(panel.source_entry(0), "1.005");
  EXPECT_TRUE(events.lines.empty());
  EXPECT_EQ(view_position(id), "(1.0, 2.0, 0.0)");
  // Moving Z by 2 cm crosses the threshold, and the event sends the whole held position, X's 1.005
  // included, against the scene's old (1.0, 2.0, 0.0).
  type_into(panel.source_entry(2), "0.02");
  EXPECT_EQ(events.lines, std::vector<std::string>{"SceneModel " + id + " (1.005, 2.0, 0.02) old (1.0, 2.0, 0.0)"});
}

TEST_F(SourcePropertiesTest, SliderMovesByTheUserAreEditsButWritesFromCodeAreNot) {
  const std::string id = add_tone("kick");
  SourcePropertiesPanel& panel = open_properties();
  PositionEvents events;
  // A move made elsewhere: the slider follows, nothing is sent back.
  w.scene().move_source(id, {-3.0, 1.0, 4.0});
  // The slider follows in hundredths, so -3.0 m is -300; the one event is the scene's own.
  EXPECT_EQ(panel.source_slider(0)->value(), -300);
  EXPECT_EQ(events.lines.size(), 1u);
  // A page step from the user is an edit of 1 m on Z, from 4.0 to 5.0, announced with the old
  // position.
  panel.source_slider(2)->triggerAction(QAbstractSlider::SliderPageStepAdd);
  EXPECT_EQ(panel.z_var.get(), 5.0);
  EXPECT_EQ(events.lines.back(), "SceneModel " + id + " (-3.0, 1.0, 5.0) old (-3.0, 1.0, 4.0)");
}

// --------------------------------------------------------------- separation

class ScriptedOffsets {
 public:
  explicit ScriptedOffsets(std::deque<double> offsets) : offsets_(std::move(offsets)) {}
  SourcePropertiesPanel::RandomOffset source() {
    return [this] {
      if (offsets_.empty()) throw std::logic_error("no scripted offset left");
      const double next = offsets_.front();
      offsets_.pop_front();
      return next;
    };
  }
  std::size_t left() const { return offsets_.size(); }

 private:
  std::deque<double> offsets_;
};

// Reads the items of a position value's list as doubles, in order.
std::vector<double> coordinates_of(const Value& position) {
  std::vector<double> out;
  for (const Value& item : position.as_list()) out.push_back(item.to_double());
  return out;
}

// A separation case: start and expected positions per source, the offsets to script, a
// per-coordinate tolerance, and the count the debug log reports as separated, where 0 means
// nothing may change.
struct SeparationCase {
  const char* name;
  std::vector<Position> start;
  std::deque<double> offsets;
  std::vector<Position> expected;
  double tolerance;
  int events;
};

class SeparationTest : public SourcePropertiesTest, public ::testing::WithParamInterface<SeparationCase> {};

TEST_P(SeparationTest, MovesSourcesApartAsOneAction) {
  const SeparationCase& c = GetParam();
  // The panel is made but not shown, and the scripted offsets are installed before any source
  // exists.
  w.create_panel("source_properties");
  SourcePropertiesPanel& panel = *w.properties();
  ScriptedOffsets offsets(c.offsets);
  panel.set_random_offset(offsets.source());
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < c.start.size(); ++i) ids.push_back(add_tone("tone" + std::to_string(i), c.start[i]));
  PositionEvents events;
  const std::size_t steps = w.scene().history().undo_size();
  log::ScopedLogCapture capture;
  // The debug level is raised only around the call so its debug summary is captured, then set
  // back.
  log::set_level("gui.panels.source_properties_panel", Level::Debug);
  panel.separate_overlapping_sources();
  log::set_level("gui.panels.source_properties_panel", Level::Info);

  EXPECT_EQ(offsets.left(), 0u);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const std::vector<double> at = coordinates_of(position_value(w.scene().find(ids[i])->position));
    for (std::size_t k = 0; k < 3; ++k) EXPECT_NEAR(at[k], c.expected[i][k], c.tolerance) << i << " axis " << k;
    // The registry must hold exactly the scene's coordinates, whatever the tolerance on the scene.
    EXPECT_EQ(registry_position(ids[i]), (std::array<double, 3>{at[0], at[1], at[2]}));
  }
  if (c.events == 0) {
    EXPECT_TRUE(events.lines.empty());
    EXPECT_EQ(w.scene().history().undo_size(), steps);
    EXPECT_TRUE(capture.contains(Level::Debug, "Update: No overlapping sources found"));
  } else {
    // All moved sources go out as one multi-source event and one undo step named "Separate
    // Sources".
    EXPECT_EQ(events.lines, std::vector<std::string>{"SceneModel - several"});
    EXPECT_EQ(w.scene().history().undo_size(), steps + 1);
    EXPECT_EQ(w.scene().undo_description(), "Separate Sources");
    EXPECT_TRUE(
        capture.contains(Level::Debug, "Update: Separated " + std::to_string(c.events) + " overlapping sources"));
  }
}

// Two sources 1 m apart each move 0.25 m outward to stand 1.5 m apart with no offset drawn; three
// on one spot draw all four offsets, the first staying while the others go to +1.5 and -1.5 on X;
// sources already 1.5 m or more apart stay put.
INSTANTIATE_TEST_SUITE_P(
    Placements, SeparationTest,
    ::testing::Values(
        SeparationCase{"OneMetreApart", {{0, 0, 0}, {1, 0, 0}}, {}, {{-0.25, 0, 0}, {1.25, 0, 0}}, 1e-12, 2},
        SeparationCase{"ThreeOnOneSpot",
                       {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}},
                       {0.5, 0.0, -0.5, 0.0},
                       {{0, 0, 0}, {1.5, 0, 0}, {-1.5, 0, 0}},
                       1e-4,
                       2},
        SeparationCase{
            "AlreadyApart", {{0, 0, 0}, {1.5, 0, 0}, {0, 3, 0}}, {}, {{0, 0, 0}, {1.5, 0, 0}, {0, 3, 0}}, 0.0, 0}),
    [](const ::testing::TestParamInfo<SeparationCase>& info) { return std::string(info.param.name); });

// Uses the panel's own random offsets; the 1 m pair draws none, so the result is fixed: b goes to
// 1.25, and one undo restores both a and b in scene and registry.
TEST_F(SourcePropertiesTest, OneUndoPutsEverySeparatedSourceBack) {
  const std::string a = add_tone("a", {0.0, 0.0, 0.0});
  const std::string b = add_tone("b", {1.0, 0.0, 0.0});
  SourcePropertiesPanel& panel = open_properties();
  panel.separate_overlapping_sources();
  EXPECT_EQ(view_position(b), "(1.25, 0.0, 0.0)");
  w.undo();
  EXPECT_EQ(view_position(a), "(0.0, 0.0, 0.0)");
  EXPECT_EQ(view_position(b), "(1.0, 0.0, 0.0)");
  EXPECT_EQ(registry_position(b), (std::array<double, 3>{1.0, 0.0, 0.0}));
}

// --------------------------------------------------------------- properties

TEST_F(SourcePropertiesTest, FollowsTheSourcesPanelSelection) {
  const std::string a = add_tone("a", {1.0, 0.0, 0.0});
  add_tone("b");
  const std::string c = add_tone("c", {0.0, 0.0, -2.0});
  SourcePropertiesPanel& panel = open_properties();
  EXPECT_EQ(panel.current_source_id(), a);
  std::vector<std::string> selections;
  // The probe records every selection change with its sender; it captures a local vector, so it is
  // unsubscribed before the test returns.
  state_manager().subscribe(StateEvent::SELECTION_CHANGED, StateCallback(this, "probe", [&](const StateChange& ch) {
                              selections.push_back(*ch.component + " " + ch.source_id.value_or("-"));
                            }));
  // The user selects the third row of the sources panel.
  w.lazy_toggle_panel("audio_sources");
  // Setting the tree's current item is the only action; the panel, its combo and its coordinates
  // label then show c.
  w.sources()->tree()->setCurrentItem(w.sources()->tree()->topLevelItem(2));
  EXPECT_EQ(panel.current_source_id(), c);
  EXPECT_EQ(panel.combo_box()->currentText(), "c");
  EXPECT_EQ(panel.coordinates_text(), "(0.0, 0.0, -2.0)");
  // One selection, announced once by the scene.
  EXPECT_EQ(selections, (std::vector<std::string>{"SceneModel " + c}));
  EXPECT_EQ(w.scene().selection(), c);
  state_manager().unsubscribe(StateEvent::SELECTION_CHANGED, StateCallback(this, "probe", {}));
}

TEST_F(SourcePropertiesTest, RemovingTheActiveSourceActivatesTheFirstRemaining) {
  const std::string a = add_tone("a");
  const std::string b = add_tone("b", {1.0, 0.0, 1.0});
  const std::string c = add_tone("c");
  SourcePropertiesPanel& panel = open_properties();
  // Makes the second source, b, active.
  panel.choose_source(1);
  ASSERT_EQ(panel.current_source_id(), b);
  // Removing the active source makes the first remaining one active, and the combo loses b's
  // entry.
  w.scene().remove_source(b);
  EXPECT_EQ(panel.current_source_id(), a);
  EXPECT_EQ(panel.combo_box()->count(), 2);
  EXPECT_EQ(panel.combo_box()->currentText(), "a");
  w.scene().remove_source(a);
  EXPECT_EQ(panel.current_source_id(), c);
  w.scene().remove_source(c);
  // With no sources left there is no active id, the combo is empty and the distance reads "--".
  EXPECT_FALSE(panel.current_source_id().has_value());
  EXPECT_EQ(panel.combo_box()->count(), 0);
  EXPECT_EQ(panel.distance_text(), "--");
  // With no source, moving a slider changes nothing.
  PositionEvents events;
  // Without an active source a user slider step sends no position event.
  panel.source_slider(0)->triggerAction(QAbstractSlider::SliderPageStepAdd);
  EXPECT_TRUE(events.lines.empty());
}

TEST_F(SourcePropertiesTest, ANewSceneWithTheSameNamesActivatesItsFirstSource) {
  add_tone("a");
  SourcePropertiesPanel& panel = open_properties();
  const std::string old = *panel.current_source_id();
  // reset empties the scene and clears the active source.
  w.scene().reset();
  EXPECT_FALSE(panel.current_source_id().has_value());
  const std::string fresh = add_tone("a");  // same name, new id
  EXPECT_NE(fresh, old);
  // The panel picks up the new source by its new id, not the old id of the same name.
  EXPECT_EQ(panel.current_source_id(), fresh);
}

TEST_F(SourcePropertiesTest, FeedbackUsesYUpAndZAhead) {
  const std::string id = add_tone("kick");
  SourcePropertiesPanel& panel = open_properties();
  std::vector<std::string> labels;
  // Labels are gathered from the panel's whole window; each axis label must appear somewhere in
  // it.
  for (const QLabel* label : panel.window()->findChildren<QLabel*>()) labels.push_back(label->text().toStdString());
  for (const char* expected :
       {"X (Left \u2190 \u2192 Right):", "Y (Down \u2190 \u2192 Up):", "Z (Back \u2190 \u2192 Front):"})
    EXPECT_NE(std::find(labels.begin(), labels.end(), expected), labels.end()) << expected;

  struct Row {
    Position position;
    const char* distance;
    const char* angle;
    const char* coordinates;
  };
  // With the listener at the origin, distance is the straight line to one decimal, so (1,0,1)
  // gives 1.4 m, and the angle comes from X and Z only: (1,0,1) is 45°, (-2,0,0) is -90°, behind
  // is 180°, and a source straight up at (0,3,0) reads 0°.
  const Row rows[] = {
      {{1, 0, 1}, "1.4 m", "45\u00b0", "(1.0, 0.0, 1.0)"},    {{0, 0, -2}, "2.0 m", "180\u00b0", "(0.0, 0.0, -2.0)"},
      {{1, 1, 0}, "1.4 m", "90\u00b0", "(1.0, 1.0, 0.0)"},    {{0, 3, 0}, "3.0 m", "0\u00b0", "(0.0, 3.0, 0.0)"},
      {{-2, 0, 0}, "2.0 m", "-90\u00b0", "(-2.0, 0.0, 0.0)"},
  };
  for (const Row& row : rows) {
    const auto& [x, y, z] = row.position;
    SCOPED_TRACE(row.coordinates);
    // Moves made through the scene refresh all three feedback labels.
    w.scene().move_source(id, {x, y, z});
    EXPECT_EQ(panel.distance_text().toStdString(), row.distance);
    EXPECT_EQ(panel.angle_text().toStdString(), row.angle);
    EXPECT_EQ(panel.coordinates_text().toStdString(), row.coordinates);
  }
}

TEST_F(SourcePropertiesTest, ListenerRowsSetTheSpawnPosition) {
  SourcePropertiesPanel& panel = open_properties();
  log::ScopedLogCapture capture;
  // Listener entries write the scene's listener position directly and log it.
  type_into(panel.listener_entry(0), "2");
  type_into(panel.listener_entry(2), "-3.5");
  EXPECT_EQ(position_value(w.scene().listener()).repr(), "(2.0, 0.0, -3.5)");
  EXPECT_TRUE(capture.contains(Level::Info, "Setting listener spawn position to (2.0, 0.0, -3.5)"));
  // A panel made later shows the scene's listener.
  w.panel_manager()->hide_panel("source_properties");
  // A second panel built from the window's context after the first is hidden takes its listener
  // rows from the scene.
  SourcePropertiesPanel other(w.panel_context(), &w, false);
  EXPECT_EQ(other.listener_z.get(), -3.5);
}

TEST_F(SourcePropertiesTest, PerformanceLabelCountsAvoidedUpdates) {
  add_tone("kick");
  SourcePropertiesPanel& panel = open_properties();
  panel.refresh_performance_label();
  const int performed = panel.updates_performed();
  const int avoided = panel.updates_avoided();
  ASSERT_GT(performed + avoided, 0);
  // The label shows the share of avoided updates rounded to a whole percent, e.g. 3 avoided of 4
  // is 75%; the ASSERT keeps the division away from a zero total.
  const int percent = static_cast<int>(std::lround(100.0 * avoided / (performed + avoided)));
  EXPECT_EQ(panel.performance_label()->text(), QString("State efficiency: %1% updates avoided").arg(percent));
}

TEST_F(SourcePropertiesTest, ViewMenuCreatesThePanelWiredToTheWindow) {
  // The View menu path creates the panel visible, parented to the window's root, with its title
  // and default geometry.
  w.lazy_toggle_panel("source_properties");
  SourcePropertiesPanel* panel = w.properties();
  ASSERT_NE(panel, nullptr);
  EXPECT_EQ(panel->title(), "Spatial Positioning");
  EXPECT_EQ(panel->parent_window(), &w);
  EXPECT_EQ(panel->window()->parentWidget(), w.root());
  EXPECT_EQ(panel->default_geometry(), (PanelGeometry{100, 100, 350, 500}));
  EXPECT_TRUE(panel->is_visible());
}

// ------------------------------------------------------- never-shown panel

TEST_F(SourcePropertiesTest, NeverShownPanelTakesEveryEvent) {
  // A panel created but never shown has no window; it must keep its data current and survive every
  // event kind sent with b's id, an unknown id or none, each with an empty payload, a valid
  // position from UndoRedo naming an unknown source, and a malformed position.
  w.create_panel("source_properties");
  SourcePropertiesPanel& panel = *w.properties();
  ASSERT_EQ(panel.window(), nullptr);
  const std::string a = add_tone("a");
  const std::string b = add_tone("b");
  EXPECT_EQ(panel.current_source_id(), a);
  // kStateEventCount bounds the enum, so every kind is cast and sent.
  for (std::size_t kind = 0; kind < kStateEventCount; ++kind) {
    const auto event = static_cast<StateEvent>(kind);
    for (const std::optional<std::string>& id :
         {std::optional<std::string>(b), std::optional<std::string>("ghost"), std::optional<std::string>()}) {
      state_manager().emit(event, id, {}, "Test");
      state_manager().emit(event, id, {{"position", Value::position(1.0, 2.0, 3.0)}, {"source_id", "ghost"}},
                           "UndoRedo");
      state_manager().emit(event, id, {{"position", "not a position"}}, "Test");
    }
  }
  // Each public refresh and action runs without widgets and must not build them.
  panel.manual_refresh_sources();
  panel.separate_overlapping_sources();
  panel.on_position_change();
  panel.on_listener_change();
  panel.refresh_performance_label();
  EXPECT_EQ(panel.window(), nullptr);
  // The combo's entries are kept as id and name pairs even with no combo box.
  EXPECT_EQ(panel.combo_entries().size(), 2u);
  w.scene().remove_source(a);
  EXPECT_EQ(panel.combo_entries(), (std::vector<std::pair<std::string, std::string>>{{b, "b"}}));
  // Built later, the widgets show what the panel holds.
  panel.show();
  EXPECT_EQ(panel.combo_box()->count(), 1);
  EXPECT_EQ(panel.combo_box()->currentText(), "b");
  // The built entry shows x_var through the same formatting the binding uses.
  EXPECT_EQ(panel.source_entry(0)->text(), RealValueBinding::entry_text(panel.x_var.get()));
}

}  // namespace
}  // namespace qiro::gui
