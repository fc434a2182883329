/*
 * Checks a path before decoding: non-empty, present, an accepted extension, a regular file or
 * folder, within the size limit, and readable at its first bytes. load then tries the libsndfile
 * decoder and the FFmpeg fallback in turn, and the first success builds the store record and its
 * history entry. A too-long or refused decode ends the load at that decoder without asking the
 * other. A decoder that cannot read the file leaves a DecoderFailure, and when every available
 * decoder fails, load_failure builds the message and failure_reason picks the most telling of the
 * recorded failures.
 */
#include "integration/sample_loader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iterator>
#include <new>
#include <set>

#include <fmt/format.h>

#include "core/base/atomic_file.h"
#include "core/base/failure_reasons.h"
#include "core/base/logging.h"
#include "core/base/paths.h"
#include "integration/audio_decoders.h"
#include "integration/sample_record.h"

namespace qiro {

namespace {

// Loading is the store's job done here; its records keep the store's logger.
Logger& logger() { return get_logger("integration.sampler_bridge"); }

// validate compares the lower-cased last extension against this list, so ".WAV" passes;
// supported_formats is not consulted there.
constexpr const char* kAcceptedExtensions[] = {".aif", ".aiff", ".flac", ".m4a", ".mp3", ".ogg", ".wav"};
// The conversion note goes into the fallback record's modifications, the history note into its
// history entry.
constexpr const char* kFallbackConversionNote = "Converted to 32-bit float by the FFmpeg fallback decoder";
constexpr const char* kFallbackHistoryNote = "Decoded by the FFmpeg fallback decoder; some precision may be lost";

// Only differences of these values are used, and the monotonic clock keeps them unaffected by
// wall-clock changes.
double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string lower_ascii(std::string text) {
  // Passing each byte as unsigned char keeps tolower defined for bytes above 127.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

std::string too_long_message(double duration_seconds) {
  return fmt::format(
      "Audio file too long: {:.1f} minutes (maximum: 15 minutes)\n\nFor longer audio:\n"
      "• Split into shorter segments\n• This prevents memory exhaustion\n• Spatial audio works best with shorter "
      "sources",
      duration_seconds / 60.0);
}

// What a file that is not a regular file is, for the message.
const char* non_regular_kind(mode_t mode) {
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISSOCK(mode)) return "a socket";
  // Any kind not matched above falls through to the generic wording.
  return "not a file";
}

std::string not_regular_message(const std::string& filepath, mode_t mode) {
  return fmt::format("Cannot read file: {}", reason::not_a_regular_file(filepath, non_regular_kind(mode)));
}

// Reads the first bytes of a file, as the last validation step. The file
// fault seam stands in for permissions, which tests running as root lack.
// Opening never waits (a file swapped for a named pipe since it was checked
// is refused, not waited on).
std::optional<std::string> first_bytes_problem(const std::string& filepath) {
  // error stays 0 unless the injected fault or a system call fails; 0 is what makes the file count
  // as readable.
  int error = 0;
  if (const auto* plan = FileFaultInjector::active_for(filepath); plan && plan->fail_read) {
    error = EACCES;
  } else {
    // O_CLOEXEC keeps the descriptor out of any child process started while it is open.
    const int fd = ::open(filepath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
      error = errno;
    } else {
      struct stat info {};
      // fstat on the open descriptor checks the file actually opened, not the path stat saw
      // earlier; a folder passes here so that read fails with the system's own words.
      if (::fstat(fd, &info) == 0 && !S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)) {
        ::close(fd);
        return not_regular_message(filepath, info.st_mode);
      }
      char bytes[1024];
      // Only a failed read counts; a short read or zero bytes pass, leaving an empty file to the
      // decoders and to failure_reason.
      if (::read(fd, bytes, sizeof bytes) < 0) error = errno;
      ::close(fd);
    }
  }
  if (error == 0) return std::nullopt;
  // A permission error gets a short message naming only the file; any other error quotes errno,
  // its system text and the full path.
  if (error == EACCES || error == EPERM)
    return fmt::format("Permission denied: Cannot read {}", file_name_of(filepath));
  return fmt::format("Cannot read file: [Errno {}] {}: '{}'", error, std::strerror(error), filepath);
}

std::string cannot_load_message(const std::string& filepath) {
  return fmt::format("Cannot load {} while preserving quality", file_name_of(filepath));
}

std::string seconds_text(std::size_t frames, int sample_rate) {
  // Example: 66150 frames at 44100 Hz give "1.50 s".
  return fmt::format("{:.2f} s", static_cast<double>(frames) / sample_rate);
}

// A file that decoded to less than it announced loads what could be decoded;
// the user learns that it is cut short.
void warn_about_early_end(const DecodedAudio& decoded, const std::string& filepath) {
  const std::size_t frames = decoded.buffer->frames();
  // An announced frame count larger than what was decoded takes precedence; ends_early covers
  // streams that announce no length.
  if (decoded.announced_frames && *decoded.announced_frames > frames) {
    logger().warning("{}: {}: its header announces {} frames ({}), only {} frames ({}) could be decoded",
                     file_name_of(filepath), reason::file_is_cut_short(), *decoded.announced_frames,
                     seconds_text(*decoded.announced_frames, decoded.sample_rate), frames,
                     seconds_text(frames, decoded.sample_rate));
  } else if (decoded.ends_early) {
    logger().warning("{}: {}: the stream has no end, {} frames ({}) could be decoded", file_name_of(filepath),
                     reason::file_is_cut_short(), frames, seconds_text(frames, decoded.sample_rate));
  }
}

ValueMap build_record(const DecodedAudio& decoded, const std::string& filepath, const char* load_method,
                      double load_time, bool preserved, std::vector<Value> modifications) {
  // Duration follows from frames and rate: 88200 frames at 44100 Hz record 2.0 seconds.
  const auto frames = static_cast<std::int64_t>(decoded.buffer->frames());
  ValueMap record;
  record.set(sample_record::kAudioData, decoded.buffer);
  record.set(sample_record::kSampleRate, decoded.sample_rate);
  record.set(sample_record::kChannels, decoded.channels);
  record.set(sample_record::kBitDepth, decoded.subtype);
  record.set(sample_record::kFormat, decoded.major_format);
  record.set(sample_record::kDuration, static_cast<double>(frames) / decoded.sample_rate);
  record.set(sample_record::kFrames, frames);
  record.set(sample_record::kFilepath, filepath);
  record.set(sample_record::kLoadMethod, load_method);
  record.set(sample_record::kLoadTime, load_time);
  record.set(sample_record::kQualityPreserved, preserved);
  // Empty for a primary load; a fallback load passes its single conversion note.
  record.set(sample_record::kModifications, Value::list(std::move(modifications)));
  return record;
}

// The decoders have set them to 0 already; the user learns which file held them.
void warn_about_non_finite_samples(const DecodedAudio& decoded, const std::string& filepath) {
  if (decoded.non_finite_samples == 0) return;
  logger().warning("{} held {} non-finite samples (NaN or infinity); they were replaced by 0", file_name_of(filepath),
                   decoded.non_finite_samples);
}

ValueMap history_entry(const DecodedAudio& decoded, const std::string& filepath, const char* method, bool preserved,
                       double load_time) {
  ValueMap entry;
  entry.set("file", file_name_of(filepath));
  entry.set("method", method);
  entry.set("preserved", preserved);
  // The format text joins rate, subtype and channel count in that order, with "Hz" and "ch"
  // appended.
  entry.set("original_format", fmt::format("{}Hz, {}, {}ch", decoded.sample_rate, decoded.subtype, decoded.channels));
  entry.set("load_time", load_time);
  return entry;
}

}  // namespace

