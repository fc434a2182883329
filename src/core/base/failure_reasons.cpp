#include "core/base/failure_reasons.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <new>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

namespace qiro::reason {

namespace {

std::string upper_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string lower_first(std::string text) {
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace

std::string with_reason(std::string_view message, std::string_view reason) {
  if (reason.empty()) return std::string(message);
  if (message.empty()) return std::string(reason);
  return fmt::format("{}: {}", message, reason);
}

std::string byte_size(std::uint64_t bytes) {
  constexpr double kKilo = 1024.0;
  const auto value = static_cast<double>(bytes);
  if (bytes < 1024) return fmt::format("{} byte{}", bytes, bytes == 1 ? "" : "s");
  if (value < kKilo * kKilo) return fmt::format("{:.1f} KB", value / kKilo);
  if (value < kKilo * kKilo * kKilo) return fmt::format("{:.1f} MB", value / (kKilo * kKilo));
  return fmt::format("{:.1f} GB", value / (kKilo * kKilo * kKilo));
}

std::string file_is_empty() { return "the file is empty"; }
std::string file_is_cut_short() { return "the file is cut short"; }
std::string file_is_damaged() { return "the file is damaged"; }
std::string not_a_file_of_kind(std::string_view kind) {
  // The kinds are read out letter by letter or as words: "an MP3", "an OGG", "a WAV", "a FLAC".
  constexpr std::string_view kSpokenWithAVowel[] = {"AIFF", "M4A", "MP3", "OGG"};
  const bool vowel =
      std::find(std::begin(kSpokenWithAVowel), std::end(kSpokenWithAVowel), kind) != std::end(kSpokenWithAVowel) ||
      (!kind.empty() && std::string_view("AEIOU").find(kind.front()) != std::string_view::npos);
  return fmt::format("not {} {} file", vowel ? "an" : "a", kind);
}
std::string unknown_format() { return "unknown format"; }
std::string no_file_path() { return "no file path is given"; }
std::string member_is_missing(std::string_view member) { return fmt::format("the member '{}' is missing", member); }

std::string audio_kind_of_extension(std::string_view extension) {
  if (!extension.empty() && extension.front() == '.') extension.remove_prefix(1);
  const std::string upper = upper_ascii(extension);
  if (upper == "AIF") return "AIFF";
  return upper;
}

std::string not_a_regular_file(std::string_view path, std::string_view what_it_is) {
  return fmt::format("{} is not a regular file ({})", path, what_it_is);
}

std::string too_many_channels(std::uint64_t channels, std::uint64_t limit) {
  return fmt::format("too many channels ({}, at most {})", channels, limit);
}

std::string too_many_channels(std::uint64_t limit) { return fmt::format("too many channels (more than {})", limit); }

std::string decodes_beyond_limit(std::uint64_t decoded_bytes, std::uint64_t limit_bytes) {
  return fmt::format("decodes to {}, more than the {} limit", byte_size(decoded_bytes), byte_size(limit_bytes));
}

std::string decodes_beyond_limit(std::uint64_t limit_bytes) {
  return fmt::format("decodes to more than the {} limit", byte_size(limit_bytes));
}

std::string no_audio_decoded(std::string_view name) { return fmt::format("no audio could be decoded from {}", name); }

std::string of_error_number(int error_number) {
  switch (error_number) {
    case ENOENT:
      return "no such file or folder";
    case EACCES:
    case EPERM:
      return "permission denied";
    case ENOSPC:
      return "the disk is full";
    case EDQUOT:
      return "the disk quota is used up";
    case EROFS:
      return "the disk is read-only";
    case EISDIR:
      return "it is a folder";
    case ENOTDIR:
      return "a part of the path is not a folder";
    case ENAMETOOLONG:
      return "the name is too long";
    case EFBIG:
      return "the file is too large for the disk";
    case ENOMEM:
      return "not enough memory";
    case EIO:
      return "input/output error (the disk may be failing)";
    default:
      break;
  }
  return lower_first(std::strerror(error_number));
}

std::string of_exception(const std::exception& error) {
  if (dynamic_cast<const std::bad_alloc*>(&error) != nullptr) return "not enough memory";
  if (dynamic_cast<const std::length_error*>(&error) != nullptr) return "too large to hold in memory";
  if (const auto* system = dynamic_cast<const std::system_error*>(&error)) {
    const std::error_code& code = system->code();
    if (code.category() == std::generic_category() || code.category() == std::system_category()) {
      // what() is "{context}: {the system's text}"; the context stays, the text is reworded.
      std::string_view text = system->what();
      const std::string system_text = code.message();
      if (text.size() >= system_text.size() && text.substr(text.size() - system_text.size()) == system_text) {
        text.remove_suffix(system_text.size());
        if (text.size() >= 2 && text.substr(text.size() - 2) == ": ") text.remove_suffix(2);
      }
      return with_reason(text, of_error_number(code.value()));
    }
  }
  return error.what();
}

}  // namespace qiro::reason
