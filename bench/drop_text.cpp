// Drop text: parsing a plain text of many paths that do not exist, as a
// desktop delivers it when a long list is dropped, with the real existence
// check (one stat per part until the candidate outgrows any path).
//
//   ./bench_drop_text
//
// Goals: 20,000 parts (about 300 KB) in under 100 ms on the GUI thread, and
// 100,000 parts in at most 6 times the 20,000 figure (linear growth). The
// every-part-exists case costs one stat per part and no join of earlier parts.

#include <benchmark/benchmark.h>

#include <QString>
#include <QStringList>
#include <filesystem>

#include "gui/drop_text.h"

namespace {

QString missing_paths(int count) {
  QStringList parts;
  parts.reserve(count);
  for (int i = 0; i < count; ++i) parts << QString("/no/such/folder/p%1.wav").arg(i, 6, 10, QChar('0'));
  return parts.join(' ');
}

// Every part is the folder itself: each one names an existing path.
QString existing_paths(int count) {
  const QString folder = QString::fromStdString(std::filesystem::temp_directory_path().string());
  QStringList parts;
  parts.reserve(count);
  for (int i = 0; i < count; ++i) parts << folder;
  return parts.join(' ');
}

void BM_MissingPaths(benchmark::State& state) {
  const QString text = missing_paths(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(qiro::gui::parse_drop_text(text));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_MissingPaths)->Arg(20'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->Complexity();

void BM_ExistingPaths(benchmark::State& state) {
  const QString text = existing_paths(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(qiro::gui::parse_drop_text(text));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ExistingPaths)->Arg(20'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->Complexity();

}  // namespace

BENCHMARK_MAIN();
