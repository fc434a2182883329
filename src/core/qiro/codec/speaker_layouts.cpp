/*
 * Holds a fixed table of loudspeaker layouts, finds one by name, and builds a decoding matrix with
 * one row per WAV channel. For every layout but stereo, AllRAD runs on the non-LFE directions in
 * radians, and its rows are then put back at their channels' positions, so LFE rows stay zero.
 * Stereo is a downmix of the 5.1 matrix, so it needs the 5.1 entry in the table.
 */
#include "core/qiro/codec/speaker_layouts.h"

#include <cmath>

#include "core/qiro/codec/allrad.h"

namespace qiro::codec {

namespace {

// BS.2051 systems B (0+5+0), I (0+7+0) and J (4+7+0), azimuths negated.
const SpeakerChannel kFL{"FL", -30, 0}, kFR{"FR", 30, 0}, kFC{"FC", 0, 0}, kLFE{"LFE", 0, 0, true};
// The 5.1 surround pair sits at +-110 but has the same BL/BR labels as the +-135 back pair of 7.1.
const SpeakerChannel kSurroundL{"BL", -110, 0}, kSurroundR{"BR", 110, 0};
const SpeakerChannel kBL{"BL", -135, 0}, kBR{"BR", 135, 0}, kSL{"SL", -90, 0}, kSR{"SR", 90, 0};
const SpeakerChannel kTFL{"TFL", -45, 30}, kTFR{"TFR", 45, 30}, kTBL{"TBL", -135, 30}, kTBR{"TBR", 135, 30};

constexpr double kDownmixGain = 0.70710678118654752;  // -3 dB, ITU-R BS.775

}  // namespace

const std::vector<SpeakerLayout>& speaker_layouts() {
  // Built once on the first call, so the pointers that find_speaker_layout returns stay valid for
  // the rest of the program.
  static const std::vector<SpeakerLayout> layouts{
      {"stereo", 0x3, {kFL, kFR}},
      {"5.1", 0x3F, {kFL, kFR, kFC, kLFE, kSurroundL, kSurroundR}},
      {"7.1", 0x63F, {kFL, kFR, kFC, kLFE, kBL, kBR, kSL, kSR}},
      {"7.1.4", 0x2D63F, {kFL, kFR, kFC, kLFE, kBL, kBR, kSL, kSR, kTFL, kTFR, kTBL, kTBR}},
  };
  return layouts;
}

const SpeakerLayout* find_speaker_layout(std::string_view name) {
  for (const SpeakerLayout& layout : speaker_layouts())
    if (layout.name == name) return &layout;
  return nullptr;
}

Eigen::MatrixXd layout_decoding_matrix(const SpeakerLayout& layout, int order) {
  if (layout.name == "stereo") {
    // L + 0.7071 C + 0.7071 Ls, R + 0.7071 C + 0.7071 Rs (LFE left out).
    const Eigen::MatrixXd surround = layout_decoding_matrix(*find_speaker_layout("5.1"), order);
    Eigen::MatrixXd downmix = Eigen::MatrixXd::Zero(2, surround.rows());
    downmix(0, 0) = 1.0;
    downmix(1, 1) = 1.0;
    downmix(0, 2) = downmix(1, 2) = kDownmixGain;
    downmix(0, 4) = kDownmixGain;
    downmix(1, 5) = kDownmixGain;
    return downmix * surround;
  }
  std::vector<LoudspeakerDirection> mains;
  for (const SpeakerChannel& channel : layout.channels) {
    if (!channel.lfe)
      mains.push_back({channel.azimuth_degrees * M_PI / 180.0, channel.elevation_degrees * M_PI / 180.0});
  }
  const Eigen::MatrixXd decoder = allrad_decoding_matrix(order, mains);
  Eigen::MatrixXd rows = Eigen::MatrixXd::Zero(static_cast<Eigen::Index>(layout.channels.size()), decoder.cols());
  Eigen::Index main = 0;
  for (std::size_t c = 0; c < layout.channels.size(); ++c) {
    // main walks the AllRAD rows in the order mains was filled: in 5.1, channel 4 (BL) takes
    // decoder row 3 because the LFE at 3 was skipped.
    if (!layout.channels[c].lfe) rows.row(static_cast<Eigen::Index>(c)) = decoder.row(main++);
  }
  return rows;
}

}  // namespace qiro::codec
