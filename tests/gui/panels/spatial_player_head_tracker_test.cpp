// The head tracker in the spatial player: its status line (receiving with
// the orientation, idle, a port that cannot be used), Recentre by button and
// by key.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QUdpSocket>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/state_manager.h"
#include "gui/error_dialogs.h"
#include "gui/gui_test_environment.h"
#include "gui/head_tracker_receiver.h"
#include "gui/panels/spatial_player.h"
#include "player_test_support.h"
#include "support/fake_audio_output.h"
#include "support/temp_dir.h"

namespace qiro::gui {
namespace {

// Tests the spatial player's head tracker status and recentring, using a real HeadTrackerReceiver
// that listens on a loopback UDP port. The fixture writes the port into a settings file, builds
// the receiver from the scene's playback engine and that file, and hands it to the player through
// the panel context. send_ypr encodes an OSC "/ypr" message, sends it over UDP, and waits until
// the receiver's accepted-message count rises, so each assertion sees the processed message.
// wait_for pumps the Qt event loop in 10 ms slices until its condition holds or 5 seconds pass,
// then returns the condition's final value.
bool wait_for(const std::function<bool()>& done) {
  QElapsedTimer clock;
  clock.start();
  while (!done() && clock.elapsed() < 5000) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  return done();
}

// The constructor resets the global state manager so no scene state leaks between tests; members
// are built in declaration order, so home and fake_output exist before the scene that uses them.
class PlayerHeadTrackerTest : public ::testing::Test {
 protected:
  PlayerHeadTrackerTest() { reset_state_manager_for_testing(); }

  // A player whose receiver listens on `port` (a free one by default).
  std::unique_ptr<SpatialPlayer> open_player(int port = 0) {
    HeadTrackerSettings settings;
    // With port 0, a probe socket binds any free loopback port and reads its number; the probe is
    // destroyed at the end of this block, which leaves the port free for the receiver.
    if (port == 0) {
      QUdpSocket probe;
      EXPECT_TRUE(probe.bind(QHostAddress::LocalHost, 0));
      port = probe.localPort();
    }
    settings.port = port;
    // The receiver reads its port from this file, so the settings must be saved before the
    // receiver is constructed.
    settings.save(home.path() / "head_tracker.json");
    receiver = std::make_unique<HeadTrackerReceiver>(scene.playback().engine(), home.path() / "head_tracker.json");
    PanelContext context = scene.context();
    // The context is a copy, so setting head_tracker here changes only this player's view and not
    // the scene's shared context.
    context.head_tracker = receiver.get();
    auto player = std::make_unique<SpatialPlayer>(context, nullptr, SpatialPlayerOptions{&joysticks, scheduler});
    player->refresh_sources();
    player->show();
    // Running the idle work draws the first frame, so the status label and buttons show their
    // initial state before the test reads them.
    scheduler->run_idle();
    return player;
  }
  void send_ypr(float yaw, float pitch, float roll) {
    // The 64-byte buffer is shrunk to the length that encode_message reports, so only the encoded
    // message is sent.
    std::vector<std::uint8_t> bytes(64);
    const float values[] = {yaw, pitch, roll};
    bytes.resize(osc::encode_message("/ypr", values, bytes));
    // The count taken before sending lets the wait check for any rise rather than a fixed total,
    // which keeps repeated sends in one test correct.
    const long long before = receiver->messages_accepted();
    sender.writeDatagram(reinterpret_cast<const char*>(bytes.data()), static_cast<qint64>(bytes.size()),
                         QHostAddress::LocalHost, receiver->bound_port());
    // An ASSERT inside a helper ends only the helper, so a message that never arrives fails the
    // test without stopping its later lines.
    ASSERT_TRUE(wait_for([&] { return receiver->messages_accepted() > before; }));
  }

  testing::ScopedTempHome home;
  testing::FakeAudioOutput fake_output;
  ScopedAudioOutput use_output{fake_output};
  RecordingDialogBackend boxes;
  ScopedDialogBackend use_boxes{boxes};
  testing::TestScene scene{home.path(), fake_output};
  testing::FakeJoystickLibrary joysticks;
  std::shared_ptr<testing::ManualScheduler> scheduler = std::make_shared<testing::ManualScheduler>();
  std::unique_ptr<HeadTrackerReceiver> receiver;
  QUdpSocket sender;
};

TEST_F(PlayerHeadTrackerTest, ShowsIdleThenReceivingWithTheOrientation) {
  auto player = open_player();
  ASSERT_NE(player->head_tracker_label(), nullptr);
  EXPECT_EQ(player->head_tracker_label()->text().toStdString(), "Head tracker: idle");
  EXPECT_FALSE(player->recentre_button()->isEnabled()) << "nothing to recentre before a message";
  send_ypr(90, 0, 0);
  EXPECT_EQ(player->head_tracker_label()->text().toStdString(),
            "Head tracker: receiving (yaw 90.0\u00b0, pitch 0.0\u00b0, roll 0.0\u00b0)");
  EXPECT_TRUE(player->recentre_button()->isEnabled());
}

TEST_F(PlayerHeadTrackerTest, APortInUseShowsInThePlayerWithThePort) {
  QUdpSocket holder;
  // DontShareAddress keeps the port held exclusively, so the receiver's bind to it must fail and
  // the label must report that port.
  ASSERT_TRUE(holder.bind(QHostAddress::LocalHost, 0, QAbstractSocket::DontShareAddress));
  auto player = open_player(holder.localPort());
  const QString text = player->head_tracker_label()->text();
  EXPECT_TRUE(text.startsWith("Head tracker: cannot listen on UDP port " + QString::number(holder.localPort())))
      << text.toStdString();
}

TEST_F(PlayerHeadTrackerTest, RecentreButtonAndKeyTakeTheHeadAsAhead) {
  auto player = open_player();
  send_ypr(90, 0, 0);
  // The first message sets a yaw of 90° from the start, so the head orientation reads 90°.
  EXPECT_NEAR(head_angles_of(player->spatial_engine().head_orientation()).yaw, 90.0, 1e-3);
  player->recentre_button()->click();
  // After recentring, the current head pose becomes the reference, so the engine's orientation is
  // the identity quaternion (w = 1).
  EXPECT_NEAR(player->spatial_engine().head_orientation().w, 1.0, 1e-9);

  send_ypr(120, 0, 0);
  // The yaw is relative to the recentred pose: 120° − 90° = 30°.
  EXPECT_NEAR(head_angles_of(player->spatial_engine().head_orientation()).yaw, 30.0, 1e-3);
  QTest::keyClick(player->canvas(), Qt::Key_C);
  EXPECT_NEAR(player->spatial_engine().head_orientation().w, 1.0, 1e-9);
  // The head tracker changes only the head orientation; the azimuth set by keys and mouse is a
  // separate value and stays at 0.
  EXPECT_EQ(player->listener_rot().azimuth, 0.0) << "the player's own look stays";
}

}  // namespace
}  // namespace qiro::gui
