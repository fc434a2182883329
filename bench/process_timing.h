#pragma once
// What the command-line benchmarks share: a scratch folder, a project of
// sine sources, the `qiro` program beside the benchmark, and one run of a
// command under /usr/bin/time -v (wall time, peak memory).

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "core/base/atomic_file.h"
#include "core/base/json.h"
#include "core/project.h"
#include "sine_source.h"

namespace bench_support {

class BenchFolder {
 public:
  BenchFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qiro-cli-bench-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~BenchFolder() { std::filesystem::remove_all(path_); }
  BenchFolder(const BenchFolder&) = delete;
  BenchFolder& operator=(const BenchFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A project of `sources` mono sine files of `seconds` at `rate`, source i at
// (i % 8 - 4, 0, 2 + i / 8).
inline std::filesystem::path write_scene(const std::filesystem::path& folder, int sources, double seconds, int rate) {
  qiro::QIROProject project;
  for (int i = 0; i < sources; ++i) {
    const std::filesystem::path wav = folder / ("source" + std::to_string(i) + ".wav");
    write_sine_source(wav, i % 8, seconds, rate);
    project.add_source("s" + std::to_string(i), "Source " + std::to_string(i), wav.string(),
                       {qiro::Value(i % 8 - 4.0), qiro::Value(0.0), qiro::Value(2.0 + i / 8)});
  }
  std::filesystem::path path = folder / "scene.qiroproject";
  qiro::write_file_atomically(path, qiro::json_dumps(project.to_dict(), qiro::JsonLayout::Indented));
  return path;
}

// QIRO_BIN, or the qiro program of the build the benchmark belongs to.
inline std::filesystem::path qiro_binary() {
  if (const char* bin = std::getenv("QIRO_BIN")) return bin;
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "src" / "qiro";
}

struct ProcessFigures {
  double wall_seconds = 0.0;
  double peak_mb = 0.0;
  int exit_code = -1;
};

// Runs `command` (a shell command line, its output discarded) under
// /usr/bin/time -v, reading "Elapsed (wall clock) time (h:mm:ss or m:ss):
// 0:03.21" and "Maximum resident set size (kbytes): 123456" from `report`.
inline ProcessFigures run_timed(const std::string& command, const std::filesystem::path& report) {
  const std::string timed = "/usr/bin/time -v -o '" + report.string() + "' " + command + " >/dev/null 2>&1";
  ProcessFigures figures;
  figures.exit_code = std::system(timed.c_str());
  std::ifstream in(report);
  const std::regex wall(R"(Elapsed \(wall clock\) time \(h:mm:ss or m:ss\): (?:(\d+):)?(\d+):([\d.]+))");
  const std::regex rss(R"(Maximum resident set size \(kbytes\): (\d+))");
  std::smatch m;
  for (std::string line; std::getline(in, line);) {
    if (std::regex_search(line, m, wall)) {
      const double hours = m[1].matched ? std::stod(m[1]) : 0.0;
      figures.wall_seconds = hours * 3600 + std::stod(m[2]) * 60 + std::stod(m[3]);
    } else if (std::regex_search(line, m, rss)) {
      figures.peak_mb = std::stod(m[1]) / 1024.0;
    }
  }
  return figures;
}

}  // namespace bench_support
