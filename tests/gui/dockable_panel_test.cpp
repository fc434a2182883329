/*
 * Tests the snapping geometry, the panel manager and the dockable panels it tracks. The pure
 * functions can_snap and snap_position are checked with fixed rectangles. The manager tests
 * register RecordingPanel objects and then drive show, hide, set_geometry and window moves. They
 * check where panels snap, how fading records opacities, and what the layout file under the
 * temporary home holds. The fault tests wrap saves in a FileFaultInjector and expect a warning, an
 * unchanged old file and no leftover temporary file.
 */
#include "gui/dockable_panel.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>
#include <cmath>

#include "core/base/atomic_file.h"
#include "core/base/json.h"
#include "core/base/logging.h"
#include "gui_test_environment.h"
#include "support/temp_dir.h"

namespace qiro::gui {
namespace {

using log::Level;

// Records every opacity the panel sets; can play a window system that refuses it.
class RecordingPanel : public DockablePanel {
 public:
  using DockablePanel::DockablePanel;
  std::vector<double> opacities;
  bool refuse_opacity = false;

 protected:
  // When refusal is on, it returns false without recording anything and without calling the base,
  // so the panel sees a failed opacity change.
  bool set_window_opacity(double opacity) override {
    if (refuse_opacity) return false;
    opacities.push_back(opacity);
    return DockablePanel::set_window_opacity(opacity);
  }
};

// Each test gets a fresh ScopedTempHome, so the layout file under it starts absent and tests
// cannot see each other's saves.
class PanelTest : public ::testing::Test {
 protected:
  testing::ScopedTempHome home;

