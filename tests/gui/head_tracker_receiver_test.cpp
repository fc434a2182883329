// The head tracker's receiver end to end: datagrams sent from a test socket
// to the listening port turn what the running engine renders from its next
// block; recentre, inverts, bad input, the bound address, the port and
// on/off choices, the status line.
#include "gui/head_tracker_receiver.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QUdpSocket>
#include <cmath>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/binaural_decoder.h"
#include "core/native_spatial_player.h"
#include "gui/gui_test_environment.h"
#include "support/fake_audio_output.h"
#include "support/temp_dir.h"
#include "support/tone_analysis.h"

namespace qiro::gui {
namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr int kRate = 48000;
constexpr std::size_t kBlock = 1024;

Bytes osc(const std::string& address, const std::vector<float>& values) {
  Bytes out(256);
  out.resize(osc::encode_message(address, values, out));
  return out;
}

// A UDP port on loopback that nothing holds right now.
int free_port() {
  QUdpSocket probe;
  EXPECT_TRUE(probe.bind(QHostAddress::LocalHost, 0));
  return probe.localPort();
}

// Runs the event loop until `done` holds (at most 5 s).
bool wait_for(const std::function<bool()>& done) {
  QElapsedTimer clock;
  clock.start();
  while (!done() && clock.elapsed() < 5000) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  return done();
}

double lean_db(const std::vector<float>& block) {
  return 20.0 * std::log10(testing::rms(testing::channel_of(block, 0)) / testing::rms(testing::channel_of(block, 1)));
}

class HeadTrackerReceiverTest : public ::testing::Test {
 protected:
  HeadTrackerReceiverTest() {
    HeadTrackerSettings settings;
    settings.port = free_port();
    settings.save(settings_file);
    head = load_binaural_head("", 3, kRate, kBlock);
    engine.set_binaural_head(head.decoder);
    engine.set_output_limiter(false);
    std::mt19937 generator(3);
    std::uniform_real_distribution<double> uniform(-0.3, 0.3);
    std::vector<double> samples(kBlock * 64);
    for (double& s : samples) s = uniform(generator);
    engine.load_sources({{"ahead", AudioBuffer::make_1d(samples), Value::position(0.0, 0.0, 2.0), Value("1")}});
    engine.play();
  }

  HeadTrackerReceiver& receiver() {
    if (!receiver_) receiver_ = std::make_unique<HeadTrackerReceiver>(engine, settings_file, nullptr, 2000);
    return *receiver_;
  }
  // Sends one datagram and waits until the receiver has read it.
  void send(const Bytes& bytes) {
    const long long before = receiver().datagrams_read();
    const qint64 sent =
        sender.writeDatagram(reinterpret_cast<const char*>(bytes.data()), static_cast<qint64>(bytes.size()),
                             QHostAddress::LocalHost, receiver().bound_port());
    ASSERT_EQ(sent, static_cast<qint64>(bytes.size()));
    ASSERT_TRUE(wait_for([&] { return receiver().datagrams_read() > before; }));
  }
  // One block from the running stream.
  std::vector<float> block() { return fake.render(kBlock); }

