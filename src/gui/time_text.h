#pragma once
// "M:SS" text of a time in seconds, as the sources list and the transport
// show durations and play times: whole minutes (toward zero), then the whole
// seconds within the minute in two digits. 75.9 -> "1:15", 3600 -> "60:00".

#include <QString>
#include <cmath>

namespace qiro::gui {

inline QString format_minutes_seconds(double seconds) {
  const auto minutes = static_cast<long long>(std::trunc(seconds / 60.0));
  const auto rest = static_cast<long long>(std::trunc(std::fmod(seconds, 60.0)));
  return QString("%1:%2").arg(minutes).arg(rest, 2, 10, QChar('0'));
}

}  // namespace qiro::gui
