/*
 * Tests the export dialog against a real main window whose audio output, message boxes and home
 * folder are replaced by test doubles. Each test writes sine files as sources with add(), opens a
 * dialog with open() aimed at the temporary home, and may swap the audio bridge's layered-export
 * function: capture_exports() records its arguments, and other tests hold or wrap the real writer.
 * A test then starts the export and calls finish(), which waits for the export runner and delivers
 * what it posted. Only after that does it check labels, the status bar, the recorded box requests
 * and the files on disk.
 */
#include "gui/export_dialog.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QThread>
#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/audio_output.h"
#include "core/base/json.h"
#include "core/base/logging.h"
#include "core/project_manager.h"
#include "core/qiro/codec/io.h"
#include "core/state_manager.h"
#include "gui/error_dialogs.h"
#include "gui/export_runner.h"
#include "gui/modular_main_window.h"
#include "gui_test_environment.h"
#include "integration/audio_fixtures.h"
#include "integration/sampler_bridge.h"
#include "integration/scene_model.h"
#include "support/fake_audio_output.h"
#include "support/sound_file.h"
#include "support/streamed_layers.h"
#include "support/temp_dir.h"

namespace qiro::gui {
namespace {

// A path that no test creates, handed to each window as its icon.
std::filesystem::path missing_icon() { return "/no/such/qiro-icon.png"; }

// What the layered export was handed.
struct Captured {
  // Names as make_all_layers lists them; positions holds one entry per name, in this same order.
  std::vector<std::string> layers;
  std::vector<std::string> positions;  // JSON of each layer's position, in layer order
  std::string listener;                // JSON of the metadata's listener spawn position
  std::string filename;
  // The order argument the export received, as chosen with the dialog's order buttons.
  int order = 0;
  int sample_rate = 0;
};

class ExportDialogTest : public ::testing::Test {
 protected:
  // Shared state is reset before the window is built, so no test sees another test's state.
  ExportDialogTest() {
    reset_state_manager_for_testing();
    window = std::make_unique<ModularMainWindow>(missing_icon());
    // Delayed callbacks handed to the scheduler are dropped, never run, so status text set after
    // an export can be read at any later point.
    window->set_scheduler([](int, std::function<void()>) {});  // the status bar keeps its text
  }
  // The running export is awaited before the members are destroyed in reverse order: the window
  // first, then the doubles and the temporary home. The window is null only if a test reset it
  // without making another.
  ~ExportDialogTest() override {
    if (window) window->export_runner()->wait();
  }

  // Writes a 0.25 s sine named after the source and its rate, so the same name at two rates gives
  // two files (Birds48000.wav, Birds44100.wav). Returns the scene id, or "" if add_source gives
  // none.
  std::string add(const std::string& name, const ScenePosition& position, int rate = 48000) {
    const auto path = home.path() / (name + std::to_string(rate) + ".wav");
    testing::write_sine_file(path, 0.25, 1, rate);
    return window->scene().add_source(path.string(), name, position).value_or("");
  }

  // The dialog is a child of the window and is shown without a modal loop, so the test carries on
  // at once. Its file name is home/"scene" with no extension, and "Show folder" only records the
  // folder. A dialog that is closed can be deleted later, so tests that close one track it with a
  // QPointer.
  ExportDialog* open() {
    auto* dialog = new ExportDialog(window.get(), &window->scene(), window->audio_bridge(), window->export_runner());
    dialog->set_folder_opener([this](const QString& folder) { opened_folders.push_back(folder.toStdString()); });
    dialog->filename_entry()->setText(QString::fromStdString((home.path() / "scene").string()));
    dialog->show();
    return dialog;
  }

  // The bridge's export function is replaced by one that writes nothing: it records what it was
  // handed and reports the name plus ".qiro" as the written path.
  void capture_exports() {
    window->audio_bridge()->set_layered_export([this](const StreamedLayers& layers, const std::string& filename,
                                                      const LayerPositionMap& positions, const ValueMap& metadata,
                                                      int order, int sample_rate, bool) {
      Captured c;
      c.layers = testing::make_all_layers(layers).keys();
      // Each exported layer is looked up in the position map by its exported name, so a renamed
      // source is found under its new name.
      for (const std::string& name : c.layers) c.positions.push_back(json_dumps(*positions.get(name)));
      c.listener = json_dumps(*metadata.get("listener_spawn_position"));
      c.filename = filename;
      c.order = order;
      c.sample_rate = sample_rate;
      captured.push_back(std::move(c));
      return filename + ".qiro";
    });
  }

  // Lets the running export end and delivers what it posted.
  void finish() {
    // The wait must come first: the worker posts its progress and finished signals before it ends,
    // and only then does sending posted events deliver all of them on the GUI thread.
    window->export_runner()->wait();
    QCoreApplication::sendPostedEvents();
  }

