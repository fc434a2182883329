// Time from process start to the first painted main window.
//
// Every measured run starts a fresh process (this program again, with
// --startup-child) that goes through the program's own start-up procedure
// (logging, load-time components, banner, main window, event loop) and
// reports through a pipe once the main window has painted. One run is done
// and discarded first, so font, shader and device caches are warm. Run it on
// a display, e.g. `xvfb-run -a ./bench_startup`; the log goes to a temporary
// home folder.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <QApplication>
#include <QEvent>
#include <QTimer>
#include <QWidget>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "app_main.h"
#include "gui/modular_main_window.h"

extern char** environ;

namespace {

constexpr const char* kChildFlag = "--startup-child=";

// Reports the first paint of the main window (or any of its widgets) once
// that paint has been delivered, then ends the event loop.
class FirstPaintWatcher : public QObject {
 public:
  FirstPaintWatcher(int fd, QWidget* main_window) : QObject(main_window), fd_(fd), main_window_(main_window) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (!reported_ && event->type() == QEvent::Paint) {
      auto* widget = qobject_cast<QWidget*>(watched);
      if (widget != nullptr && widget->window() == main_window_) {
        reported_ = true;
        QTimer::singleShot(0, this, [this] {
          [[maybe_unused]] const ssize_t written = ::write(fd_, "p", 1);
          QCoreApplication::exit(0);
        });
      }
    }
    return false;
  }

 private:
  int fd_;
  QWidget* main_window_;
  bool reported_ = false;
};

int run_child(int fd) {
  static char name[] = "qiro-studio";
  char* argv[] = {name, nullptr};
  return qiro::app::run_main(1, argv, [fd] {
    auto window = std::make_unique<qiro::gui::ModularMainWindow>();
    qApp->installEventFilter(new FirstPaintWatcher(fd, window.get()));
    return window;
  });
}

struct StartTiming {
  double seconds_to_paint;
  double child_cpu_seconds;  // user + system time of the whole child run
};

// Starts the child and times it until it reports its first paint.
StartTiming time_one_start() {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  const std::string flag = std::string(kChildFlag) + std::to_string(fds[1]);
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  char* child_argv[] = {const_cast<char*>(exe.c_str()), const_cast<char*>(flag.c_str()), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclose(&actions, fds[0]);

  const auto started = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, exe.c_str(), &actions, nullptr, child_argv, environ) != 0)
    throw std::runtime_error("spawn failed");
  ::close(fds[1]);
  char byte = 0;
  const ssize_t got = ::read(fds[0], &byte, 1);
  const auto painted = std::chrono::steady_clock::now();
  ::close(fds[0]);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  if (got != 1) throw std::runtime_error("the child ended before its first paint");
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return {std::chrono::duration<double>(painted - started).count(), seconds(usage.ru_utime) + seconds(usage.ru_stime)};
}

void BM_StartupToFirstPaint(benchmark::State& state) {
  double cpu = 0.0;
  for (auto _ : state) {
    const StartTiming timing = time_one_start();
    state.SetIterationTime(timing.seconds_to_paint);
    cpu += timing.child_cpu_seconds;
  }
  // CPU time depends less on other load of the machine than the wall time.
  state.counters["child_cpu_ms"] = benchmark::Counter(cpu * 1000.0, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_StartupToFirstPaint)->UseManualTime()->Iterations(1)->Repetitions(5)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strncmp(argv[1], kChildFlag, std::strlen(kChildFlag)) == 0)
    return run_child(std::atoi(argv[1] + std::strlen(kChildFlag)));

  // A private home folder for the children's logs and layout.
  char home_template[] = "/tmp/qiro-startup-bench-XXXXXX";
  if (::mkdtemp(home_template) == nullptr) return 1;
  ::setenv("HOME", home_template, 1);

  time_one_start();  // discarded: warms font and device caches
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(home_template);
  return 0;
}
