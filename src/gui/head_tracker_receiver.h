#pragma once
// Listens for a head tracker's OSC messages on UDP while the application
// runs, and turns the listener's head in the real-time engine with them
// (core/head_tracking.h has the messages and their conventions).
//
// It binds the loopback address (127.0.0.1), port 9001 by default; another
// address only when the user enters one. Port, address, on/off and the
// per-axis inverts are the user's choices, kept in
// ~/.qiro_studio/head_tracker.json. A port that cannot be bound (in use, say)
// is shown in the status with the port.
//
// Every accepted message goes to the engine at once
// (NativeSpatialAudioEngine::set_head_orientation), so the next audio block
// renders with it. The status reads "Head tracker: receiving" with the last
// orientation while messages arrive, and "Head tracker: idle" once none came
// for two seconds.
//
// Threads: GUI thread only (the socket's datagrams are read from the event
// loop). Of each datagram at most HeadTracker::kMaxDatagramBytes + 4 bytes
// are read, into a buffer of its own; the audio thread sees only the
// engine's published rotation.

#include <QElapsedTimer>
#include <QHostAddress>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QUdpSocket>
#include <array>
#include <cstdint>
#include <filesystem>

#include "core/head_tracking.h"

namespace qiro {
class NativeSpatialAudioEngine;
}

namespace qiro::gui {

class HeadTrackerReceiver : public QObject {
  Q_OBJECT
 public:
  static constexpr int kIdleMs = 2000;
  // The status line changes at most this often while messages stream in.
  static constexpr int kStatusIntervalMs = 100;

  // Reads the saved settings from `settings_file` and starts listening when
  // they say so.
  explicit HeadTrackerReceiver(NativeSpatialAudioEngine& engine,
                               std::filesystem::path settings_file = HeadTrackerSettings::file(),
                               QObject* parent = nullptr, int idle_ms = kIdleMs);
  ~HeadTrackerReceiver() override;

  const HeadTrackerSettings& settings() const { return settings_; }
  // Each change applies at once (listening again where needed) and is saved.
  void set_enabled(bool enabled);
  void set_port(int port);
  // An IP address (IPv4 or IPv6); "localhost" is the loopback address.
  void set_address(const QString& address);
  void set_inverts(const TrackerInverts& inverts);
  // Takes the tracker's current orientation as straight ahead.
  void recentre();

  bool listening() const { return socket_.state() == QAbstractSocket::BoundState; }
  QHostAddress bound_address() const { return socket_.localAddress(); }
  quint16 bound_port() const { return socket_.localPort(); }
  // Whether a message was accepted in the last idle interval.
  bool receiving() const { return receiving_; }
  const HeadTracker& tracker() const { return tracker_; }
  // Datagrams read, and messages accepted among them, since the start.
  long long datagrams_read() const { return read_; }
  long long messages_accepted() const { return accepted_; }

  // One line for the player: "Head tracker: receiving (yaw ...)",
  // "Head tracker: idle", "Head tracker: off", or why it cannot listen.
  QString status_text() const;
  // Where it listens (or would), for a tooltip.
  QString listening_text() const;

 Q_SIGNALS:
  void status_changed();

 private:
  void listen();
  void read_datagrams();
  void become_idle();
  void apply_orientation();
  void save() const;
  void announce(bool now);

  NativeSpatialAudioEngine& engine_;
  std::filesystem::path settings_file_;
  HeadTrackerSettings settings_;
  HeadTracker tracker_;
  QUdpSocket socket_;
  QTimer idle_timer_;
  QElapsedTimer since_status_;
  QString bind_error_;
  bool receiving_ = false;
  long long read_ = 0;
  long long accepted_ = 0;
  std::array<std::uint8_t, HeadTracker::kMaxDatagramBytes + 4> buffer_{};
};

}  // namespace qiro::gui