  // Passes the id as both the first and second argument; the lazy-window test expects the second
  // one as the window title. transitions=true turns on the fade tested below.
  std::unique_ptr<RecordingPanel> panel(const char* id, bool transitions = false) {
    return std::make_unique<RecordingPanel>(id, id, nullptr, transitions);
  }
  // The folder is created first because write_bytes is given a path inside it.
  void write_layout(const std::string& content) const {
    std::filesystem::create_directories(home.path() / ".qiro_studio");
    testing::write_bytes(home.path() / ".qiro_studio" / "panel_layout.json", content);
  }
  Value saved_layout() const { return json_loads(read_file(home.path() / ".qiro_studio" / "panel_layout.json")); }
};

TEST(SnapTest, SnapTestAndCandidateChoice) {
  struct Case {
    const char* name;
    PanelGeometry moving;
    PanelGeometry target;
    bool snaps;
    QPoint position;
  };
  const PanelGeometry target{100, 100, 200, 300};
  // The target spans x 100..300 and y 100..400, and the threshold is 20 px. For example, the first
  // case has a 10 px gap to the right edge, so it snaps to x=300 and keeps y=120. In the "touching
  // corner" case the below candidate is 0 px away and beats right-of at 10 px, so the panel stays
  // at (310,400).
  const Case cases[] = {
      {"10 px right of the target", {310, 120, 100, 100}, target, true, {300, 120}},
      {"30 px right of the target", {330, 120, 100, 100}, target, false, {}},
      {"exactly at the right edge", {300, 100, 100, 100}, target, true, {300, 100}},
      {"10 px left of the target", {-10, 150, 100, 100}, target, true, {0, 150}},
      {"just below", {120, 405, 100, 100}, target, true, {120, 400}},
      {"close but no vertical overlap", {310, 500, 100, 100}, target, false, {}},
      {"touching corner counts as overlap", {310, 400, 100, 100}, target, true, {310, 400}},
      {"left edges near each other", {105, 150, 50, 50}, target, true, {100, 150}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(can_snap(c.moving, c.target, 20), c.snaps);
    if (c.snaps) {
      // snap_position is checked only for snapping cases, because a non-snapping case has no
      // expected position.
      EXPECT_EQ(snap_position(c.moving, c.target), c.position);
    }
  }
}

TEST(SnapTest, TieGoesToTheEarlierCandidate) {
  // Right-of (+5, 0) and left-edges-aligned (-5, 0) are equally near: right-of wins.
  const PanelGeometry target{100, 100, 10, 300};
  // The moving panel spans x 105..205 over a target at x 100..110, so its left edge is 5 px from
  // the target's right edge and 5 px from its left edge.
  EXPECT_EQ(snap_position({105, 150, 100, 100}, target), QPoint(110, 150));
}

TEST_F(PanelTest, ManagerFindsVisibleNeighboursInRegistrationOrder) {
  PanelManager manager(nullptr);
  auto a = panel("a"), b = panel("b"), c = panel("c"), hidden = panel("hidden");
  // The hidden panel is registered but never shown, so it must never appear as a target or find
  // any.
  for (auto* p : {a.get(), b.get(), c.get(), hidden.get()}) manager.register_panel(p->panel_id(), p);
  a->show();
  b->show();
  c->show();
  a->set_geometry(100, 100, 200, 300);
  b->set_geometry(310, 120, 100, 100);  // 10 px right of a
  c->set_geometry(420, 120, 100, 100);  // 10 px right of b
  // Targets come back in registration order (a before c), each with the position b would take. For
  // c that is b's current (310,120), because aligning the top edges costs 0 px.
  EXPECT_EQ(manager.find_snap_targets(b.get()),
            (std::vector<SnapTarget>{{"a", 300, 120}, {"c", 310, 120}}));  // c: top edges already aligned
  // Now the gap from b's right edge at 410 to c is 30 px, over the 20 px limit.
  c->set_geometry(440, 120, 100, 100);                                     // 30 px: too far
  EXPECT_EQ(manager.find_snap_targets(b.get()), (std::vector<SnapTarget>{{"a", 300, 120}}));
  hidden->set_geometry(300, 120, 10, 10);  // never shown: no window, no target
  // Before the first show there is no window, so set_geometry is lost and the geometry stays
  // empty.
  EXPECT_EQ(hidden->get_geometry(), PanelGeometry{});
  EXPECT_EQ(manager.find_snap_targets(hidden.get()), std::vector<SnapTarget>{});
}

TEST_F(PanelTest, MovedPanelSnapsToTheNearestTargetOnceItsMoveEnds) {
  PanelManager manager(nullptr);
  auto a = panel("a"), b = panel("b");
  manager.register_panel("a", a.get());
  manager.register_panel("b", b.get());
  a->show();
  b->show();
  a->set_geometry(100, 100, 200, 300);
  b->set_geometry(600, 100, 100, 100);
  // Moves the window directly rather than through set_geometry, so the snap has to come from the
  // panel's reaction to the move. It lands 12 px right of a's right edge at 300.
  b->window()->move(312, 130);  // as the window manager would after a drag
  // The snap is expected only after the move ends, so the test polls for up to 10 s instead of
  // checking at once.
  ASSERT_TRUE(QTest::qWaitFor([&] { return b->get_geometry().x == 300; }, 10000));
  EXPECT_EQ(b->get_geometry(), (PanelGeometry{300, 130, 100, 100}));
}

TEST_F(PanelTest, FadeInRunsEightStepsToFullOpacity) {
  auto p = panel("fading", true);
  p->show();
  EXPECT_TRUE(p->is_animating());
  ASSERT_TRUE(QTest::qWaitFor([&] { return !p->is_animating(); }, 10000));
  std::vector<double> expected{0.0};  // transparent before mapping
  // Expects an ease-out cubic over steps 0..8: 0, then for example step 4 gives 1-0.5^3=0.875, and
  // step 8 gives 1. With the leading 0.0 that makes 10 recorded values.
  for (int step = 0; step <= 8; ++step) expected.push_back(1.0 - std::pow(1.0 - step / 8.0, 3));
  ASSERT_EQ(p->opacities.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_DOUBLE_EQ(p->opacities[i], expected[i]) << i;
  EXPECT_DOUBLE_EQ(p->window()->windowOpacity(), 1.0);

  p->opacities.clear();
  // A second show on a visible panel must neither restart the fade nor touch opacity.
  p->show();  // already visible: only raised, no new fade
  EXPECT_FALSE(p->is_animating());
  EXPECT_TRUE(p->opacities.empty());
}

TEST_F(PanelTest, RefusedOpacityJustMapsTheWindow) {
  auto p = panel("plain", true);
  p->refuse_opacity = true;
  // With every opacity change refused, show() must still make the window visible and skip the
  // fade.
  p->show();
  EXPECT_TRUE(p->window()->isVisible());
  EXPECT_FALSE(p->is_animating());
}

TEST_F(PanelTest, WindowIsCreatedOnFirstShowAndItsCloseButtonHides) {
  auto p = panel("lazy");
  p->default_x = 40;
  p->default_y = 60;
  p->default_width = 320;
  p->default_height = 240;
  EXPECT_EQ(p->window(), nullptr);
  EXPECT_EQ(p->get_geometry(), PanelGeometry{});
  p->show();
  ASSERT_NE(p->window(), nullptr);
  ASSERT_NE(p->content_frame(), nullptr);
  EXPECT_EQ(p->window()->windowTitle(), "lazy");
  EXPECT_EQ(p->get_geometry(), (PanelGeometry{40, 60, 320, 240}));
  // The content frame sits 5 px inside the window on each side: 320-10=310 wide, 240-10=230 high.
  EXPECT_EQ(p->content_frame()->geometry(), QRect(5, 5, 310, 230));
  // Closing through the window only hides it; the window object survives until destroy().
  p->window()->close();
  EXPECT_FALSE(p->is_visible());
  EXPECT_NE(p->window(), nullptr);
  p->toggle();
  EXPECT_TRUE(p->is_visible());
  p->destroy();
  EXPECT_EQ(p->window(), nullptr);
  EXPECT_FALSE(p->is_visible());
}

TEST_F(PanelTest, LayoutRoundTripRestoresVisibilityAndGeometry) {
  {
    PanelManager manager(nullptr);
    auto a = panel("audio_sources"), b = panel("transport");
    manager.register_panel("audio_sources", a.get());
    manager.register_panel("transport", b.get());
    a->show();
    a->set_geometry(50, 100, 350, 500);
    // Only a is shown. b is saved as never shown, with the geometry its defaults give.
    manager.save_panel_states();
  }
  const Value saved = saved_layout();
  // transport was never shown, so it is saved hidden at (100,100) with size 300x400 instead of any
  // live geometry.
  EXPECT_EQ(json_dumps(saved, JsonLayout::Indented),
            "{\n  \"audio_sources\": {\n    \"visible\": true,\n    \"x\": 50,\n    \"y\": 100,\n"
            "    \"width\": 350,\n    \"height\": 500\n  },\n  \"transport\": {\n    \"visible\": false,\n"
            "    \"x\": 100,\n    \"y\": 100,\n    \"width\": 300,\n    \"height\": 400\n  }\n}");

  // A new manager reads the file at construction, and each registration applies the saved record
  // to that panel.
  PanelManager again(nullptr);
  auto a = panel("audio_sources"), b = panel("transport");
  again.register_panel("audio_sources", a.get());
  again.register_panel("transport", b.get());
  EXPECT_TRUE(a->is_visible());  // shown as soon as it is registered
  EXPECT_EQ(a->get_geometry(), (PanelGeometry{50, 100, 350, 500}));
  EXPECT_FALSE(b->is_visible());
}

TEST_F(PanelTest, HidingWritesTheLayoutWithDefaultGeometry) {
  PanelManager manager(nullptr);
  auto a = panel("a");
  manager.register_panel("a", a.get());
  a->show();
  a->set_geometry(10, 20, 330, 440);
  // Hiding writes the layout, and a hidden panel is stored with the 100,100,300,400 defaults
  // rather than its last geometry 10,20,330,440.
  a->hide();
  EXPECT_EQ(
      saved_layout(),
      Value::map({{"a", Value::map({{"visible", false}, {"x", 100}, {"y", 100}, {"width", 300}, {"height", 400}})}}));
}

TEST_F(PanelTest, HidesWhileClosingLeaveTheSavedLayout) {
  PanelManager manager(nullptr);
  auto a = panel("a");
  manager.register_panel("a", a.get());
  a->show();
  manager.save_panel_states();
  const Value before = saved_layout();
  // While closing, hides must not overwrite the saved state, so the panel can reopen visible next
  // time.
  manager.set_closing(true);
  a->hide();
  EXPECT_EQ(saved_layout(), before);
}

TEST_F(PanelTest, SavedRecordWithoutXUsesTheDefault) {
  // The "a" record has no x, and "b" is a number instead of a record.
  write_layout(R"({"a": {"visible": true, "y": 77, "width": 250, "height": 260}, "b": 5})");
  PanelManager manager(nullptr);
  // Non-record entries are dropped on load rather than failing the whole file.
  EXPECT_EQ(manager.panel_states().size(), 1u);  // "b" is not a record
  auto a = panel("a");
  // Set before registration, because the saved record is applied when the panel is registered.
  a->default_x = 123;
  manager.register_panel("a", a.get());
  EXPECT_EQ(a->get_geometry(), (PanelGeometry{123, 77, 250, 260}));
}

TEST_F(PanelTest, UnreadableLayoutIsIgnoredWithAWarning) {
  struct Case {
    const char* name;
    std::string content;
    bool warns;
  };
  // A JSON array parses but is not an object, so it is ignored without a warning. The 100,000-deep
  // brackets must end as a parse warning rather than a crash.
  const Case cases[] = {
      {"not JSON", "{not json", true},
      {"not an object", "[1, 2]", false},
      {"empty", "", true},
      {"nested too deep", "{\"a\": " + std::string(100'000, '[') + std::string(100'000, ']') + "}", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_layout(c.content);
    log::ScopedLogCapture capture;
    PanelManager manager(nullptr);
    EXPECT_TRUE(manager.panel_states().empty());
    EXPECT_EQ(capture.contains(Level::Warning, "Could not load panel states: "), c.warns);
    auto a = panel("a");
    manager.register_panel("a", a.get());
    // With no usable record, registration leaves the panel hidden.
    EXPECT_FALSE(a->is_visible());
  }
}

TEST_F(PanelTest, FailedSaveOnlyWarns) {
  PanelManager manager(nullptr);
  auto a = panel("a");
  manager.register_panel("a", a.get());
  // The rename of the finished file is made to fail; save_panel_states must turn that into a
  // warning, not an exception.
  FileFaultInjector fail({.fail_rename = true});
  log::ScopedLogCapture capture;
  manager.save_panel_states();
  EXPECT_TRUE(capture.contains(Level::Warning, "Could not save panel states: "));
}

struct LayoutWriteFault {
  const char* name;
  FileFaultInjector::Plan plan;
};

class PanelLayoutWriteFaults : public PanelTest, public ::testing::WithParamInterface<LayoutWriteFault> {};

// The first save, outside any fault, gives the file whose bytes must survive every failed write.
TEST_P(PanelLayoutWriteFaults, WarnKeepTheOldFileAndLeaveNoTemporaryFile) {
  PanelManager manager(nullptr);
  auto a = panel("a");
  manager.register_panel("a", a.get());
  manager.save_panel_states();
  const auto folder = home.path() / ".qiro_studio";
  const std::string before = testing::read_bytes(folder / "panel_layout.json");
  {
    // Showing and moving the panel save the layout too: all inside the fault.
    FileFaultInjector fault(GetParam().plan);
    // The capture must start before show(), because show and set_geometry save the layout inside
    // the fault too.
    log::ScopedLogCapture capture;
    a->show();
    a->set_geometry(10, 20, 330, 440);
    manager.save_panel_states();
    EXPECT_TRUE(capture.contains(Level::Warning, "Could not save panel states: "));
  }
  EXPECT_EQ(testing::read_bytes(folder / "panel_layout.json"), before);
  std::vector<std::filesystem::path> files;
  // Every name in the folder is listed, so any leftover temporary file would fail the comparison.
  for (const auto& entry : std::filesystem::directory_iterator(folder)) files.push_back(entry.path().filename());
  EXPECT_EQ(files, std::vector<std::filesystem::path>{"panel_layout.json"});
}

// Each plan fails at a different stage of the write: the open, after 20 bytes, or the final
// rename. The name lambda turns each case name into the test name suffix.
INSTANTIATE_TEST_SUITE_P(Faults, PanelLayoutWriteFaults,
                         ::testing::Values(LayoutWriteFault{"AtOpen", {.fail_open = true}},
                                           LayoutWriteFault{"Midway", {.fail_after_bytes = 20}},
                                           LayoutWriteFault{"AtRename", {.fail_rename = true}}),
                         [](const ::testing::TestParamInfo<LayoutWriteFault>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(PanelTest, ManagerIgnoresUnknownIds) {
  PanelManager manager(nullptr);
  // Each call with an unregistered id must do nothing rather than fail.
  manager.show_panel("nothing");
  manager.toggle_panel("nothing");
  manager.hide_panel("nothing");
  EXPECT_FALSE(manager.is_panel_visible("nothing"));
  // Expects the settings folder to exist even though no panel was ever saved.
  EXPECT_TRUE(std::filesystem::is_directory(home.path() / ".qiro_studio"));
}

}  // namespace
}  // namespace qiro::gui