std::uint64_t SampleLoader::default_decoded_size_limit() {
  constexpr std::uint64_t kAtMost = std::uint64_t{4} << 30;
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGESIZE);
  // When the system cannot report its memory, the 4 GiB cap is used as it stands.
  if (pages <= 0 || page_size <= 0) return kAtMost;
  // Half of physical memory, capped at 4 GiB: 6 GiB of memory gives a 3 GiB limit, 16 GiB gives 4
  // GiB.
  return std::min(kAtMost, static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size) / 2);
}

std::pair<bool, std::string> SampleLoader::validate(const std::string& filepath) const {
  // The checks run from cheapest to costliest, and the file itself is opened only at the end.
  if (filepath.empty()) return {false, reason::with_reason("File not found", reason::no_file_path())};
  struct stat info {};
  // Any stat failure, including one caused by permissions on a folder in the path, is reported as
  // not found.
  if (::stat(filepath.c_str(), &info) != 0) return {false, fmt::format("File not found: {}", filepath)};

  const std::string suffix = last_extension(file_name_of(filepath));
  const std::string lowered = lower_ascii(suffix);
  const bool accepted = std::any_of(std::begin(kAcceptedExtensions), std::end(kAcceptedExtensions),
                                    [&](const char* extension) { return lowered == extension; });
  // The extension is checked before the file type, so a pipe with an unaccepted extension is
  // reported as an unsupported format.
  if (!accepted) {
    return {false, fmt::format("Unsupported audio format: {}\nSupported: WAV, MP3, FLAC, OGG, M4A, AIFF", suffix)};
  }
  // A folder fails at reading, with the system's words.
  if (!S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)) return {false, not_regular_message(filepath, info.st_mode)};

  const auto size = static_cast<std::uintmax_t>(info.st_size);
  if (size > kMaxFileBytes) {
    return {false, fmt::format("File too large: {:.1f}MB (maximum: 500MB)\n\nConsider:\n• Trimming the audio\n"
                               "• Converting to a compressed format\n• Splitting into multiple files",
                               static_cast<double>(size) / 1048576.0)};
  }
  if (auto problem = first_bytes_problem(filepath)) return {false, *problem};
  return {true, ""};
}

