/*
 * Receives head-tracker OSC datagrams over UDP and passes the tracker's orientation to the audio
 * engine, with settings loaded from and saved to a file. The constructor loads the settings, wires
 * the socket and a single-shot idle timer, then binds through listen(); each setter changes one
 * setting, saves it and, for socket settings, rebinds. Each batch with an accepted datagram
 * updates the engine and restarts the idle timer, whose timeout marks the receiver idle.
 * status_changed fires at once on state changes, but while readings stream in at most once per
 * kStatusIntervalMs.
 */
#include "gui/head_tracker_receiver.h"

#include <fmt/format.h>

#include <cmath>
#include <utility>

#include "core/base/logging.h"
#include "core/native_spatial_player.h"

namespace qiro::gui {
namespace {

Logger& logger() { return get_logger("gui.head_tracker_receiver"); }

// Both loopback spellings map to Qt's loopback constants; other text is parsed as an address, and
// text that is not one gives a null address, which listen() reports as an error.
QHostAddress host_of(const std::string& address) {
  if (address == "localhost" || address == "127.0.0.1") return QHostAddress(QHostAddress::LocalHost);
  if (address == "::1") return QHostAddress(QHostAddress::LocalHostIPv6);
  return QHostAddress(QString::fromStdString(address));
}

}  // namespace

HeadTrackerReceiver::HeadTrackerReceiver(NativeSpatialAudioEngine& engine, std::filesystem::path settings_file,
                                         QObject* parent, int idle_ms)
    : QObject(parent), engine_(engine), settings_file_(std::move(settings_file)), socket_(this), idle_timer_(this) {
  settings_ = HeadTrackerSettings::load(settings_file_);
  tracker_.set_inverts(settings_.inverts);
  idle_timer_.setSingleShot(true);
  idle_timer_.setInterval(idle_ms);
  connect(&idle_timer_, &QTimer::timeout, this, [this] { become_idle(); });
  connect(&socket_, &QUdpSocket::readyRead, this, [this] { read_datagrams(); });
  since_status_.start();
  listen();
}

HeadTrackerReceiver::~HeadTrackerReceiver() = default;

// Every rebind starts from a closed socket, no error and not receiving; when disabled the socket
// stays closed and only the status is announced.
void HeadTrackerReceiver::listen() {
  socket_.close();
  bind_error_.clear();
  if (receiving_) receiving_ = false;
  idle_timer_.stop();
  if (settings_.enabled) {
    const QHostAddress host = host_of(settings_.address);
    if (host.isNull()) {
      bind_error_ = QString::fromStdString(fmt::format("\"{}\" is not an IP address", settings_.address));
    } else if (!socket_.bind(host, static_cast<quint16>(settings_.port), QAbstractSocket::DontShareAddress)) {
      bind_error_ = socket_.errorString();
      socket_.close();
    }
    if (!bind_error_.isEmpty()) {
      logger().warning("Head tracker: cannot listen on UDP {} port {}: {}", settings_.address, settings_.port,
                       bind_error_.toStdString());
    } else {
      logger().info("Head tracker: listening for OSC on UDP {} port {}", bound_address().toString().toStdString(),
                    bound_port());
    }
  }
  announce(true);
}

void HeadTrackerReceiver::read_datagrams() {
  bool accepted = false;
  while (socket_.hasPendingDatagrams()) {
    QHostAddress sender;
    quint16 sender_port = 0;
    // A datagram longer than the buffer is read cut short, still longer than
    // any message accepted, and refused as too large.
    const qint64 size = socket_.readDatagram(reinterpret_cast<char*>(buffer_.data()),
                                             static_cast<qint64>(buffer_.size()), &sender, &sender_port);
    // A negative size means the read failed; the loop stops and leaves any remaining datagrams for
    // a later readyRead.
    if (size < 0) break;
    ++read_;
    const std::span<const std::uint8_t> datagram(buffer_.data(), static_cast<std::size_t>(size));
    // The sender's text is handed over as a function, so it is only formatted if receive() calls
    // it.
    const auto sender_name = [&sender, &sender_port] {
      return QString("%1:%2").arg(sender.toString()).arg(sender_port).toStdString();
    };
    if (tracker_.receive(datagram, sender_name) == TrackerInputKind::Accepted) {
      accepted = true;
      ++accepted_;
    }
  }
  // A batch with no accepted datagram leaves the orientation, the idle timer and the status
  // untouched.
  if (!accepted) return;
  apply_orientation();
  idle_timer_.start();
  // Only the change from idle to receiving announces at once; later batches go through the
  // throttle in announce().
  const bool was_receiving = std::exchange(receiving_, true);
  announce(!was_receiving);
}

void HeadTrackerReceiver::apply_orientation() { engine_.set_head_orientation(tracker_.orientation()); }

void HeadTrackerReceiver::become_idle() {
  receiving_ = false;
  announce(true);
}

// With now false the signal is skipped unless kStatusIntervalMs has passed since the last one;
// every emission restarts that clock.
void HeadTrackerReceiver::announce(bool now) {
  if (!now && since_status_.elapsed() < kStatusIntervalMs) return;
  since_status_.restart();
  Q_EMIT status_changed();
}

void HeadTrackerReceiver::set_enabled(bool enabled) {
  if (settings_.enabled == enabled) return;
  settings_.enabled = enabled;
  save();
  listen();
}

void HeadTrackerReceiver::set_port(int port) {
  // Ports outside 1..65535 or equal to the current one are ignored, with no save and no rebind.
  if (port <= 0 || port > 65535 || port == settings_.port) return;
  settings_.port = port;
  save();
  listen();
}

void HeadTrackerReceiver::set_address(const QString& address) {
  const std::string text = address.trimmed().toStdString();
  if (text.empty() || text == settings_.address) return;
  settings_.address = text;
  save();
  listen();
}

void HeadTrackerReceiver::set_inverts(const TrackerInverts& inverts) {
  settings_.inverts = inverts;
  tracker_.set_inverts(inverts);
  save();
  // Without a reading yet, the inverts are only stored, so the engine's orientation is not set
  // from an empty tracker.
  if (tracker_.has_reading()) apply_orientation();
  announce(true);
}

void HeadTrackerReceiver::recentre() {
  tracker_.recentre();
  apply_orientation();
  announce(true);
}

void HeadTrackerReceiver::save() const { settings_.save(settings_file_); }

QString HeadTrackerReceiver::status_text() const {
  if (!settings_.enabled) return "Head tracker: off";
  if (!bind_error_.isEmpty())
    return QString::fromStdString(
        fmt::format("Head tracker: cannot listen on UDP port {} ({})", settings_.port, bind_error_.toStdString()));
  // Not receiving covers both the time before the first accepted datagram and the time after the
  // idle timeout.
  if (!receiving_) return "Head tracker: idle";
  const HeadAngles angles = tracker_.angles();
  // Rounding noise around zero shows as 0.0, not -0.0.
  const auto shown = [](double degrees) { return std::abs(degrees) < 0.05 ? 0.0 : degrees; };
  return QString::fromStdString(
      fmt::format("Head tracker: receiving (yaw {:.1f}\u00b0, pitch {:.1f}\u00b0, roll {:.1f}\u00b0)",
                  shown(angles.yaw), shown(angles.pitch), shown(angles.roll)));
}

QString HeadTrackerReceiver::listening_text() const {
  return QString::fromStdString(fmt::format("OSC over UDP on {} port {}", settings_.address, settings_.port));
}

}  // namespace qiro::gui
