#pragma once
// Spherical-harmonic-domain binaural filters fitted to a measured HRIR set.
//
// An ambisonic signal of a plane wave from direction d is s_c = Y_c(d) x, so
// ear filters F_c render it as sum_c Y_c(d) F_c * x. The fit asks that this
// match the measured response H(d) at every measured direction, frequency
// by frequency, with Y the J x C matrix of harmonics at the J directions:
//
//  - Below a cutoff, regularised least squares:
//      F(f) = (Y^T Y + lambda I)^-1 Y^T H(f).
//    lambda is a small fraction of the mean eigenvalue of Y^T Y. It keeps the
//    fit bounded where no direction was measured (the free KEMAR set has
//    nothing below -40 deg elevation): harmonics that only such a hole could
//    pin down are left near zero instead of growing without limit.
//  - Above it, magnitude least squares: the same solve with the target
//    |H(d, f)| exp(i phase(d, f)), the measured magnitude with the phase that
//    the fit of the previous frequency bin gives at each direction, advanced
//    by the delay common to the whole set (the median onset of its
//    responses) so that the fitted responses stay causal and where the
//    measured ones are. At high frequencies and low orders a plain fit cannot
//    follow the rapid phase changes between directions and spends its few
//    coefficients on them, losing level (timbre, interaural level
//    difference); the ear hears magnitudes there, not interaural phase.
//    Method after Schoerkhuber, Zaunschirm and Hoeldrich, "Binaural
//    rendering of Ambisonic signals via magnitude least squares", DAGA 2018.
//  - The cutoff rises with the order from 1.5 kHz at order 1 (and 0) to
//    2 kHz at order 7, linearly. On the KEMAR set a cutoff at k r = N
//    (4.4 kHz at order 7) gave larger interaural level errors than 2 kHz.
//
// The fit runs in orthonormal harmonics (the codec's N3D) and each channel's
// filters are then divided by the channel's factor against them in the
// normalisation of the signal (the codec's SN3D carries sqrt 2 on m != 0):
// the rendered ears are the same whatever the signal's normalisation.
//
// Filters are taken on a transform of at least twice the measured length (a
// power of two; 1.5 times lost up to 0.4 dB of interaural level at order 3),
// so that the phase chosen above the cutoff has room on both sides of the
// response, and cut back to the measured length with a short fade: rendering
// costs the same as with the measured filters.

#include <memory>

#include "core/qiro/codec/binauralizer.h"
#include "core/qiro/codec/utils.h"

namespace qiro::codec {

inline constexpr int kMaxMeasuredSHOrder = 7;

// The highest order a set of `directions` measurements supports (at least as
// many directions as harmonics), up to kMaxMeasuredSHOrder; 0 for one or none.
int max_fit_order(int directions);

// Where the fit changes from least squares to magnitude least squares, Hz.
double magnitude_fit_cutoff(int order);

// Filters of `order` fitted to the record's "hrtf_dict" at its
// "sample_rate", for signals in `normalization`. Throws std::invalid_argument
// for an order outside 0..kMaxMeasuredSHOrder, one above what the directions
// support, or a record without direction filters.
SHFilterBank fit_sh_hrtfs(const HRTFData& measured, int order, AmbisonicNormalization normalization);

// fit_sh_hrtfs, computed once per (source file, sample rate, order,
// normalisation) for the life of the process. Safe to call from several
// threads; a fit in progress is shared, not repeated.
std::shared_ptr<const SHFilterBank> cached_sh_hrtfs(const HRTFData& measured, int order,
                                                    AmbisonicNormalization normalization);

// Forgets every cached fit (benchmarks time the fit this way).
void clear_sh_hrtf_cache();

}  // namespace qiro::codec