LoadResult SampleLoader::load(const std::string& filepath) const {
  // A validation failure returns its message under "error" with no history entry and logs nothing
  // here.
  if (auto [valid, message] = validate(filepath); !valid) {
    return {false, ValueMap{{"error", message}}, std::nullopt};
  }
  logger().info("Loading audio file: {}", file_name_of(filepath));
  // Taken before any decoder runs, so a fallback load's time also includes the failed primary
  // attempt.
  const double started = steady_seconds();

  std::optional<DecoderFailure> primary_failure;
  std::optional<DecoderFailure> fallback_failure;
  if (decoders_.primary) {
    // A returned result is either a success or a refusal, and both end the load; otherwise
    // primary_failure now holds why the decoder could not read the file.
    if (auto result = decode_primary(filepath, started, primary_failure)) return *result;
  }
  if (decoders_.fallback) {
    if (auto result = decode_fallback(filepath, started, fallback_failure)) return *result;
  }
  // Reached only when every available decoder failed to read the file, or when none is available.
  return load_failure(filepath, primary_failure, fallback_failure);
}

namespace {

// A refusal that no other decoder is asked about: the too-long message, or
// the load failure with the limit's reason.
LoadResult refusal(std::string message) {
  logger().error("{}", message);
  return {false, ValueMap{{"error", std::move(message)}}, std::nullopt};
}

}  // namespace

