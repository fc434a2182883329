#pragma once
// The loudspeaker layouts a scene can be rendered to, their WAV channels and
// the matrices that decode the codec's SN3D sound field to them.
//
// Directions are those of ITU-R BS.2051 for the layout, with the azimuth's
// sign turned round: BS.2051 counts azimuths counter-clockwise (left
// positive), the codec clockwise (right positive). The channels are in the
// order of their WAVE_FORMAT_EXTENSIBLE mask bits, so the back pair (+-135)
// comes before the side pair (+-90) in 7.1 and 7.1.4.
//
// Decoding: AllRAD (allrad.h) on the layout's loudspeakers at an order of at
// least 3. The LFE channel stays silent: the main loudspeakers carry the
// whole band, as a render for a room without bass management needs. Stereo
// is the ITU downmix of the 5.1 decoding (L + 0.7071 C + 0.7071 Ls, and the
// same on the right), which keeps rear sources at -3 dB where an AllRAD pair
// would lose them.

#include <cstdint>
#include <string_view>
#include <vector>

#include <Eigen/Core>

namespace qiro::codec {

struct SpeakerChannel {
  std::string_view label;        // "FL", "FR", "FC", "LFE", "BL", "BR", "SL", "SR", "TFL", "TFR", "TBL", "TBR"
  double azimuth_degrees = 0.0;  // codec convention: positive to the right
  double elevation_degrees = 0.0;
  bool lfe = false;
};

struct SpeakerLayout {
  std::string_view name;  // "stereo", "5.1", "7.1", "7.1.4"
  std::uint32_t channel_mask = 0;
  std::vector<SpeakerChannel> channels;
};

// Every layout, in the order above.
const std::vector<SpeakerLayout>& speaker_layouts();
// The layout of that name; none for another name.
const SpeakerLayout* find_speaker_layout(std::string_view name);

// The lowest order a loudspeaker render decodes at: below it a source
// between two loudspeakers of a dense layout leaks into far ones.
inline constexpr int kLowestSpeakerOrder = 3;

// The layout's channels x (order + 1)^2 decoding matrix (order at least 0;
// callers use at least kLowestSpeakerOrder). A unit source gives the main
// loudspeakers a summed energy near 1.
Eigen::MatrixXd layout_decoding_matrix(const SpeakerLayout& layout, int order);

}  // namespace qiro::codec
