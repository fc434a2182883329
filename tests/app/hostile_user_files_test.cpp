// The per-user files are read at every start: a recent list or a panel
// layout that the readers refuse (nested 100,000 levels deep, for one) must
// not keep the window from appearing.

#include <gtest/gtest.h>

#include <QTimer>
#include <filesystem>

#include "app_main.h"
#include "core/audio_output.h"
#include "core/base/logging.h"
#include "gui/modular_main_window.h"
#include "support/fake_audio_output.h"
#include "support/temp_dir.h"

namespace qiro::app {
namespace {

TEST(HostileUserFiles, DeeplyNestedRecentListAndLayoutOnlyWarn) {
  testing::ScopedTempHome home;
  testing::FakeAudioOutput fake_output;
  ScopedAudioOutput use_output{fake_output};
  const auto folder = home.path() / ".qiro_studio";
  std::filesystem::create_directories(folder);
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  testing::write_bytes(folder / "recent_projects.json", deep);
  testing::write_bytes(folder / "panel_layout.json", "{\"audio_sources\": " + deep + "}");

  static char name[] = "qiro-studio";
  char* argv[] = {name, nullptr};
  bool window_shown = false;
  ::testing::internal::CaptureStdout();
  const int status = run_main(1, argv, [&] {
    auto window = std::make_unique<gui::ModularMainWindow>("/no/icon.png");
    QTimer::singleShot(0, window.get(), [&window_shown, w = window.get()] {
      window_shown = true;
      w->close();
    });
    return window;
  });
  ::testing::internal::GetCapturedStdout();
  log::reset_sinks();

  EXPECT_EQ(status, 0);
  EXPECT_TRUE(window_shown);
  const std::string log = testing::read_bytes(log::log_file_path(home.path()));
  EXPECT_NE(log.find(" - WARNING - Error loading recent projects: Nesting deeper than 512 levels"), std::string::npos);
  EXPECT_NE(log.find(" - WARNING - Could not load panel states: Nesting deeper than 512 levels"), std::string::npos);
}

}  // namespace
}  // namespace qiro::app
