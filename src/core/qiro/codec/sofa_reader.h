#pragma once
// Measured head-related impulse responses from SOFA files (AES69, convention
// SimpleFreeFieldHRIR), read through libmysofa. This file is the only place
// that talks to libmysofa.
//
// Axes. SOFA places the listener with x ahead, y to the left and z up, and
// measures azimuth counter-clockwise seen from above (90 deg is left),
// elevation upward, in degrees. The codec has x to the right, y up and z
// ahead, with azimuth from ahead toward +x (90 deg is right), elevation
// upward, in radians. So, once, on reading:
//   codec azimuth   = -SOFA azimuth, reduced into [0, 2 pi)
//   codec elevation =  SOFA elevation (clamped to [-pi/2, pi/2])
//   codec distance  =  SOFA distance
// or in Cartesian terms codec (x, y, z) = SOFA (-y, z, x).
//
// Ears. Receiver 0 is the left ear and receiver 1 the right, as SOFA files
// are written (libmysofa accepts only files whose first receiver has y >= 0,
// apart from files of an old writer that swapped the positions but not the
// data).
//
// Rate. The impulse responses are resampled here, not by libmysofa:
// mysofa_open would also normalise their loudness, and mysofa_resample
// changes the gain from one version to the next (1.3.1 keeps the sample
// values, so a response taken from 44.1 to 48 kHz comes out 0.74 dB louder).
// The resampling is band-limited (FFT, bin for bin) and keeps the frequency
// response as measured: levels stay those of the file. A filter of N taps
// at rate r becomes ceil(N * rate / r) taps.

#include <chrono>
#include <string>

#include "core/qiro/codec/binauralizer.h"
#include "core/qiro/codec/utils.h"

namespace qiro::codec {

// The codec direction of a SOFA direction given in degrees.
SphericalCoord sofa_direction_to_codec(double azimuth_degrees, double elevation_degrees, double distance);

// A measured database: "sample_rate" the rate asked for, "positions" and
// "hrtf_dict" in the file's measurement order (codec angles), "max_order" the
// highest order the measured directions support, up to kMaxMeasuredSHOrder,
// "convention" "SimpleFreeFieldHRIR", "version" the file's convention
// version, "source_file" the path as given; no "sh_hrtfs" (they are fitted on
// first use). Delays stored beside the impulse responses are applied as
// leading zeros, rounded to whole samples.
//
// Throws std::invalid_argument "Cannot read HRTF file {path}: {reason}",
// the reason being libmysofa's (for example "invalid format", or the system's
// text for a file that cannot be opened), followed by what was wrong where
// the file says so (another convention, a receiver count other than 2), or
// the field that holds a value no measured head has, named with the
// measurement and receiver: a sampling rate outside 8 to 384 kHz or not a
// whole number, a delay that is not finite, negative or longer than one
// second, a source position that is not finite. A file that libmysofa has
// not read within `time_limit` is refused ("the file is damaged (still
// unread after 10 seconds)"): a few damaged files keep it reading for ever,
// on a thread that is then left behind at idle priority. A `sample_rate` outside 8 to 384 kHz throws
// "Invalid HRTF sample rate: {sample_rate}".
inline constexpr std::chrono::milliseconds kSofaReadTimeLimit{10000};
HRTFData read_sofa_hrtf_database(const std::string& path, int sample_rate,
                                 std::chrono::milliseconds time_limit = kSofaReadTimeLimit);

}  // namespace qiro::codec