  testing::TempDir folder;
  std::filesystem::path settings_file = folder / "head_tracker.json";
  testing::FakeAudioOutput fake;
  NativeSpatialAudioEngine engine{fake, kRate, static_cast<int>(kBlock)};
  BinauralHead head;
  QUdpSocket sender;
  std::unique_ptr<HeadTrackerReceiver> receiver_;
};

struct TurnCase {
  const char* name;
  const char* address;
  std::vector<float> values;
};

class HeadTurnDatagram : public HeadTrackerReceiverTest, public ::testing::WithParamInterface<TurnCase> {};

// Each address's message for a head turned 90 degrees to the right.
TEST_P(HeadTurnDatagram, PutsASourceAheadOnTheLeftFromTheNextBlock) {
  ASSERT_TRUE(receiver().listening());
  block();
  EXPECT_NEAR(lean_db(block()), 0.0, 1.0) << "ahead: both ears alike";
  send(osc(GetParam().address, GetParam().values));
  EXPECT_GT(lean_db(block()), 3.0) << "the next block already leans left";
  EXPECT_GT(lean_db(block()), 10.0);
  EXPECT_TRUE(receiver().receiving());
  EXPECT_TRUE(receiver().status_text().startsWith("Head tracker: receiving")) << receiver().status_text().toStdString();
  EXPECT_TRUE(receiver().status_text().contains("yaw 90.0")) << receiver().status_text().toStdString();
}

const float kHalf = static_cast<float>(std::sqrt(0.5));

INSTANTIATE_TEST_SUITE_P(
    Addresses, HeadTurnDatagram,
    ::testing::Values(TurnCase{"Ypr", "/ypr", {90, 0, 0}}, TurnCase{"Quaternion", "/quaternion", {kHalf, 0, kHalf, 0}},
                      TurnCase{"SceneRotatorYpr", "/SceneRotator/ypr", {90, 0, 0}},
                      TurnCase{"SceneRotatorQuaternions", "/SceneRotator/quaternions", {kHalf, 0, 0, kHalf}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HeadTrackerReceiverTest, RecentreTakesTheTrackedHeadAsAhead) {
  send(osc("/ypr", {90, 0, 0}));
  block();
  EXPECT_GT(lean_db(block()), 10.0);
  receiver().recentre();
  block();
  EXPECT_NEAR(lean_db(block()), 0.0, 1.0) << "the turned head now faces the source";
  send(osc("/ypr", {0, 0, 0}));
  block();
  EXPECT_LT(lean_db(block()), -10.0) << "turning back to the old ahead is a turn to the left";
}

TEST_F(HeadTrackerReceiverTest, InvertedYawTurnsTheOtherWayAndIsKept) {
  receiver().set_inverts({true, false, false});
  send(osc("/ypr", {90, 0, 0}));
  block();
  EXPECT_LT(lean_db(block()), -10.0) << "the source is on the right";
  EXPECT_TRUE(HeadTrackerSettings::load(settings_file).inverts.yaw);
  receiver().set_inverts({});
  block();
  EXPECT_GT(lean_db(block()), 10.0) << "clearing the invert applies to the last message at once";
}

TEST_F(HeadTrackerReceiverTest, GarbageDatagramsChangeNothing) {
  send(osc("/ypr", {30, 10, 0}));
  const Quaternion before = engine.head_orientation();
  Bytes nan = osc("/ypr", {1, 2, 3});
  nan[16] = 0x7f, nan[17] = 0xc0;
  const Bytes ypr = osc("/ypr", {1, 2, 3});
  const std::vector<Bytes> garbage{
      Bytes(ypr.begin(), ypr.end() - 4),  // truncated
      Bytes(ypr.begin(), ypr.end() - 1),  // not a multiple of 4
      osc("/ypr", {1, 2}),                // wrong type tags for the address
      osc("/quaternion", {0, 0, 0, 0}),   // not a rotation
      nan,                                // NaN
      osc("/orientation", {1, 2, 3}),     // unknown address
      Bytes(65000, '/'),                  // 64 KB
      Bytes{'#', 'b', 'u', 'n', 'd', 'l', 'e', 0},
  };
  for (const Bytes& bytes : garbage) send(bytes);
  EXPECT_EQ(receiver().messages_accepted(), 1);
  const Quaternion after = engine.head_orientation();
  EXPECT_EQ(after.w, before.w);
  EXPECT_EQ(after.x, before.x);
  EXPECT_EQ(after.y, before.y);
  EXPECT_EQ(after.z, before.z);
  EXPECT_TRUE(receiver().listening());
}

TEST_F(HeadTrackerReceiverTest, ListensOnLoopbackOnlyUnlessAnotherAddressIsEntered) {
  ASSERT_TRUE(receiver().listening());
  EXPECT_EQ(receiver().bound_address(), QHostAddress(QHostAddress::LocalHost));
  EXPECT_TRUE(receiver().bound_address().isLoopback());

  receiver().set_address("0.0.0.0");
  ASSERT_TRUE(receiver().listening());
  EXPECT_EQ(receiver().bound_address(), QHostAddress(QHostAddress::AnyIPv4));
  EXPECT_EQ(HeadTrackerSettings::load(settings_file).address, "0.0.0.0");

  receiver().set_address("not an address");
  EXPECT_FALSE(receiver().listening());
  EXPECT_TRUE(receiver().status_text().contains("not an IP address")) << receiver().status_text().toStdString();
}

TEST_F(HeadTrackerReceiverTest, PortInUseIsShownWithThePort) {
  QUdpSocket holder;
  ASSERT_TRUE(holder.bind(QHostAddress::LocalHost, 0, QAbstractSocket::DontShareAddress));
  HeadTrackerSettings settings = HeadTrackerSettings::load(settings_file);
  settings.port = holder.localPort();
  settings.save(settings_file);
  EXPECT_FALSE(receiver().listening());
  const QString status = receiver().status_text();
  EXPECT_TRUE(status.startsWith("Head tracker: cannot listen on UDP port")) << status.toStdString();
  EXPECT_TRUE(status.contains(QString::number(holder.localPort()))) << status.toStdString();
}

TEST_F(HeadTrackerReceiverTest, PortAndOnOffAreAppliedAndKept) {
  const int other = free_port();
  receiver().set_port(other);
  ASSERT_TRUE(receiver().listening());
  EXPECT_EQ(receiver().bound_port(), other);
  send(osc("/ypr", {45, 0, 0}));
  EXPECT_EQ(receiver().messages_accepted(), 1);

  receiver().set_enabled(false);
  EXPECT_FALSE(receiver().listening());
  EXPECT_EQ(receiver().status_text(), "Head tracker: off");

  HeadTrackerReceiver again(engine, settings_file);
  EXPECT_FALSE(again.listening());
  EXPECT_EQ(again.settings().port, other);
  again.set_enabled(true);
  EXPECT_TRUE(again.listening());
  EXPECT_EQ(again.bound_port(), other);
}

TEST_F(HeadTrackerReceiverTest, StatusGoesIdleWithoutMessages) {
  receiver_ = std::make_unique<HeadTrackerReceiver>(engine, settings_file, nullptr, 50);
  EXPECT_EQ(receiver().status_text(), "Head tracker: idle");
  int changes = 0;
  QObject::connect(receiver_.get(), &HeadTrackerReceiver::status_changed, [&changes] { ++changes; });
  send(osc("/ypr", {-20, 5, 0}));
  EXPECT_EQ(receiver().status_text(), "Head tracker: receiving (yaw -20.0\u00b0, pitch 5.0\u00b0, roll 0.0\u00b0)");
  EXPECT_TRUE(wait_for([&] { return !receiver().receiving(); }));
  EXPECT_EQ(receiver().status_text(), "Head tracker: idle");
  EXPECT_GE(changes, 2);
}

}  // namespace
}  // namespace qiro::gui