// A successful record or a refusal (too long, over a limit); none when the
// decoder cannot read the file (the fallback decoder is tried next).
std::optional<LoadResult> SampleLoader::decode_primary(const std::string& filepath, double started,
                                                       std::optional<DecoderFailure>& failure) const {
  const std::string name = file_name_of(filepath);
  try {
    // The duration cap and the decoded-size limit are handed to the decoder, which enforces them
    // while decoding.
    DecodedAudio decoded = decode_with_sndfile(filepath, kMaxDurationSeconds, {decoded_size_limit_});
    warn_about_non_finite_samples(decoded, filepath);
    warn_about_early_end(decoded, filepath);
    // A one-dimensional buffer is logged as mono, any other by its channel count.
    if (decoded.buffer->is_one_dimensional()) {
      logger().debug("Natural mono file: {}", decoded.buffer->shape_text());
    } else {
      logger().debug("Natural {}-channel file: {}", decoded.channels, decoded.buffer->shape_text());
    }
    const double load_time = steady_seconds() - started;
    // A primary load is marked as preserving quality and lists no modifications.
    ValueMap record = build_record(decoded, filepath, kPrimaryLoadMethod, load_time, true, {});
    ValueMap entry = history_entry(decoded, filepath, kPrimaryLoadMethod, true, load_time);
    logger().info("Loaded preserving quality: {}Hz, {}, {}ch ({:.3f}s)", decoded.sample_rate, decoded.subtype,
                  decoded.channels, load_time);
    return LoadResult{true, std::move(record), std::move(entry)};
  } catch (const AudioTooLongError& e) {
    // The too-long result is returned without an error log, unlike the refused case below, which
    // goes through refusal.
    return LoadResult{false, ValueMap{{"error", too_long_message(e.duration_seconds())}}, std::nullopt};
  } catch (const AudioRefusedError& e) {
    return refusal(reason::with_reason(cannot_load_message(filepath), e.what()));
  } catch (const DecodeError& e) {
    // Catch clauses are tried in order, so the specific error types must stay above std::bad_alloc
    // and std::exception.
    failure = DecoderFailure{e.kind()};
    logger().warning("libsndfile could not read {}: {}", name, e.what());
  } catch (const std::bad_alloc& e) {
    // Flagging out_of_memory makes failure_reason report a memory shortage rather than a damaged
    // file.
    failure = DecoderFailure{DecodeError::Kind::Other, true};
    logger().warning("libsndfile could not read {}: {}", name, e.what());
  } catch (const std::exception& e) {
    failure = DecoderFailure{};
    logger().warning("libsndfile could not read {}: {}", name, e.what());
  }
  return std::nullopt;
}

// A successful record or a refusal; none when FFmpeg cannot read it.
std::optional<LoadResult> SampleLoader::decode_fallback(const std::string& filepath, double started,
                                                        std::optional<DecoderFailure>& failure) const {
  const std::string name = file_name_of(filepath);
  logger().info("Trying FFmpeg fallback decoder for {}", name);
  try {
    DecodedAudio decoded = decode_with_ffmpeg(filepath, kMaxDurationSeconds, {decoded_size_limit_});
    warn_about_non_finite_samples(decoded, filepath);
    warn_about_early_end(decoded, filepath);
    const double load_time = steady_seconds() - started;
    ValueMap record =
        build_record(decoded, filepath, kFallbackLoadMethod, load_time, false, {Value(kFallbackConversionNote)});
    ValueMap entry = history_entry(decoded, filepath, kFallbackLoadMethod, false, load_time);
    entry.set("note", kFallbackHistoryNote);
    logger().warning("Loaded {} with the fallback decoder: {}Hz, float32, {}ch ({:.3f}s) - some precision lost", name,
                     decoded.sample_rate, decoded.channels, load_time);
    return LoadResult{true, std::move(record), std::move(entry)};
  } catch (const AudioTooLongError& e) {
    return LoadResult{false, ValueMap{{"error", too_long_message(e.duration_seconds())}}, std::nullopt};
  } catch (const AudioRefusedError& e) {
    return refusal(reason::with_reason(cannot_load_message(filepath), e.what()));
  } catch (const DecodeError& e) {
    failure = DecoderFailure{e.kind()};
    // Logged as an error, not the primary's warning, because no decoder is tried after this one.
    logger().error("FFmpeg fallback decoder failed for {}: {}", name, e.what());
  } catch (const std::bad_alloc& e) {
    failure = DecoderFailure{DecodeError::Kind::Other, true};
    logger().error("FFmpeg fallback decoder failed for {}: {}", name, e.what());
  } catch (const std::exception& e) {
    failure = DecoderFailure{};
    logger().error("FFmpeg fallback decoder failed for {}: {}", name, e.what());
  }
  return std::nullopt;
}

