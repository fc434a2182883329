/*
 * Carries out the processing panel's edits on audio buffers and turns edits into records and back.
 * Each sample operation goes through with_samples, which hands a generic lambda a pointer of the
 * buffer's own sample type, so the arithmetic runs in that type. Results are built as new vectors
 * and wrapped by shaped_like in the source's channel count and layout. apply checks an Edit's
 * numbers with finite_gain and frames_of, maps it to those operations, and returns no audio when
 * the edit would change nothing. The kKindNames table holds the edit names that both to_value and
 * edit_from_value use.
 */
#include "integration/audio_edits.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

#include "integration/level_normalization.h"

namespace qiro::audio_edits {

namespace {

// Calls `work(samples, count)` with the buffer's samples in their own type,
// keeping the storage alive meanwhile.
template <class Work>
auto with_samples(const AudioBuffer& audio, Work&& work) {
  const std::shared_ptr<const SampleStorage> storage = audio.storage();
  const std::size_t count = audio.sample_count();
  // Samples start at storage_offset() within the shared storage, and any sample type other than
  // Float64 is read through the 32-bit pointer.
  if (audio.sample_type() == SampleType::Float64) return work(storage->f64() + audio.storage_offset(), count);
  return work(storage->f32() + audio.storage_offset(), count);
}

// A new buffer of the same channel count and layout as `like`.
template <class T>
AudioBufferPtr shaped_like(const AudioBuffer& like, std::vector<T> samples) {
  return AudioBuffer::make(std::move(samples), like.channels(), like.is_one_dimensional());
}

template <class T>
T gain_in_type(double gain) {
  // A NaN or infinite gain, or one that does not come out finite in T, is refused here before any
  // sample is scaled.
  const T typed = static_cast<T>(gain);
  if (!std::isfinite(typed)) throw std::range_error("gain out of the audio's sample range");
  return typed;
}

// Multiplies in place and returns the largest absolute result.
template <class T>
T scale_samples(std::vector<T>& samples, T gain) {
  // Starting at 0 makes an empty vector return 0. A product that overflows to infinity makes the
  // peak infinite, and the throw after the loop reports it.
  T peak = 0;
  for (T& x : samples) {
    x *= gain;
    peak = std::max(peak, std::abs(x));
  }
  if (!std::isfinite(peak)) throw std::range_error("result out of the audio's sample range");
  return peak;
}

// Room for `frames` frames of `channels` samples, or std::length_error.
template <class T>
std::size_t checked_sample_count(std::size_t frames, std::size_t channels) {
  // max_size of an empty vector<T> is the most elements any vector<T> can hold. Comparing frames
  // with limit / channels keeps the check itself from overflowing, and zero channels gives zero
  // samples.
  const std::size_t limit = std::vector<T>().max_size();
  if (channels != 0 && frames > limit / channels) throw std::length_error("not enough memory for the new audio");
  return frames * channels;
}

}  // namespace

// For example, -6 dB gives about 0.501 and +20 dB gives 10. Very large inputs overflow to
// infinity, which finite_gain checks for.
double decibels_to_gain(double db) { return std::pow(10.0, db / 20.0); }

double peak_level(const AudioBuffer& audio) {
  return with_samples(audio, [](const auto* samples, std::size_t count) {
    double peak = 0.0;
    // Each sample is widened to double, so 32-bit and 64-bit audio share one peak type.
    for (std::size_t i = 0; i < count; ++i) peak = std::max(peak, static_cast<double>(std::abs(samples[i])));
    return peak;
  });
}

AudioBufferPtr scaled(const AudioBuffer& audio, double gain) {
  return with_samples(audio, [&](const auto* samples, std::size_t count) {
    using T = std::remove_cv_t<std::remove_reference_t<decltype(*samples)>>;
    // A copy is scaled, so the input stays as it was. The peak returned by scale_samples is
    // ignored here, so results above 1.0 are kept.
    std::vector<T> result(samples, samples + count);
    scale_samples(result, gain_in_type<T>(gain));
    return shaped_like(audio, std::move(result));
  });
}

LimitedResult scaled_within_full_scale(const AudioBuffer& audio, double gain) {
  return with_samples(audio, [&](const auto* samples, std::size_t count) {
    using T = std::remove_cv_t<std::remove_reference_t<decltype(*samples)>>;
    std::vector<T> result(samples, samples + count);
    const T peak = scale_samples(result, gain_in_type<T>(gain));
    // Example: samples 0.5 and -0.8 with gain 2.5 give 1.25 and -2.0. The peak 2.0 is over 1, so
    // they become 0.625 and -1.0.
    const bool limited = peak > T(1);
    // A division, not a multiplication by 1 / peak: the loudest sample then
    // lands on exactly 1.0.
    if (limited)
      for (T& x : result) x /= peak;
    return LimitedResult{shaped_like(audio, std::move(result)), limited};
  });
}

AudioBufferPtr copy_frames(const AudioBuffer& audio, std::size_t begin, std::size_t end) {
  // end is clamped first and begin then to end, so a range that is out of bounds or reversed gives
  // a shorter or empty copy rather than a read past the buffer. Frame f starts at sample f *
  // channels.
  end = std::min(end, audio.frames());
  begin = std::min(begin, end);
  const std::size_t channels = audio.channels();
  return with_samples(audio, [&](const auto* samples, std::size_t) {
    using T = std::remove_cv_t<std::remove_reference_t<decltype(*samples)>>;
    return shaped_like(audio, std::vector<T>(samples + begin * channels, samples + end * channels));
  });
}

FrameRange sounding_range(const AudioBuffer& audio, double threshold) {
  const std::size_t frames = audio.frames();
  const std::size_t channels = audio.channels();
  return with_samples(audio, [&](const auto* samples, std::size_t) {
    const auto sounds = [&](std::size_t frame) {
      const auto* first = samples + frame * channels;
      return std::any_of(first, first + channels, [&](auto x) { return std::abs(static_cast<double>(x)) > threshold; });
    };
    std::size_t begin = 0;
    while (begin < frames && !sounds(begin)) ++begin;
    // When no frame sounds, an empty buffer included, the whole range comes back, and apply treats
    // that as nothing to trim.
    if (begin == frames) return FrameRange{0, frames};
    std::size_t end = frames;
    while (!sounds(end - 1)) --end;
    return FrameRange{begin, end};
  });
}

AudioBufferPtr with_silence(const AudioBuffer& audio, std::size_t position, std::size_t silence_frames) {
  const std::size_t frames = audio.frames();
  const std::size_t channels = audio.channels();
  position = std::min(position, frames);
  return with_samples(audio, [&](const auto* samples, std::size_t count) {
    using T = std::remove_cv_t<std::remove_reference_t<decltype(*samples)>>;
    // frames + silence_frames could wrap around size_t, so the sum is checked before
    // checked_sample_count multiplies it by the channel count.
    if (silence_frames > std::numeric_limits<std::size_t>::max() - frames)
      throw std::length_error("not enough memory for the new audio");
    // The vector is value-initialised, so the gap already holds zeros and only the two source
    // parts are copied. Example: 4 frames of 2 channels, position 1 and 3 silent frames give 14
    // samples; samples 0-1 go to 0-1, samples 2-7 go to 8-13, and 2-7 stay zero.
    std::vector<T> result(checked_sample_count<T>(frames + silence_frames, channels));
    const std::size_t before = position * channels;
    std::copy(samples, samples + before, result.begin());
    std::copy(samples + before, samples + count,
              result.begin() + static_cast<std::ptrdiff_t>(before + silence_frames * channels));
    return shaped_like(audio, std::move(result));
  });
}

std::optional<std::int64_t> whole_frames(double seconds, int sample_rate) {
  // trunc drops the fraction toward zero: 2.5 s at 44100 Hz is 110250 frames and 0.00001 s is 0. A
  // negative result passes here and is left to the caller.
  const double frames = std::trunc(seconds * static_cast<double>(sample_rate));
  // 2^63 is the first double an int64 cannot hold.
  constexpr double kLimit = 9223372036854775808.0;
  // This is checked before the cast, because converting a double outside the int64 range is
  // undefined. -2^63 itself is allowed, since int64 holds it.
  if (!std::isfinite(frames) || frames >= kLimit || frames < -kLimit) return std::nullopt;
  return static_cast<std::int64_t>(frames);
}

// ------------------------------------------------------------ kept edits

namespace {

// Pairs each Edit::Kind with its name in a project's record. name_of and edit_from_value both
// search this one table.
struct KindName {
  Edit::Kind kind;
  const char* name;
};
constexpr KindName kKindNames[] = {
    {Edit::Kind::NormalizePeak, "normalize_peak"},
    {Edit::Kind::NormalizeRms, "normalize_rms"},
    {Edit::Kind::Gain, "gain"},
    {Edit::Kind::Trim, "trim"},
    {Edit::Kind::TrimSilence, "trim_silence"},
    {Edit::Kind::InsertSilence, "insert_silence"},
};

const char* name_of(Edit::Kind kind) {
  for (const KindName& k : kKindNames)
    if (k.kind == kind) return k.name;
  return "?";
}

double finite_gain(double db) {
  const double gain = decibels_to_gain(db);
  // Both values are checked. A NaN or infinite db is refused, and so is one like 7000, whose gain
  // of 10^350 overflows to infinity. A very negative db gives a gain of 0, which passes.
  if (!std::isfinite(db) || !std::isfinite(gain)) throw std::invalid_argument(fmt::format("{} dB is not a level", db));
  return gain;
}

std::size_t frames_of(double seconds, int sample_rate) {
  const std::optional<std::int64_t> frames = whole_frames(seconds, sample_rate);
  // A NaN, infinite or negative length is refused with the seconds quoted, and so is one too large
  // for int64 once multiplied by the rate.
  if (!frames || *frames < 0) throw std::invalid_argument(fmt::format("{} s is not a length", seconds));
  return static_cast<std::size_t>(*frames);
}

}  // namespace

EditResult apply(const AudioBuffer& audio, int sample_rate, const Edit& edit) {
  // Only the edits that convert seconds to frames need a rate; the level edits and trim_silence
  // work on the samples alone.
  if (sample_rate <= 0 && (edit.kind == Edit::Kind::Trim || edit.kind == Edit::Kind::InsertSilence))
    throw std::invalid_argument("the audio has no sample rate");
  switch (edit.kind) {
    case Edit::Kind::NormalizePeak: {
      const double gain = finite_gain(edit.db);
      const double peak = peak_level(audio);
      // A silent or empty buffer returns no audio. Example: -3 dB gives a gain of about 0.708;
      // with a peak of 0.5 the scale is about 1.416, which puts the new peak at about 0.708.
      if (!(peak > 0.0)) return {};  // silence stays silence
      return {scaled(audio, gain / peak), false};
    }
    case Edit::Kind::NormalizeRms: {
      const double gain = finite_gain(edit.db);
      const double rms = rms_level(audio);
      // RMS normalisation can push peaks past full scale. An RMS of 0.1 brought to -18 dB scales
      // by about 1.26, so a 0.9 peak would reach about 1.13; the limited scaling is used for that
      // reason.
      if (!(rms > 0.0)) return {};
      LimitedResult result = scaled_within_full_scale(audio, gain / rms);
      return {std::move(result.audio), result.limited};
    }
    case Edit::Kind::Gain: {
      LimitedResult result = scaled_within_full_scale(audio, finite_gain(edit.db));
      return {std::move(result.audio), result.limited};
    }
    case Edit::Kind::Trim: {
      const std::size_t frames = frames_of(edit.seconds, sample_rate);
      if (frames < 1) throw std::invalid_argument(fmt::format("{} s is under one frame", edit.seconds));
      // A trim to the whole length or more changes nothing and returns no audio.
      if (frames >= audio.frames()) return {};
      return {copy_frames(audio, 0, frames), false};
    }
    case Edit::Kind::TrimSilence: {
      const FrameRange sounding = sounding_range(audio);
      // This covers audio without silent ends and also audio that is silent throughout, since
      // sounding_range returns the whole range for both.
      if (sounding.begin == 0 && sounding.end == audio.frames()) return {};
      return {copy_frames(audio, sounding.begin, sounding.end), false};
    }
    case Edit::Kind::InsertSilence: {
      if (!std::isfinite(edit.at)) throw std::invalid_argument(fmt::format("{} s is not a place", edit.at));
      const std::size_t silence = frames_of(edit.seconds, sample_rate);
      // Before the start puts the silence first, past the end appends it.
      const double frames = static_cast<double>(audio.frames());
      // Example: at 1.0 s at 48000 Hz is frame 48000. A negative at clamps to 0, and one past the
      // end clamps to the frame count, where the silence is appended.
      const double at = std::clamp(std::trunc(edit.at * sample_rate), 0.0, frames);
      return {with_silence(audio, static_cast<std::size_t>(at), silence), false};
    }
  }
  // Reached only for a Kind value outside the enumerators, since every case above returns.
  throw std::invalid_argument("unknown edit");
}

Value to_value(const Edit& edit) {
  ValueMap record;
  record.set("op", name_of(edit.kind));
  // Only the members this kind uses are written, and edit_from_value asks for the same members.
  switch (edit.kind) {
    case Edit::Kind::NormalizePeak:
    case Edit::Kind::NormalizeRms:
    case Edit::Kind::Gain:
      record.set("db", edit.db);
      break;
    case Edit::Kind::Trim:
      record.set("seconds", edit.seconds);
      break;
    case Edit::Kind::TrimSilence:
      break;
    case Edit::Kind::InsertSilence:
      record.set("at", edit.at);
      record.set("seconds", edit.seconds);
      break;
  }
  return Value(std::move(record));
}

Edit edit_from_value(const Value& record) {
  if (!record.is_map()) throw std::invalid_argument("an edit must be an object");
  const Value* op = record.get("op");
  if (op == nullptr || !op->is_text()) throw std::invalid_argument("an edit lacks \"op\"");
  Edit edit;
  bool known = false;
  // The names in kKindNames are distinct, so at most one entry matches.
  for (const KindName& k : kKindNames) {
    if (op->as_text() == k.name) {
      edit.kind = k.kind;
      known = true;
    }
  }
  if (!known) throw std::invalid_argument(fmt::format("unknown edit \"{}\"", op->as_text()));
  // Any numeric Value is accepted and read as double. A missing or non-numeric member throws,
  // naming both the op and the member.
  const auto number = [&](const char* member) {
    const Value* value = record.get(member);
    if (value == nullptr || !value->is_number())
      throw std::invalid_argument(fmt::format("edit \"{}\" lacks \"{}\"", op->as_text(), member));
    return value->to_double();
  };
  switch (edit.kind) {
    case Edit::Kind::NormalizePeak:
    case Edit::Kind::NormalizeRms:
    case Edit::Kind::Gain:
      edit.db = number("db");
      break;
    case Edit::Kind::Trim:
      edit.seconds = number("seconds");
      break;
    case Edit::Kind::TrimSilence:
      break;
    case Edit::Kind::InsertSilence:
      edit.at = number("at");
      edit.seconds = number("seconds");
      break;
  }
  return edit;
}

}  // namespace qiro::audio_edits