  // These members are declared before the window, so each outlives it. use_output and use_boxes
  // install their doubles for as long as they live and must follow the objects they are built
  // from.
  testing::ScopedTempHome home;
  testing::FakeAudioOutput fake_output;
  ScopedAudioOutput use_output{fake_output};
  // Records every box and file dialog request, and answers from the queues yes_no_answers and
  // file_answers.
  RecordingDialogBackend boxes;
  ScopedDialogBackend use_boxes{boxes};
  std::vector<Captured> captured;
  std::vector<std::string> opened_folders;
  std::unique_ptr<ModularMainWindow> window;
};

TEST_F(ExportDialogTest, FileMenuOpensTheDialogWithoutAnyPanel) {
  // The window is rebuilt here without the test scheduler, and the old one goes first, so exactly
  // one window exists.
  window.reset();
  window = std::make_unique<ModularMainWindow>(missing_icon());
  window->export_qiro();
  EXPECT_FALSE(window->is_panel_created("audio_sources"));
  const auto dialogs = window->findChildren<ExportDialog*>();
  ASSERT_EQ(dialogs.size(), 1);
  ExportDialog* dialog = dialogs[0];
  EXPECT_EQ(dialog->windowTitle(), "Export to QIRO");
  EXPECT_EQ(dialog->size(), QSize(480, 750));
  EXPECT_EQ(dialog->minimumSize(), QSize(450, 650));
  EXPECT_TRUE(dialog->isModal());
  EXPECT_EQ(dialog->filename(), "untitled.qiro");
  EXPECT_EQ(dialog->order(), 3);
  EXPECT_TRUE(dialog->normalize());
  EXPECT_FALSE(dialog->distance_gain());
  EXPECT_EQ(dialog->length_handling(), "pad");
  EXPECT_EQ(dialog->sample_rate(), 44100);  // no sources
  EXPECT_FALSE(dialog->progress_section()->isVisibleTo(dialog));
  const auto labels = dialog->findChildren<QLabel*>();
  EXPECT_TRUE(std::any_of(labels.begin(), labels.end(),
                          [](const QLabel* l) { return l->text() == "No audio sources loaded."; }));
  dialog->cancel_button()->click();
  EXPECT_FALSE(dialog->isVisible());
}

TEST_F(ExportDialogTest, ExportsTheListAsItStandsWhenExportIsPressed) {
  const std::string birds = add("Birds", {1.0, 0.0, 2.0});
  const std::string rain = add("Rain", {-1.0, 0.0, 0.0});
  const std::string wind = add("Wind", {0.0, 3.0, -2.0});
  capture_exports();
  ExportDialog* dialog = open();
  // Surrounding spaces and tabs are trimmed at export, giving the layer "Soft Rain".
  dialog->export_name_entry(rain)->setText("  Soft Rain \t");
  // Read at Export, not at opening: a move and the listener.
  window->scene().move_source(wind, {4.0, 0.5, -1.0});
  window->scene().set_listener({1.0, 2.0, 3.0});
  // This source has no row in the dialog yet is still exported as the fourth layer, because the
  // source list is read when Export is pressed.
  const std::string late = add("Late", {0.0, 0.0, 1.0});
  EXPECT_EQ(dialog->export_name_entry(late), nullptr);  // rows are those of the opening

  // Every figure the dialog shows, read right after it showed it.
  struct Shown {
    int percent;
    QString label;
    bool on_gui_thread;
  };
  std::vector<Shown> shown;
  // Connected after the dialog's own connections, so Qt calls this after the dialog has updated
  // its widgets for the same signal. The dialog is the context object, so each call runs on the
  // GUI thread.
  auto record = [&] {
    shown.push_back({dialog->progress_bar()->value(), dialog->progress_label()->text(),
                     QThread::currentThread() == QCoreApplication::instance()->thread()});
  };
  QObject::connect(window->export_runner(), &ExportRunner::progress, dialog, record);
  QObject::connect(window->export_runner(), &ExportRunner::finished, dialog, record);

  // The button is disabled and the progress section shown at once, before the worker has reported
  // anything.
  dialog->export_button()->click();
  EXPECT_FALSE(dialog->export_button()->isEnabled());
  EXPECT_TRUE(dialog->progress_section()->isVisibleTo(dialog));
  finish();

  ASSERT_EQ(captured.size(), 1u);
  const Captured& c = captured[0];
  EXPECT_EQ(c.layers, (std::vector<std::string>{"Birds", "Soft Rain", "Wind", "Late"}));
  EXPECT_EQ(c.positions,
            (std::vector<std::string>{"[1.0, 0.0, 2.0]", "[-1.0, 0.0, 0.0]", "[4.0, 0.5, -1.0]", "[0.0, 0.0, 1.0]"}));
  EXPECT_EQ(c.listener, "[1.0, 2.0, 3.0]");
  EXPECT_EQ(c.filename, (home.path() / "scene").string());
  EXPECT_EQ(c.order, 3);
  EXPECT_EQ(c.sample_rate, 48000);

  // The Loading and Processed lines of one source share a figure, and each next source of the four
  // adds 16: 30, 46, 62, 78.
  const std::vector<std::pair<int, QString>> expected{
      {10, "Preparing sources..."},   {30, "Creating spatial mix..."},  {30, "Loading: Birds (1/4)"},
      {30, "Processed: Birds (1/4)"}, {46, "Loading: Soft Rain (2/4)"}, {46, "Processed: Soft Rain (2/4)"},
      {62, "Loading: Wind (3/4)"},    {62, "Processed: Wind (3/4)"},    {78, "Loading: Late (4/4)"},
      {78, "Processed: Late (4/4)"},  {100, "\u2705 Export complete!"},
  };
  ASSERT_EQ(shown.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(shown[i].percent, expected[i].first) << i;
    EXPECT_EQ(shown[i].label, expected[i].second) << i;
    EXPECT_TRUE(shown[i].on_gui_thread) << i;
  }

  // The dialog stays open with its report; the window shows the result too.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(dialog->isVisible());
  EXPECT_TRUE(dialog->result_label()->isVisibleTo(dialog));
  EXPECT_TRUE(dialog->show_folder_button()->isVisibleTo(dialog));
  EXPECT_TRUE(dialog->export_button()->isEnabled());
  EXPECT_EQ(dialog->cancel_button()->text(), "Close");
  EXPECT_EQ(window->status_label()->text().toStdString(),
            "Export complete: " + (home.path() / "scene").string() + ".qiro");
  // Success opens no message box; the report stays inside the dialog.
  EXPECT_TRUE(boxes.requests.empty());
}

TEST_F(ExportDialogTest, FailureShowsItInTheDialogOnlyAndAllowsAnotherTry) {
  add("Birds", {1.0, 0.0, 2.0});
  // Every export throws, so the failure comes from the runner and not from checks made before it
  // starts.
  window->audio_bridge()->set_layered_export([](auto&&...) -> std::string { throw std::runtime_error("disk full"); });
  ExportDialog* dialog = open();
  dialog->start_export();
  finish();
  EXPECT_EQ(dialog->progress_label()->text(), "\u274c Export failed!");
  EXPECT_EQ(dialog->progress_bar()->value(), 100);
  EXPECT_TRUE(dialog->export_button()->isEnabled());
  EXPECT_TRUE(dialog->progress_section()->isVisibleTo(dialog));
  EXPECT_TRUE(boxes.requests.empty());
  EXPECT_FALSE(dialog->result_label()->isVisibleTo(dialog));
  EXPECT_FALSE(dialog->show_folder_button()->isVisibleTo(dialog));
  // The exception's text reaches the status bar, while the dialog shows only a fixed failure line.
  EXPECT_EQ(window->status_label()->text(), "Export failed: disk full");
}

struct ValidationCase {
  const char* name;
  bool with_sources;
  const char* first_name;   // the export name typed for Birds
  const char* second_name;  // for Rain
  // A null title marks a case that passes validation, and then message is null too.
  const char* title;        // none: the export goes ahead
  const char* message;
};
// gtest prints this for a failing parameter instead of the struct's bytes.
void PrintTo(const ValidationCase& c, std::ostream* os) { *os << c.name; }

class ExportValidation : public ExportDialogTest, public ::testing::WithParamInterface<ValidationCase> {};

TEST_P(ExportValidation, ShowsItsBoxReenablesExportAndExportsNothing) {
  const ValidationCase& c = GetParam();
  std::string birds, rain;
  if (c.with_sources) {
    birds = add("Birds", {1.0, 0.0, 2.0});
    rain = add("Rain", {0.0, 0.0, 1.0});
  }
  capture_exports();
  ExportDialog* dialog = open();
  if (c.with_sources) {
    dialog->export_name_entry(birds)->setText(c.first_name);
    dialog->export_name_entry(rain)->setText(c.second_name);
  }
  dialog->start_export();
  finish();
  // A passing case must export once and open no box.
  if (c.title == nullptr) {
    ASSERT_EQ(captured.size(), 1u);
    EXPECT_TRUE(boxes.requests.empty());
    return;
  }
  ASSERT_EQ(boxes.requests.size(), 1u);
  EXPECT_EQ(boxes.requests[0].kind, "error");
  EXPECT_EQ(boxes.requests[0].title, c.title);
  EXPECT_EQ(boxes.requests[0].text, c.message);
  EXPECT_TRUE(dialog->export_button()->isEnabled());
  // Validation stops before the runner is used, so no progress is shown and the runner stays idle.
  EXPECT_FALSE(dialog->progress_section()->isVisibleTo(dialog));
  EXPECT_FALSE(window->export_runner()->busy());
  EXPECT_TRUE(captured.empty());
}

// BlankName shows that names are trimmed before the empty check. Duplicate shows that trimming
// happens before names are compared (" Rain " clashes with "Rain"), and CaseDifferencePasses shows
// the comparison is case sensitive.
INSTANTIATE_TEST_SUITE_P(
    Names, ExportValidation,
    ::testing::Values(
        ValidationCase{"NoSources", false, "", "", "No Sources", "Please add audio sources before exporting."},
        ValidationCase{"BlankName", true, "   ", "Rain", "Invalid Export Name",
                       "Export name for 'Birds' cannot be empty."},
        ValidationCase{"Duplicate", true, "Rain", " Rain ", "Duplicate Export Names",
                       "Export name 'Rain' is used by multiple sources. Each source must have a unique export name."},
        ValidationCase{"CaseDifferencePasses", true, "rain", "Rain", nullptr, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ExportDialogTest, StretchAsksWithAWarningAndNoGoesBackToPad) {
  add("Birds", {1.0, 0.0, 2.0});
  ExportDialog* dialog = open();
  // Answers are used in order: the first stretch click is refused and the choice falls back to
  // pad, then the second is accepted.
  boxes.yes_no_answers = {false, true};
  dialog->length_button("stretch")->click();
  EXPECT_EQ(dialog->length_handling(), "pad");
  dialog->length_button("stretch")->click();
  EXPECT_EQ(dialog->length_handling(), "stretch");
  ASSERT_EQ(boxes.requests.size(), 2u);
  EXPECT_EQ(boxes.requests[0].kind, "yes_no");
  EXPECT_EQ(boxes.requests[0].icon, QuestionIcon::Warning);
  EXPECT_EQ(boxes.requests[0].title, "Experimental Feature Warning");
  EXPECT_EQ(boxes.requests[0].text,
            "Time-stretching audio sources can significantly degrade quality.\n\n"
            "This feature is experimental and not recommended for regular use.\n\n"
            "Are you sure you want to use time-stretching?");
  dialog->length_button("trim")->click();
  // Choosing trim asks nothing, so the request count stays at the two stretch questions.
  EXPECT_EQ(boxes.requests.size(), 2u);  // only stretch asks
}

TEST_F(ExportDialogTest, RateFollowsTheFastestSourceAndIsLogged) {
  add("Birds", {1.0, 0.0, 2.0}, 48000);
  add("Rain", {0.0, 0.0, 1.0}, 88200);
  // The capture starts before open(), because the rate is detected and logged when the dialog is
  // built.
  log::ScopedLogCapture logs;
  ExportDialog* dialog = open();
  // The fastest source runs at 88200 Hz, and the dialog picks 96000 Hz, as the logged line states.
  // The earlier test with only 48000 Hz sources got 48000.
  EXPECT_EQ(dialog->sample_rate(), 96000);
  EXPECT_TRUE(dialog->rate_button(96000)->isChecked());
  EXPECT_TRUE(logs.contains(log::Level::Info, "Auto-detected sample rate: 96000 Hz (from source max: 88200 Hz)"));
}

TEST_F(ExportDialogTest, BrowseOpensOnTheCurrentNameAndTakesTheChosenPath) {
  ExportDialog* dialog = open();
  dialog->filename_entry()->setText("forest.qiro");
  // The chosen path has no extension, and the dialog appends .qiro to it.
  boxes.file_answers = {{"/music/forest"}};
  dialog->browse_button()->click();
  ASSERT_EQ(boxes.requests.size(), 1u);
  EXPECT_EQ(boxes.requests[0].kind, "save");
  EXPECT_EQ(boxes.requests[0].text, "QIRO files (*.qiro);;All files (*)");
  EXPECT_EQ(boxes.requests[0].proposal, "forest.qiro");
  EXPECT_EQ(dialog->filename(), "/music/forest.qiro");
  // file_answers is now empty, so the backend answers as if the save dialog were cancelled.
  dialog->browse();  // cancelled: the name stays
  EXPECT_EQ(dialog->filename(), "/music/forest.qiro");
}

TEST_F(ExportDialogTest, AClosedDialogsExportFinishesAndTheWindowWaitsForIt) {
  add("Birds", {1.0, 0.0, 2.0});
  add("Rain", {0.0, 0.0, 1.0});
  // The seam holds every export until released, then writes the real file.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // inside counts exports running in the seam right now, and most_inside keeps the highest count
  // seen. A value of 1 at the end means the two exports never ran at the same time.
  std::atomic<int> inside{0}, most_inside{0};
  std::vector<std::string> order;
  std::mutex order_mutex;
  // The real writer is kept so the wrapper can still write files once released. It is captured by
  // value, while the locals are captured by reference and outlive both exports because the
  // window's reset waits for them.
  const LayeredExportFunction real = window->audio_bridge()->layered_export();
  window->audio_bridge()->set_layered_export([&, real](const StreamedLayers& layers, const std::string& filename,
                                                       const LayerPositionMap& positions, const ValueMap& metadata,
                                                       int order_n, int rate, bool gain) {
    most_inside = std::max(most_inside.load(), ++inside);
    released.wait();
    {
      std::lock_guard lock(order_mutex);
      order.push_back(filename);
    }
    const std::string written = real(layers, filename, positions, metadata, order_n, rate, gain);
    --inside;
    return written;
  });

  QPointer<ExportDialog> first = open();
  first->filename_entry()->setText(QString::fromStdString((home.path() / "first").string()));
  first->start_export();
  // Closing the dialog while its export is held must not stop the export. The dialog itself is
  // deleted once deferred deletes run.
  first->close();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(first.isNull());

  ExportDialog* second = open();
  second->filename_entry()->setText(QString::fromStdString((home.path() / "second").string()));
  second->start_export();
  // The runner is still busy with the first export, so the second waits and says so.
  EXPECT_EQ(second->progress_label()->text(), "Waiting for the running export to finish...");
  EXPECT_TRUE(window->export_runner()->busy());

  // Released from another thread while this one is blocked in the reset, so both exports are still
  // pending when the window starts to tear down, and the reset must wait for both.
  std::thread releaser([&] { release.set_value(); });
  window.reset();  // waits for both exports
  releaser.join();
  EXPECT_TRUE(std::filesystem::exists(home.path() / "first.qiro"));
  EXPECT_TRUE(std::filesystem::exists(home.path() / "second.qiro"));
  // The seam saw the exports in the order they were started.
  EXPECT_EQ(order, (std::vector<std::string>{(home.path() / "first").string(), (home.path() / "second").string()}));
  EXPECT_EQ(most_inside.load(), 1);
}

TEST_F(ExportDialogTest, EndToEndFileHoldsTheLayersTheirPositionsAndTheListener) {
  add("Birds", {2.0, 0.0, 1.0});
  add("Rain", {-1.0, 0.0, 0.0}, 44100);
  window->scene().set_listener({0.5, 0.0, -1.0});
  ExportDialog* dialog = open();  // file name "scene", no extension
  // Order 1 is written to the file header and read back below.
  dialog->order_button(1)->click();
  dialog->start_export();
  finish();
  EXPECT_EQ(dialog->progress_label()->text(), "\u2705 Export complete!");

  const codec::QIROFileReader reader(home.path() / "scene.qiro");
  EXPECT_EQ(reader.get_file_info().order, 1u);
  // The rate follows the faster source: 48000 Hz beats Rain's 44100 Hz.
  EXPECT_EQ(reader.get_file_info().sample_rate, 48000u);
  EXPECT_EQ(reader.get_layer_names(), (std::vector<std::string>{"Birds", "Rain"}));
  EXPECT_EQ(json_dumps(*reader.get_layer_metadata("Birds").get("position")), "[2.0, 0.0, 1.0]");
  EXPECT_EQ(json_dumps(*reader.get_layer_metadata("Rain").get("position")), "[-1.0, 0.0, 0.0]");
  EXPECT_EQ(json_dumps(*reader.get_layer_metadata("Rain").get("listener_spawn_position")), "[0.5, 0.0, -1.0]");
  // The listener and the title are stored in each layer's metadata, and the title is the file name
  // without its extension.
  EXPECT_EQ(reader.get_layer_metadata("Rain").get("title")->as_text(), "scene");
}

struct FormatCase {
  const char* name;
  RenderFormat format;
  const char* file;  // written for the name "scene"
  const char* format_line;
};
void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

class ExportFormats : public ExportDialogTest, public ::testing::WithParamInterface<FormatCase> {};

// One source, a 0.25 s sine at half scale, not levelled: the report names the
// file written in the chosen format (with the head and layout chosen), its
// channels, length and peak.
TEST_P(ExportFormats, WritesTheChosenFormatAndReportsIt) {
  const FormatCase& c = GetParam();
  add("Birds", {1.0, 0.0, 2.0});
  ExportDialog* dialog = open();
  dialog->format_button(c.format)->click();
  // A head is chosen for every format. Only the Binaural case needs it, and the other formats must
  // still export with it set.
  dialog->sofa_head_button()->setChecked(true);
  dialog->sofa_entry()->setText(QIRO_SOURCE_DIR "/tests/data/sofa/four_directions.sofa");
  dialog->layout_combo()->setCurrentText("7.1.4");
  // Order 1 gives (1+1)^2 = 4 ambisonic channels for QIRO and AmbiX, while the 7.1.4 layout gives
  // 12 loudspeaker channels.
  dialog->order_button(1)->click();
  // Loudness is off, so the reported peak is that of the unlevelled mix.
  dialog->loudness_combo()->setCurrentIndex(dialog->loudness_combo()->findData("off"));
  // Counted before the export, so that exactly one new entry afterwards shows no temporary file is
  // left.
  const auto before = std::distance(std::filesystem::directory_iterator(home.path()), {});
  dialog->start_export();
  finish();

  const auto written = home.path() / c.file;
  ASSERT_EQ(dialog->progress_label()->text(), "\u2705 Export complete!")
      << window->status_label()->text().toStdString();
  EXPECT_TRUE(std::filesystem::is_regular_file(written));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home.path()), {}), before + 1);  // no temporary file
  // The peak as read back from the file.
  double peak = 0.0;
  if (c.format == RenderFormat::Qiro) {
    const codec::QIROFileReader reader(written);
    for (const std::string& layer : reader.get_layer_names())
      peak = std::max(peak, static_cast<double>(reader.read_layer(layer).cwiseAbs().maxCoeff()));
  } else {
    for (const float sample : testing::read_wav(written).samples) peak = std::max(peak, std::abs(double(sample)));
  }
  // The duration of 0.25 s is shown to a tenth as 0:00.3. The peak is 20*log10 of the largest
  // absolute sample, so a peak of 0.5 reads as -6.0 dBFS.
  EXPECT_EQ(dialog->result_label()->text().toStdString(),
            "File: " + written.string() + "\n" + c.format_line +
                fmt::format("\nDuration: 0:00.3\nPeak: {:.1f} dBFS", 20 * std::log10(peak)));
  dialog->show_folder_button()->click();
  // The folder opened is the one holding the written file, not the file itself.
  EXPECT_EQ(opened_folders, std::vector<std::string>{home.path().string()});
}

INSTANTIATE_TEST_SUITE_P(Dialog, ExportFormats,
                         ::testing::Values(FormatCase{"Qiro", RenderFormat::Qiro, "scene.qiro",
                                                      "Format: QIRO (.qiro) (4 channels, 48000 Hz)"},
                                           FormatCase{"Ambix", RenderFormat::Ambix, "scene.wav",
                                                      "Format: AmbiX WAV (4 channels, 48000 Hz)"},
                                           FormatCase{"Binaural", RenderFormat::Binaural, "scene.wav",
                                                      "Format: Binaural WAV (2 channels, 48000 Hz)"},
                                           FormatCase{"Speakers", RenderFormat::Speakers, "scene.wav",
                                                      "Format: Loudspeaker WAV (7.1.4) (12 channels, 48000 Hz)"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ExportDialogTest, FormatChoiceSwapsTheExtensionAndEnablesTheHeadForBinauralOnly) {
  ExportDialog* dialog = open();
  dialog->filename_entry()->setText("forest.qiro");
  EXPECT_EQ(dialog->format(), RenderFormat::Qiro);
  EXPECT_FALSE(dialog->sofa_entry()->isEnabled());
  dialog->format_button(RenderFormat::Ambix)->click();
  // Changing the format replaces the extension of the name already typed.
  EXPECT_EQ(dialog->filename(), "forest.wav");
  EXPECT_FALSE(dialog->sofa_entry()->isEnabled());
  dialog->format_button(RenderFormat::Binaural)->click();
  EXPECT_EQ(dialog->filename(), "forest.wav");
  EXPECT_TRUE(dialog->sofa_entry()->isEnabled());
  EXPECT_TRUE(dialog->default_head_button()->isChecked());
  // The default head is reported as an empty HRTF path.
  EXPECT_EQ(dialog->hrtf_path(), "");  // the default head

  boxes.file_answers = {{"/heads/mine.sofa"}};
  dialog->sofa_browse_button()->click();
  ASSERT_EQ(boxes.requests.size(), 1u);
  EXPECT_EQ(boxes.requests[0].kind, "open");
  EXPECT_EQ(boxes.requests[0].text, "SOFA files (*.sofa);;All files (*)");
  EXPECT_EQ(dialog->hrtf_path(), "/heads/mine.sofa");

  boxes.file_answers = {{"/music/forest"}};
  dialog->browse_button()->click();
  // The save filter follows the chosen format, and the extensionless answer gets .wav.
  EXPECT_EQ(boxes.requests[1].text, "WAV files (*.wav);;All files (*)");
  EXPECT_EQ(dialog->filename(), "/music/forest.wav");
  dialog->format_button(RenderFormat::Qiro)->click();
  EXPECT_EQ(dialog->filename(), "/music/forest.qiro");
}

// The loudness choice: even out by default; a LUFS target for an AmbiX file
// uses the head (measured on the binaural render) and the report gives the
// loudness and true peak reached.
TEST_F(ExportDialogTest, LoudnessTargetIsChosenHereAndReported) {
  // Longer than the 400 ms over which loudness is measured.
  const auto birds = home.path() / "birds.wav";
  testing::write_sine_file(birds, 1.0, 1, 48000);
  window->scene().add_source(birds.string(), "Birds", {1.0, 0.0, 2.0});
  ExportDialog* dialog = open();
  QComboBox* loudness = dialog->loudness_combo();
  std::vector<std::string> names;
  for (int i = 0; i < loudness->count(); ++i) names.push_back(loudness->itemData(i).toString().toStdString());
  // The item data gives the choices in order: off, even, then three LUFS targets.
  EXPECT_EQ(names, (std::vector<std::string>{"off", "even", "-23", "-16", "-14"}));
  EXPECT_EQ(loudness->currentData().toString(), "even");
  EXPECT_TRUE(dialog->normalize());
  EXPECT_TRUE(loudness->toolTip().contains("measured on the binaural render of the scene with the head"));

  dialog->format_button(RenderFormat::Ambix)->click();
  EXPECT_FALSE(dialog->sofa_entry()->isEnabled());  // evened out: no head needed
  loudness->setCurrentIndex(loudness->findData("-23"));
  // A LUFS target turns off evening out. For AmbiX it needs the head, because loudness is measured
  // on the binaural render.
  EXPECT_FALSE(dialog->normalize());
  EXPECT_TRUE(dialog->sofa_entry()->isEnabled());
  dialog->format_button(RenderFormat::Speakers)->click();
  // Loudspeaker output is measured as written, so the head is disabled again.
  EXPECT_FALSE(dialog->sofa_entry()->isEnabled());  // measured as written
  dialog->format_button(RenderFormat::Ambix)->click();
  dialog->start_export();
  finish();
  ASSERT_EQ(dialog->progress_label()->text(), "\u2705 Export complete!")
      << window->status_label()->text().toStdString();
  const std::string report = dialog->result_label()->text().toStdString();
  std::smatch reached;
  // The regex takes the loudness and the true peak from the report's last line.
  ASSERT_TRUE(
      std::regex_search(report, reached, std::regex(R"(\nLoudness: (-?[0-9.]+) LUFS, true peak (-?[0-9.]+) dBTP$)")))
      << report;
  EXPECT_EQ(reached[1].str(), "-23.0");
  // The target is reached to a tenth, and the true peak stays at or below -1 dBTP.
  EXPECT_LE(std::stod(reached[2].str()), -1.0);
}

TEST_F(ExportDialogTest, HeadProblemsStopTheExportWithoutAFile) {
  add("Birds", {1.0, 0.0, 2.0});
  ExportDialog* dialog = open();
  dialog->format_button(RenderFormat::Binaural)->click();
  dialog->sofa_head_button()->setChecked(true);
  // A SOFA head with an empty path is refused before the runner starts, with a box.
  dialog->start_export();  // no file chosen
  ASSERT_EQ(boxes.requests.size(), 1u);
  EXPECT_EQ(boxes.requests[0].title, "No HRTF File");
  EXPECT_FALSE(window->export_runner()->busy());

  const auto bad = home.path() / "bad.sofa";
  // This file exists but cannot be read as SOFA, so it passes the check made before the export and
  // fails inside the runner.
  std::ofstream(bad) << "not a SOFA file";
  dialog->sofa_entry()->setText(QString::fromStdString(bad.string()));
  dialog->start_export();
  finish();
  EXPECT_EQ(dialog->progress_label()->text(), "\u274c Export failed!");
  EXPECT_TRUE(window->status_label()->text().startsWith("Export failed: Cannot read HRTF file " +
                                                        QString::fromStdString(bad.string())));
  // The failed binaural export leaves no WAV behind.
  EXPECT_FALSE(std::filesystem::exists(home.path() / "scene.wav"));
}

TEST_F(ExportDialogTest, CancelStopsTheRunningExportAndLeavesTheFolderAsItWas) {
  add("Birds", {1.0, 0.0, 2.0});
  // The export waits at the writer until the test lets it go.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  const LayeredExportFunction real = window->audio_bridge()->layered_export();
  // Each export blocks until released and then calls the real writer with the same arguments.
  window->audio_bridge()->set_layered_export([released, real](auto&&... args) -> std::string {
    released.wait();
    return real(args...);
  });
  const auto before = std::distance(std::filesystem::directory_iterator(home.path()), {});
  ExportDialog* dialog = open();
  dialog->start_export();
  dialog->cancel_button()->click();
  // Cancel is only a request while the export is held, and the final state arrives after the
  // worker ends.
  EXPECT_EQ(dialog->progress_label()->text(), "Cancelling...");
  EXPECT_TRUE(dialog->isVisible());  // Cancel stops the export, not the dialog
  release.set_value();
  finish();

  EXPECT_EQ(dialog->progress_label()->text(), "Export cancelled");
  EXPECT_EQ(window->status_label()->text(), "Export cancelled");
  EXPECT_TRUE(dialog->export_button()->isEnabled());
  // The directory holds as many entries as before the export: no output file and no temporary one
  // is left.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home.path()), {}), before);
  dialog->cancel_button()->click();  // nothing runs now: it closes
  EXPECT_FALSE(dialog->isVisible());
}

// The settings are taller than the smallest window; the buttons stay below
// them in sight, whatever the scroll position. Every setting fits the width:
// nothing, the Browse buttons included, needs a sideways scroll.
TEST_F(ExportDialogTest, ButtonsStayInSightAndSettingsFitTheWidthAtTheSmallestSize) {
  add("A source with a rather long name to show", {1.0, 0.0, 2.0});
  ExportDialog* dialog = open();
  dialog->resize(dialog->minimumSize());
  // Pending layout events are processed so the geometry read below is the one shown at the
  // smallest size.
  QCoreApplication::processEvents();
  for (QPushButton* button : {dialog->export_button(), dialog->cancel_button()}) {
    const QRect shown(button->mapTo(dialog, QPoint(0, 0)), button->size());
    EXPECT_TRUE(dialog->rect().contains(shown)) << button->text().toStdString();
    EXPECT_TRUE(button->isVisible());
  }
  auto* area = dialog->findChild<QScrollArea*>();
  ASSERT_NE(area, nullptr);
  // The settings' minimum width fits the viewport, so no sideways scroll is ever needed.
  EXPECT_LE(area->widget()->minimumSizeHint().width(), area->viewport()->width());
  const QRect viewport(area->viewport()->mapTo(dialog, QPoint(0, 0)), area->viewport()->size());
  for (QPushButton* browse : dialog->findChildren<QPushButton*>()) {
    if (browse->text() != "Browse...") continue;
    const QRect shown(browse->mapTo(dialog, QPoint(0, 0)), browse->size());
    EXPECT_TRUE(viewport.contains(shown)) << "a Browse button is cut at x " << shown.right();
  }
}

TEST_F(ExportDialogTest, StartsAtTheProjectsOrderAndKeepsTheOrderExportedWith) {
  add("Birds", {1.0, 0.0, 2.0});
  capture_exports();
  // Events queued while the window was built are delivered before the project is changed and
  // marked as unmodified.
  QCoreApplication::sendPostedEvents();
  ProjectManager& manager = *window->project_manager();
  manager.current_project.settings.export_order = 1;
  manager.current_project.modified = false;
  // The dialog opened from the menu is found as the one child that was not there before, since
  // earlier dialogs can still be children of the window.
  const auto open_from_menu = [&] {
    const auto before = window->findChildren<ExportDialog*>();
    window->export_qiro();
    ExportDialog* dialog = nullptr;
    for (ExportDialog* d : window->findChildren<ExportDialog*>())
      if (!before.contains(d)) dialog = d;
    dialog->filename_entry()->setText(QString::fromStdString((home.path() / "scene").string()));
    return dialog;
  };

  ExportDialog* dialog = open_from_menu();
  EXPECT_EQ(dialog->order(), 1);
  dialog->order_button(7)->click();
  // An order that is only chosen and then cancelled leaves the project's order and its modified
  // flag as they were.
  dialog->cancel_button()->click();  // chosen, not exported with: nothing kept
  EXPECT_EQ(manager.current_project.settings.export_order, 1);
  EXPECT_FALSE(manager.is_project_modified());

  dialog = open_from_menu();
  dialog->order_button(5)->click();
  dialog->start_export();
  finish();
  ASSERT_EQ(captured.size(), 1u);
  EXPECT_EQ(captured[0].order, 5);
  // An export with a new order stores that order in the project and marks it modified, which the
  // window title shows with a trailing bullet.
  EXPECT_EQ(manager.current_project.settings.export_order, 5);
  EXPECT_TRUE(manager.is_project_modified());
  EXPECT_TRUE(window->windowTitle().endsWith(" \u2022"));

  // The same order again changes nothing in the project.
  manager.current_project.modified = false;
  dialog = open_from_menu();
  EXPECT_EQ(dialog->order(), 5);
  dialog->start_export();
  finish();
  EXPECT_EQ(captured.back().order, 5);
  // Exporting with the order already stored leaves the project unmodified.
  EXPECT_FALSE(manager.is_project_modified());
}

// Bit patterns of every sample, so that any change shows.
std::vector<std::uint64_t> sample_bits(const AudioBuffer& audio) {
  std::vector<std::uint64_t> bits;
  // Comparing bit patterns catches any change, even one that == on doubles would miss, such as
  // -0.0 against 0.0.
  for (const double x : audio.to_double()) bits.push_back(std::bit_cast<std::uint64_t>(x));
  return bits;
}

// The file holds the scene the user set: a muted source is listed as such
// and left out, solo changes nothing, a source's volume scales its layer, and
// normalising (on by default) leaves the audio the scene holds as it was.
TEST_F(ExportDialogTest, ExportsVolumesLeavesMutedSourcesOutAndKeepsTheStoredAudio) {
  const std::string birds = add("Birds", {1.0, 0.0, 2.0});
  const std::string rain = add("Rain", {0.0, 0.0, 1.0});
  const std::string wind = add("Wind", {0.0, 3.0, -2.0}, 44100);
  window->scene().set_volume(birds, 0.25);
  window->scene().set_muted(rain, true);
  // Solo is a listening aid only: Birds is still exported and Rain stays out because it is muted.
  window->scene().set_soloed(wind, true);  // a listening aid: the file keeps Birds
  std::vector<std::vector<std::uint64_t>> stored;
  // The stored audio is recorded before any export, so it can be checked as unchanged afterwards.
  for (const std::string& id : {birds, rain, wind})
    stored.push_back(sample_bits(*window->audio_bridge()->get_source_audio(id)));

  const auto export_to = [&](const std::string& name) {
    ExportDialog* dialog = open();
    dialog->filename_entry()->setText(QString::fromStdString((home.path() / name).string()));
    EXPECT_TRUE(dialog->normalize());
    EXPECT_EQ(dialog->export_name_caption(birds)->text(), "Export as:");
    EXPECT_EQ(dialog->export_name_caption(rain)->text(), "Muted - not exported");
    EXPECT_FALSE(dialog->export_name_entry(rain)->isEnabled());
    // A muted source's disabled entry may clash with Birds, and no duplicate-name box appears,
    // because muted sources are left out of the check.
    dialog->export_name_entry(rain)->setText("Birds");  // a muted source's name is not checked
    dialog->start_export();
    finish();
    EXPECT_EQ(dialog->progress_label()->text(), "\u2705 Export complete!");
    return home.path() / (name + ".qiro");
  };
  const codec::QIROFileReader quarter(export_to("quarter"));
  window->scene().set_volume(birds, 1.0);
  const codec::QIROFileReader unit(export_to("unit"));

  EXPECT_EQ(quarter.get_layer_names(), (std::vector<std::string>{"Birds", "Wind"}));
  // Wind's metadata counts the two sources that were exported.
  EXPECT_EQ(quarter.get_layer_metadata("Wind").get("source_count")->as_int(), 2);
  EXPECT_GT(unit.read_layer("Birds").cwiseAbs().maxCoeff(), 0.01f);
  // Scaling by 0.25 is exact in floating point, so a quarter volume must equal the full-volume
  // layer times 0.25 bit for bit.
  EXPECT_EQ(quarter.read_layer("Birds"), unit.read_layer("Birds") * 0.25f);
  EXPECT_EQ(quarter.read_layer("Wind"), unit.read_layer("Wind"));
  std::size_t i = 0;
  for (const std::string& id : {birds, rain, wind}) {
    // Normalising during export leaves each source's stored samples exactly as they were.
    EXPECT_EQ(sample_bits(*window->audio_bridge()->get_source_audio(id)), stored[i++]) << id;
  }
  EXPECT_TRUE(boxes.requests.empty());
}

}  // namespace
}  // namespace qiro::gui