LoadResult SampleLoader::load_failure(const std::string& filepath, const std::optional<DecoderFailure>& primary,
                                      const std::optional<DecoderFailure>& fallback) const {
  std::string message = cannot_load_message(filepath);
  // The suffix depends on which decoders exist; with neither, no failure was recorded and
  // failure_reason gives a reason only for an empty file.
  if (!decoders_.primary && !decoders_.fallback) {
    message += " - No audio libraries available";
  } else if (!decoders_.primary) {
    message += " - libsndfile would add support for more formats";
  }
  message = reason::with_reason(message, failure_reason(filepath, primary, fallback));
  logger().error("{}", message);
  // available_methods tells the caller which decoders are present.
  ValueMap available{{"libsndfile", decoders_.primary}, {"ffmpeg", decoders_.fallback}};
  return {false, ValueMap{{"error", message}, {"file", filepath}, {"available_methods", Value(std::move(available))}},
          std::nullopt};
}

// Why neither decoder could read the file: the most telling of what they said.
std::string SampleLoader::failure_reason(const std::string& filepath, const std::optional<DecoderFailure>& primary,
                                         const std::optional<DecoderFailure>& fallback) {
  struct stat info {};
  // An empty regular file is reported as empty whatever the decoders said, so this check comes
  // first.
  if (::stat(filepath.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size == 0)
    return reason::file_is_empty();
  std::vector<DecoderFailure> failures;
  for (const auto* failure : {&primary, &fallback}) {
    if (*failure) failures.push_back(**failure);
  }
  // Nothing recorded (no decoder ran) gives an empty reason.
  if (failures.empty()) return {};
  const auto any = [&](DecodeError::Kind kind) {
    return std::any_of(failures.begin(), failures.end(), [&](const DecoderFailure& f) { return f.kind == kind; });
  };
  // The checks run in a fixed priority: cut short, no audio, too many channels, out of memory, all
  // unrecognised, undecodable, and otherwise damaged.
  if (any(DecodeError::Kind::CutShort)) return reason::file_is_cut_short();
  if (any(DecodeError::Kind::NoAudio)) return reason::no_audio_decoded(file_name_of(filepath));
  if (any(DecodeError::Kind::TooManyChannels)) return reason::too_many_channels(kMaxAudioChannels);
  if (std::any_of(failures.begin(), failures.end(), [](const DecoderFailure& f) { return f.out_of_memory; }))
    return reason::of_exception(std::bad_alloc());
  // Every failure must be NotRecognised; example: primary NotRecognised and fallback Undecodable
  // fail this test and fall to the unknown-format reason below.
  if (std::all_of(failures.begin(), failures.end(),
                  [](const DecoderFailure& f) { return f.kind == DecodeError::Kind::NotRecognised; }))
    return reason::not_a_file_of_kind(reason::audio_kind_of_extension(last_extension(file_name_of(filepath))));
  if (any(DecodeError::Kind::Undecodable)) return reason::unknown_format();
  return reason::file_is_damaged();
}

std::vector<std::string> SampleLoader::supported_formats() const {
  // The set removes duplicates and sorts, so the returned list is alphabetical whatever the
  // decoders contribute.
  std::set<std::string> formats;
  if (decoders_.primary) {
    formats.insert({".wav", ".flac", ".aiff", ".au", ".avr", ".caf", ".htk", ".svx", ".mat4", ".mat5", ".pvf", ".sds",
                    ".sd2", ".voc", ".w64", ".xi", ".rf64"});
  }
  if (decoders_.fallback) formats.insert({".mp3", ".m4a", ".ogg", ".wma"});
  return {formats.begin(), formats.end()};
}

}  // namespace qiro
