#pragma once
// Named hierarchical loggers on top of spdlog sinks.
//
// Logger names follow the source layout ("core.state_manager",
// "core.qiro.codec.encoders", "gui.panels.spatial_player"). A level set on a
// name applies to every name below it. Defaults: INFO at the top, WARNING for
// everything under "core.qiro.codec", INFO under "gui.panels".
//
// Record format: "2026-01-31 14:05:09,123 - core.state_manager - INFO - text".
// Every record is written whole to each destination and flushed at once.
// Until setup_logging() (or a test capture) adds destinations, records go
// nowhere; nothing in the program logs before that.

#include <atomic>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace spdlog::sinks {
class sink;
}

namespace qiro::log {

enum class Level { Debug = 10, Info = 20, Warning = 30, Error = 40, Critical = 50 };

const char* level_name(Level level);

class Logger {
 public:
  explicit Logger(std::string name);
  const std::string& name() const { return name_; }
  bool enabled(Level level) const;

  void log(Level level, std::string_view message);
  // Logs `message` followed, on the next line, by the error's type and text.
  void log_exception(Level level, std::string_view message, const std::exception_ptr& error);

  template <class... A>
  void debug(fmt::format_string<A...> f, A&&... a) {
    write_record(Level::Debug, f, std::forward<A>(a)...);
  }
  template <class... A>
  void info(fmt::format_string<A...> f, A&&... a) {
    write_record(Level::Info, f, std::forward<A>(a)...);
  }
  template <class... A>
  void warning(fmt::format_string<A...> f, A&&... a) {
    write_record(Level::Warning, f, std::forward<A>(a)...);
  }
  template <class... A>
  void error(fmt::format_string<A...> f, A&&... a) {
    write_record(Level::Error, f, std::forward<A>(a)...);
  }
  template <class... A>
  void critical(fmt::format_string<A...> f, A&&... a) {
    write_record(Level::Critical, f, std::forward<A>(a)...);
  }
  // An ERROR record carrying the exception being handled (call inside catch).
  template <class... A>
  void exception(fmt::format_string<A...> f, A&&... a) {
    if (enabled(Level::Error))
      log_exception(Level::Error, fmt::format(f, std::forward<A>(a)...), std::current_exception());
  }

 private:
  template <class... A>
  void write_record(Level level, fmt::format_string<A...> f, A&&... a) {
    if (enabled(level)) log(level, fmt::format(f, std::forward<A>(a)...));
  }

  std::string name_;
  // Threshold cached until a level changes anywhere (generation counter).
  mutable std::atomic<std::uint64_t> cached_generation_{0};
  mutable std::atomic<int> cached_level_{0};
};

// The process-wide logger of that name (created on first use, never freed).
Logger& get_logger(std::string_view name);

// Sets the threshold of `name` and every name below it ("" is the top).
void set_level(std::string_view name, Level level);
// Threshold in force for `name` (its own or the nearest ancestor's).
Level effective_level(std::string_view name);

enum class Console { Stdout, Stderr, None };

struct LoggingOptions {
  Console console = Console::Stdout;
  bool to_file = true;
};

// Creates ~/.qiro_studio/logs (home from $HOME), opens
// qiro_studio_YYYYMMDD.log for appending (the start date), sends every record
// there and to the console, and returns the entry point's logger. Throws when
// the folder or the file cannot be created.
Logger& setup_logging(const LoggingOptions& options = {});

// The day's log file path for the current local date under `home`.
std::filesystem::path log_file_path(const std::filesystem::path& home);

// Adds or removes a destination (tests, tools).
void add_sink(std::shared_ptr<spdlog::sinks::sink> sink);
void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink);
// Removes every destination.
void reset_sinks();

// Formats one record line as written to the destinations.
std::string format_record_line(std::string_view logger_name, Level level, std::string_view message);

// Holds back the records this thread logs while it lives, to be written
// later, in a chosen order, by another thread (work done in parallel whose
// log must read as if done one item after another). Each record keeps the
// time it was logged. Levels are checked when logging, as usual.
class DeferredRecords {
 public:
  DeferredRecords();
  ~DeferredRecords();
  DeferredRecords(DeferredRecords&&) noexcept;
  DeferredRecords& operator=(DeferredRecords&&) noexcept;
  DeferredRecords(const DeferredRecords&) = delete;
  DeferredRecords& operator=(const DeferredRecords&) = delete;

  // Writes the held records to the destinations, oldest first, and forgets them.
  void replay();
  std::size_t size() const;

  struct Record;

 private:
  std::vector<Record> records_;
  friend class DeferLogging;
  friend class Logger;
};

// While alive, records logged on this thread go into `into` instead of the
// destinations. Not nestable.
class DeferLogging {
 public:
  explicit DeferLogging(DeferredRecords& into);
  ~DeferLogging();
  DeferLogging(const DeferLogging&) = delete;
  DeferLogging& operator=(const DeferLogging&) = delete;

 private:
  DeferredRecords* previous_;
};

// Collects records in memory while it lives (for tests).
class ScopedLogCapture {
 public:
  struct Record {
    std::string logger;
    Level level;
    std::string message;
  };
  ScopedLogCapture();
  ~ScopedLogCapture();
  ScopedLogCapture(const ScopedLogCapture&) = delete;
  ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;

  std::vector<Record> records() const;
  // Messages only, optionally of one logger.
  std::vector<std::string> messages(std::string_view logger = {}) const;
  bool contains(std::string_view text) const;
  bool contains(Level level, std::string_view text) const;
  void clear();

 private:
  class Sink;
  std::shared_ptr<Sink> sink_;
};

}  // namespace qiro::log

namespace qiro {
using log::get_logger;
using log::Logger;
}  // namespace qiro
