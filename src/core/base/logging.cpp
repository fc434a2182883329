#include "core/base/logging.h"

#include <cxxabi.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "core/base/paths.h"

namespace qiro::log {

namespace {

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::Debug:
      return spdlog::level::debug;
    case Level::Info:
      return spdlog::level::info;
    case Level::Warning:
      return spdlog::level::warn;
    case Level::Error:
      return spdlog::level::err;
    case Level::Critical:
      return spdlog::level::critical;
  }
  return spdlog::level::info;
}

Level from_spdlog(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
    case spdlog::level::debug:
      return Level::Debug;
    case spdlog::level::info:
      return Level::Info;
    case spdlog::level::warn:
      return Level::Warning;
    case spdlog::level::err:
      return Level::Error;
    default:
      return Level::Critical;
  }
}

// %* in the pattern: the level name in upper case (DEBUG ... CRITICAL).
class UpperLevelFlag : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    const std::string_view name = level_name(from_spdlog(msg.level));
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<UpperLevelFlag>(); }
};

std::unique_ptr<spdlog::formatter> make_formatter() {
  auto formatter = std::make_unique<spdlog::pattern_formatter>();
  formatter->add_flag<UpperLevelFlag>('*').set_pattern("%Y-%m-%d %H:%M:%S,%e - %n - %* - %v");
  return formatter;
}

// Thresholds by name, and the destinations.
struct Registry {
  std::shared_mutex levels_mutex;
  std::unordered_map<std::string, Level> levels{
      {"", Level::Info}, {"core.qiro.codec", Level::Warning}, {"gui.panels", Level::Info}};
  std::atomic<std::uint64_t> levels_generation{1};

  std::mutex loggers_mutex;
  std::map<std::string, std::unique_ptr<Logger>, std::less<>> loggers;

  std::mutex sinks_mutex;  // held while one record goes to every destination
  std::vector<std::shared_ptr<spdlog::sinks::sink>> sinks;
};

Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: loggers outlive static destructors
  return *r;
}

std::string demangled_type_name(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    int status = 0;
    char* name = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
    std::string out = status == 0 && name ? name : typeid(e).name();
    std::free(name);
    return out + ": " + e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

const char* level_name(Level level) {
  switch (level) {
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warning:
      return "WARNING";
    case Level::Error:
      return "ERROR";
    case Level::Critical:
      return "CRITICAL";
  }
  return "INFO";
}

Level effective_level(std::string_view name) {
  auto& r = registry();
  std::shared_lock lock(r.levels_mutex);
  std::string key(name);
  while (true) {
    if (auto it = r.levels.find(key); it != r.levels.end()) return it->second;
    if (key.empty()) return Level::Info;
    const auto dot = key.rfind('.');
    key = dot == std::string::npos ? std::string() : key.substr(0, dot);
  }
}

void set_level(std::string_view name, Level level) {
  auto& r = registry();
  std::unique_lock lock(r.levels_mutex);
  r.levels[std::string(name)] = level;
  r.levels_generation.fetch_add(1);
}

Logger::Logger(std::string name) : name_(std::move(name)) {}

bool Logger::enabled(Level level) const {
  const std::uint64_t generation = registry().levels_generation.load(std::memory_order_acquire);
  if (cached_generation_.load(std::memory_order_acquire) != generation) {
    cached_level_.store(static_cast<int>(effective_level(name_)), std::memory_order_relaxed);
    cached_generation_.store(generation, std::memory_order_release);
  }
  return static_cast<int>(level) >= cached_level_.load(std::memory_order_relaxed);
}

struct DeferredRecords::Record {
  const Logger* logger;
  Level level;
  std::string message;
  spdlog::log_clock::time_point time;
};

namespace {
thread_local DeferredRecords* t_deferred = nullptr;

void write_to_sinks(const std::string& logger_name, Level level, std::string_view message,
                    spdlog::log_clock::time_point time) {
  auto& r = registry();
  spdlog::details::log_msg msg(time, spdlog::source_loc{}, logger_name, to_spdlog(level),
                               spdlog::string_view_t(message.data(), message.size()));
  std::lock_guard lock(r.sinks_mutex);
  for (auto& sink : r.sinks) {
    try {
      sink->log(msg);
      sink->flush();
    } catch (...) {
      // A destination that fails (disk full) must not take the caller down.
    }
  }
}
}  // namespace

DeferredRecords::DeferredRecords() = default;
DeferredRecords::~DeferredRecords() = default;
DeferredRecords::DeferredRecords(DeferredRecords&&) noexcept = default;
DeferredRecords& DeferredRecords::operator=(DeferredRecords&&) noexcept = default;

void DeferredRecords::replay() {
  for (const Record& record : records_)
    write_to_sinks(record.logger->name(), record.level, record.message, record.time);
  records_.clear();
}

std::size_t DeferredRecords::size() const { return records_.size(); }

DeferLogging::DeferLogging(DeferredRecords& into) : previous_(t_deferred) { t_deferred = &into; }
DeferLogging::~DeferLogging() { t_deferred = previous_; }

void Logger::log(Level level, std::string_view message) {
  if (!enabled(level)) return;
  if (t_deferred) {
    t_deferred->records_.push_back({this, level, std::string(message), spdlog::log_clock::now()});
    return;
  }
  write_to_sinks(name_, level, message, spdlog::log_clock::now());
}

void Logger::log_exception(Level level, std::string_view message, const std::exception_ptr& error) {
  if (!error) {
    log(level, message);
    return;
  }
  log(level, std::string(message) + "\n" + demangled_type_name(error));
}

Logger& get_logger(std::string_view name) {
  auto& r = registry();
  std::lock_guard lock(r.loggers_mutex);
  auto it = r.loggers.find(name);
  if (it == r.loggers.end()) {
    it = r.loggers.emplace(std::string(name), std::make_unique<Logger>(std::string(name))).first;
  }
  return *it->second;
}

std::filesystem::path log_file_path(const std::filesystem::path& home) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char date[16];
  std::strftime(date, sizeof date, "%Y%m%d", &local);
  return home / ".qiro_studio" / "logs" / (std::string("qiro_studio_") + date + ".log");
}

