#pragma once
// Why something failed, in the user's words. A message the program shows
// keeps its own wording and gets the reason appended after a colon:
//
//   Cannot load notes.wav while preserving quality: not a WAV file
//   Cannot load take.flac while preserving quality: decodes to 5.2 GB, more than the 4.0 GB limit
//
// The sample loader, the command line and the application's message boxes
// word their reasons here, so one failure reads the same everywhere. Reasons
// start in lower case and end without a full stop; sizes use binary units
// (1 GB = 1024 MB), as the file-size limit's message does.

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

namespace qiro::reason {

// "{message}: {reason}"; the message alone when the reason is empty, the
// reason alone when the message is.
std::string with_reason(std::string_view message, std::string_view reason);

// "512 bytes", "8.0 KB", "600.0 MB", "5.2 GB" (one decimal from 1 KB on).
std::string byte_size(std::uint64_t bytes);

// Files that hold the wrong thing.
std::string file_is_empty();                            // "the file is empty"
std::string file_is_cut_short();                        // "the file is cut short"
std::string file_is_damaged();                          // "the file is damaged"
std::string not_a_file_of_kind(std::string_view kind);  // "not a WAV file", "not an MP3 file"
std::string unknown_format();                           // "unknown format"
std::string no_file_path();                             // "no file path is given"
// "the member 'sources' is missing"
std::string member_is_missing(std::string_view member);

// The kind of audio file a name's extension promises, for not_a_file_of_kind:
// ".wav" -> "WAV", ".aif" and ".aiff" -> "AIFF", ".m4a" -> "M4A" (any case);
// the extension itself upper-cased, without its dot, for others.
std::string audio_kind_of_extension(std::string_view extension);

// "{path} is not a regular file ({what it is})": a named pipe, a device or
// a socket cannot be loaded; reading one would wait forever or never end.
std::string not_a_regular_file(std::string_view path, std::string_view what_it_is);

// Audio that would not fit.
// "too many channels (65535, at most 1024)"
std::string too_many_channels(std::uint64_t channels, std::uint64_t limit);
// "too many channels (more than 1024)" (the count is not known)
std::string too_many_channels(std::uint64_t limit);
// "decodes to 5.2 GB, more than the 4.0 GB limit"
std::string decodes_beyond_limit(std::uint64_t decoded_bytes, std::uint64_t limit_bytes);
// "decodes to more than the 4.0 GB limit" (the length is not known beforehand)
std::string decodes_beyond_limit(std::uint64_t limit_bytes);
// "no audio could be decoded from {name}"
std::string no_audio_decoded(std::string_view name);

// An operating-system error number: "permission denied", "the disk is full",
// "no such file or folder", ...; the system's own text, first letter in
// lower case, for the others.
std::string of_error_number(int error_number);

// The reason an exception carries: "not enough memory" for std::bad_alloc,
// "too large to hold in memory" for std::length_error (a size beyond what a
// container can hold), the error number's words for std::system_error of
// the generic or system category, otherwise its what() text.
std::string of_exception(const std::exception& error);

}  // namespace qiro::reason