void add_sink(std::shared_ptr<spdlog::sinks::sink> sink) {
  sink->set_formatter(make_formatter());
  auto& r = registry();
  std::lock_guard lock(r.sinks_mutex);
  r.sinks.push_back(std::move(sink));
}

void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink) {
  auto& r = registry();
  std::lock_guard lock(r.sinks_mutex);
  std::erase(r.sinks, sink);
}

void reset_sinks() {
  auto& r = registry();
  std::lock_guard lock(r.sinks_mutex);
  r.sinks.clear();
}

Logger& setup_logging(const LoggingOptions& options) {
  if (options.to_file) {
    const auto path = log_file_path(home_folder());
    std::filesystem::create_directories(path.parent_path());
    add_sink(std::make_shared<spdlog::sinks::basic_file_sink_mt>(path.string(), /*truncate=*/false));
  }
  if (options.console == Console::Stdout) add_sink(std::make_shared<spdlog::sinks::stdout_sink_mt>());
  if (options.console == Console::Stderr) add_sink(std::make_shared<spdlog::sinks::stderr_sink_mt>());
  return get_logger("__main__");
}

std::string format_record_line(std::string_view logger_name, Level level, std::string_view message) {
  spdlog::details::log_msg msg(spdlog::log_clock::now(), spdlog::source_loc{},
                               spdlog::string_view_t(logger_name.data(), logger_name.size()), to_spdlog(level),
                               spdlog::string_view_t(message.data(), message.size()));
  spdlog::memory_buf_t buf;
  make_formatter()->format(msg, buf);
  std::string line(buf.data(), buf.size());
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return line;
}

// ------------------------------------------------------------ test capture --

class ScopedLogCapture::Sink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<Record> snapshot() {
    std::lock_guard lock(mutex_);
    return records_;
  }
  void clear_records() {
    std::lock_guard lock(mutex_);
    records_.clear();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    records_.push_back({std::string(msg.logger_name.data(), msg.logger_name.size()), from_spdlog(msg.level),
                        std::string(msg.payload.data(), msg.payload.size())});
  }
  void flush_() override {}

 private:
  std::vector<Record> records_;
};

ScopedLogCapture::ScopedLogCapture() : sink_(std::make_shared<Sink>()) { add_sink(sink_); }
ScopedLogCapture::~ScopedLogCapture() { remove_sink(sink_); }

std::vector<ScopedLogCapture::Record> ScopedLogCapture::records() const { return sink_->snapshot(); }

std::vector<std::string> ScopedLogCapture::messages(std::string_view logger) const {
  std::vector<std::string> out;
  for (auto& r : records())
    if (logger.empty() || r.logger == logger) out.push_back(r.message);
  return out;
}

bool ScopedLogCapture::contains(std::string_view text) const {
  for (auto& r : records())
    if (r.message.find(text) != std::string::npos) return true;
  return false;
}

bool ScopedLogCapture::contains(Level level, std::string_view text) const {
  for (auto& r : records())
    if (r.level == level && r.message.find(text) != std::string::npos) return true;
  return false;
}

void ScopedLogCapture::clear() { sink_->clear_records(); }

}  // namespace qiro::log
