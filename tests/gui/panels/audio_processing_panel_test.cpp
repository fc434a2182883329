/*
 * Exercises the audio processing panel of the main window through a fixture that installs fresh
 * state, a fake audio output and a recording dialog backend before it builds the window. Helpers
 * add sources by writing a short sine file, adding it to the scene and then replacing its audio
 * with a chosen buffer. Two tables drive the panel's edit operations through member pointers: one
 * checks the resulting samples, boxes and edit events, and the other checks refused input. The
 * remaining tests cover the source list and selection, undo and redo, the preview clock and stream
 * handling, and the timeline's layout arithmetic.
 */
#include "gui/panels/audio_processing_panel.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core/audio_engine.h"
#include "core/base/audio_buffer.h"
#include "core/state_manager.h"
#include "gui/error_dialogs.h"
#include "gui/gui_test_environment.h"
#include "gui/modular_main_window.h"
#include "gui/panels/preview_timeline.h"
#include "integration/audio_fixtures.h"
#include "integration/sampler_bridge.h"
#include "integration/scene_model.h"
#include "support/fake_audio_output.h"
#include "support/temp_dir.h"

namespace qiro::gui {
namespace {

// Every AUDIO_DATA_EDITED as "component id".
class EditEvents {
 public:
  // Subscribes on construction, so only events raised after an EditEvents exists are recorded; the
  // tests create it after the source and entries are set up, so only the operation under test is
  // counted.
  EditEvents() {
    state_manager().subscribe(StateEvent::AUDIO_DATA_EDITED,
                              StateCallback(this, "record", [this](const StateChange& c) {
                                // A missing component or source id is written as "?"; an edit made
                                // through the scene model on source X reads "SceneModel X".
                                lines.push_back(c.component.value_or("?") + " " + c.source_id.value_or("?"));
                              }));
  }
  // Unsubscribes with the same owner pointer and name as the subscription, so no callback refers
  // to this object once it is gone.
  ~EditEvents() { state_manager().unsubscribe(StateEvent::AUDIO_DATA_EDITED, StateCallback(this, "record", {})); }
  std::vector<std::string> lines;
};

// "kind|title|text" of every box, {id} standing for the source id.
std::vector<std::string> box_lines(const RecordingDialogBackend& boxes, const std::string& id) {
  std::vector<std::string> lines;
  for (const auto& r : boxes.requests) {
    std::string text = r.text.toStdString();
    // The !id.empty() guard is needed because finding an empty string matches at position 0 every
    // time, which would loop forever; with an empty id the texts are kept as they are. After each
    // replacement the search starts again from the beginning.
    for (std::size_t at = text.find(id); !id.empty() && at != std::string::npos; at = text.find(id))
      text.replace(at, id.size(), "{id}");
    lines.push_back(r.kind.toStdString() + "|" + r.title.toStdString() + "|" + text);
  }
  return lines;
}

// Members are built in declaration order and destroyed in reverse, so the window is made after the
// fake output and the dialog backend are in place, and it is destroyed before they are removed.
class ProcessingPanelTest : public ::testing::Test {
 protected:
  // First: the window's components subscribe to the fresh manager.
  testing::FreshState fresh_state;
  testing::ScopedTempHome home;
  testing::FakeAudioOutput fake_output;
  // The window's streams then land in fake_output, where the tests count them and read their
  // parameters.
  ScopedAudioOutput use_output{fake_output};
  RecordingDialogBackend boxes;
  // Boxes the panel raises are recorded in boxes.requests rather than shown, and on_request can
  // react to each one as it comes.
  ScopedDialogBackend use_boxes{boxes};
  ModularMainWindow w{"/no/such/icon.png"};

  // A source named `name` at `rate` whose stored audio is `audio`.
  std::string add_source(const std::string& name, const AudioBufferPtr& audio, int rate) {
    // The file name includes the rate, so two sources with the same name and rate share one file,
    // as the two "drum" sources do; the file only lets the scene add the source, and replace_audio
    // then makes `audio` the stored buffer.
    const auto path = home.path() / (name + "_" + std::to_string(rate) + ".wav");
    if (!std::filesystem::exists(path)) testing::write_sine_file(path, 0.01, 1, rate);
    const std::string id = w.scene().add_source(path.string(), name, {0.0, 2.0, 0.0}).value();
    EXPECT_TRUE(w.scene().replace_audio(id, audio));
    return id;
  }
  std::string add_tone(const std::string& name, double seconds, int rate, int channels = 1) {
    // The frame count is truncated: 0.25 s at 8000 Hz gives 2000 frames. The last argument to make
    // is true only for mono.
    const auto frames = static_cast<std::size_t>(seconds * rate);
    return add_source(name, AudioBuffer::make(testing::sine_samples(frames, channels, rate), channels, channels == 1),
                      rate);
  }

  AudioProcessingPanel& open_panel() {
    // The panel's widgets exist only after this call; before it, source_list() returns null, as
    // the first-build test shows.
    w.lazy_toggle_panel("audio_processing");
    auto* panel = dynamic_cast<AudioProcessingPanel*>(w.audio_processing_panel());
    EXPECT_NE(panel, nullptr);
    return *panel;
  }
  // Changing the current row drives the panel's selection handling just as a user click would,
  // which loads the source for preview.
  static void select_row(AudioProcessingPanel& panel, int row) { panel.source_list()->setCurrentRow(row); }
  // The tests compare these pointers to tell a replaced buffer from one that was left untouched.
  AudioBufferPtr stored(const std::string& id) { return w.audio_bridge()->get_source_audio(id); }
  static std::vector<QString> row_texts(AudioProcessingPanel& panel) {
    std::vector<QString> texts;
    for (int i = 0; i < panel.source_list()->count(); ++i) texts.push_back(panel.source_list()->item(i)->text());
    return texts;
  }
};

// ----------------------------------------------------------- edit table

enum class Entry { Peak, Rms, Gain, Length, SilencePosition, SilenceDuration, None };

// One row of the edit table: how to build the input, its rate, the panel operation to run, the
// entry texts to type first, the expected samples and the expected boxes.
struct EditCase {
  const char* name;
  std::function<AudioBufferPtr()> audio;
  int rate;
  void (AudioProcessingPanel::*operation)();
  // Each pair is set into its entry before the operation runs; an empty list leaves the entries at
  // their starting texts, and the RMS row, for example, reports -18.0 dB with nothing typed.
  std::vector<std::pair<Entry, const char*>> typed;
  // The samples expected from the input's, as doubles; none: unchanged and nothing emitted.
  std::function<std::vector<double>(const std::vector<double>&)> expected;
  std::vector<std::string> boxes;
  // The result's peak must be exactly full scale.
  bool ends_at_full_scale = false;
};

// Entry::None maps to nullptr, so it must never be used for a row that types text.
QLineEdit* entry_of(AudioProcessingPanel& panel, Entry entry) {
  switch (entry) {
    case Entry::Peak:
      return panel.peak_entry();
    case Entry::Rms:
      return panel.rms_entry();
    case Entry::Gain:
      return panel.gain_entry();
    case Entry::Length:
      return panel.length_entry();
    case Entry::SilencePosition:
      return panel.silence_position_entry();
    case Entry::SilenceDuration:
      return panel.silence_duration_entry();
    case Entry::None:
      break;
  }
  return nullptr;
}

// Scales every sample by the same factor; times({0.5, -0.25}, 2.0) gives {1.0, -0.5}.
std::vector<double> times(const std::vector<double>& in, double gain) {
  std::vector<double> out(in);
  for (double& x : out) x *= gain;
  return out;
}

// Stereo silence with the left channel sounding from frame 100, the right from frame 50.
AudioBufferPtr staggered_stereo() {
  std::vector<double> samples(2 * 200, 0.0);
  for (std::size_t f = 100; f < 200; ++f) samples[2 * f] = 0.5;
  // Samples are interleaved, left at 2f and right at 2f+1. Since the right channel sounds from
  // frame 50, a silence trim may cut only the first 50 frames, which is 0.05 s at 1000 Hz and 100
  // interleaved samples; both channels sound up to the last frame, so nothing is cut from the end.
  for (std::size_t f = 50; f < 200; ++f) samples[2 * f + 1] = -0.25;
  return AudioBuffer::make(samples, 2);
}

// The RMS is sqrt((0.25 + 0.0625) / 1000), about 0.0177 or roughly -35 dB. Reaching -18 dB would
// need a gain near 7, which would push the 0.5 peak to about 3.5, so the expected result only
// doubles the samples and leaves the peak at exactly 1.0.
AudioBufferPtr sparse() {
  std::vector<double> samples(1000, 0.0);
  samples[10] = 0.5;
  samples[500] = -0.25;
  return AudioBuffer::make_1d(samples);
}

// -3 dB as an amplitude ratio, about 0.708.
const double kMinus3 = std::pow(10.0, -3.0 / 20.0);

// Each row's name becomes its test name. In the two trim rows, 10000 frames at 1000 Hz last 10 s,
// so 2.5 s keeps the first 2500 frames and 30 s leaves the audio as it is with a No Change box. A
// constant level of 0.0005 is also expected to change nothing.
const EditCase kEditCases[] = {
    {"PeakToMinus3",
     [] {
       // The peak of 0.5 is raised to about 0.708, so every sample is scaled by about 1.416.
       return AudioBuffer::make_1d({0.5, -0.25, 0.1, 0.0});
     },
     8000,
     &AudioProcessingPanel::normalize_peak,
     {{Entry::Peak, "-3.0"}},
     [](const std::vector<double>& in) { return times(in, kMinus3 / 0.5); },
     {"info|Success|Normalized clip to -3.0 dB peak"}},
    {"RmsOfSparseAudioStopsAtFullScale",
     sparse,
     8000,
     &AudioProcessingPanel::normalize_rms,
     {},
     [](const std::vector<double>& in) { return times(in, 2.0); },
     {"info|Success|Normalized clip to -18.0 dB RMS"},
     true},
    {"GainPastFullScaleIsLimited",
     [] {
       // These are two stereo frames. +6 dB, about ×1.995, would take 0.8 to about 1.6, so the
       // panel warns and scales by 1/0.8 = 1.25 instead, which puts the peak at 1.0; the warning
       // box comes before the success box.
       return AudioBuffer::make(std::vector<double>{0.8, -0.4, 0.2, 0.0}, 2);
     },
     8000,
     &AudioProcessingPanel::apply_gain,
     {{Entry::Gain, " +6 "}},
     [](const std::vector<double>& in) { return times(in, 1.0 / 0.8); },
     {"warning|Clipping Prevention|Audio was normalized to prevent clipping",
      "info|Success|Applied 6.0 dB gain to clip"},
     true},
    {"Float32KeepsItsType",
     [] {
       return AudioBuffer::make(std::vector<float>{0.5f, -0.25f}, 1);
     },
     8000,
     &AudioProcessingPanel::apply_gain,
     {{Entry::Gain, "-6"}},
     [](const std::vector<double>& in) {
       std::vector<double> out;
       // The expected values are worked out in float, with the gain rounded to float first, so
       // they match a product taken in single precision on a buffer that stays float32.
       for (double x : in) out.push_back(static_cast<float>(x) * static_cast<float>(std::pow(10.0, -6.0 / 20.0)));
       return out;
     },
     {"info|Success|Applied -6.0 dB gain to clip"}},
    {"TrimKeepsTheFirstFrames",
     [] { return AudioBuffer::make_1d(testing::sine_samples(10000, 1, 1000)); },
     1000,
     &AudioProcessingPanel::trim_to_length,
     {{Entry::Length, "2.5"}},
     [](const std::vector<double>& in) { return std::vector<double>(in.begin(), in.begin() + 2500); },
     {"info|Success|Trimmed clip to 2.5 seconds"}},
    {"TrimLongerThanTheAudio",
     [] { return AudioBuffer::make_1d(testing::sine_samples(10000, 1, 1000)); },
     1000,
     &AudioProcessingPanel::trim_to_length,
     {{Entry::Length, "30"}},
     nullptr,
     {"info|No Change|Audio is already shorter than 30.0 seconds"}},
    {"SilenceTrimOfSilence",
     [] { return AudioBuffer::make_1d(std::vector<double>(500, 0.0005)); },
     1000,
     &AudioProcessingPanel::trim_silence,
     {},
     nullptr,
     {"info|No Change|No silence detected at start or end"}},
    {"SilenceTrimKeepsTheEarliestChannel",
     staggered_stereo,
     1000,
     &AudioProcessingPanel::trim_silence,
     {},
     [](const std::vector<double>& in) { return std::vector<double>(in.begin() + 100, in.end()); },
     {"info|Success|Trimmed 0.05s from start and 0.00s from end"}},
    {"SilencePastTheEndIsAppended",
     [] {
       // Two stereo frames. A position of 100 s lies past the end, so the silence goes at the end.
       // The duration is not typed and the box reports 1.0 s, so 1000 frames × 2 channels = 2000
       // zero samples are appended.
       return AudioBuffer::make(std::vector<double>{0.1, 0.2, 0.3, 0.4}, 2);
     },
     1000,
     &AudioProcessingPanel::add_silence,
     {{Entry::SilencePosition, "100"}},
     [](const std::vector<double>& in) {
       std::vector<double> out(in);
       out.resize(in.size() + 2000, 0.0);
       return out;
     },
     {"info|Success|Added 1.0s of silence at 100.0s in clip"}},
    {"SilenceBeforeTheStartIsPrepended",
     [] {
       // A position of -1 s lies before the start, so 0.5 s at 1000 Hz, which is 500 zero samples,
       // goes first.
       return AudioBuffer::make_1d({0.1, 0.2});
     },
     1000,
     &AudioProcessingPanel::add_silence,
     {{Entry::SilencePosition, "-1"}, {Entry::SilenceDuration, "0.5"}},
     [](const std::vector<double>& in) {
       std::vector<double> out(500, 0.0);
       out.insert(out.end(), in.begin(), in.end());
       return out;
     },
     {"info|Success|Added 0.5s of silence at -1.0s in clip"}},
    {"SilenceInTheMiddle",
     [] {
       // 0.001 s is frame 1 and 0.002 s is 2 frames, so two zeros go between 0.1 and 0.2; the
       // typed texts also check a leading blank and a plus sign.
       return AudioBuffer::make_1d({0.1, 0.2, 0.3});
     },
     1000,
     &AudioProcessingPanel::add_silence,
     {{Entry::SilencePosition, " 0.001"}, {Entry::SilenceDuration, "+0.002"}},
     [](const std::vector<double>&) {
       return std::vector<double>{0.1, 0.0, 0.0, 0.2, 0.3};
     },
     {"info|Success|Added 0.002s of silence at 0.001s in clip"}},
};

// One refusal: a single entry is given a bad text, and exactly this one box is expected.
struct InvalidCase {
  const char* name;
  void (AudioProcessingPanel::*operation)();
  Entry entry;
  const char* text;
  const char* box;
};

// 10000 dB is refused as a value no gain could use, and 0.0001 s at 1000 Hz is a tenth of a frame.
// 1e300 s gives a frame count no index can hold. 2e15 s at 1000 Hz is 2e18 frames; it is accepted
// as a number but fails when the new audio is made, so it alone gets an "Error" box rather than
// "Invalid Value".
const InvalidCase kInvalidCases[] = {
    {"PeakText", &AudioProcessingPanel::normalize_peak, Entry::Peak, "abc",
     "error|Invalid Value|Please enter a valid number for peak level"},
    {"PeakNan", &AudioProcessingPanel::normalize_peak, Entry::Peak, "nan",
     "error|Invalid Value|Please enter a valid number for peak level"},
    {"RmsInf", &AudioProcessingPanel::normalize_rms, Entry::Rms, "inf",
     "error|Invalid Value|Please enter a valid number for RMS level"},
    {"GainBeyondAnyGain", &AudioProcessingPanel::apply_gain, Entry::Gain, "10000",
     "error|Invalid Value|Please enter a valid number for gain"},
    {"LengthZero", &AudioProcessingPanel::trim_to_length, Entry::Length, "0",
     "error|Invalid Value|Please enter a valid number for length"},
    {"LengthNegative", &AudioProcessingPanel::trim_to_length, Entry::Length, "-1",
     "error|Invalid Value|Please enter a valid number for length"},
    {"LengthUnderOneFrame", &AudioProcessingPanel::trim_to_length, Entry::Length, "0.0001",
     "error|Invalid Value|Please enter a valid number for length"},
    {"LengthBeyondAFrameIndex", &AudioProcessingPanel::trim_to_length, Entry::Length, "1e300",
     "error|Invalid Value|Please enter a valid number for length"},
    {"SilenceDurationNegative", &AudioProcessingPanel::add_silence, Entry::SilenceDuration, "-1",
     "error|Invalid Value|Please enter valid numbers for position and duration"},
    {"SilencePositionNan", &AudioProcessingPanel::add_silence, Entry::SilencePosition, "nan",
     "error|Invalid Value|Please enter valid numbers for position and duration"},
    {"SilenceDurationBeyondAFrameIndex", &AudioProcessingPanel::add_silence, Entry::SilenceDuration, "1e300",
     "error|Invalid Value|Please enter valid numbers for position and duration"},
    {"SilenceBeyondMemory", &AudioProcessingPanel::add_silence, Entry::SilenceDuration, "2e15",
     "error|Error|Error adding silence: not enough memory for the new audio"},
};

class ProcessingEdits : public ProcessingPanelTest, public ::testing::WithParamInterface<EditCase> {};

// Runs one table row: add the source, select it, type the texts, then call the operation through
// its member pointer.
TEST_P(ProcessingEdits, BuildsANewBufferOfTheSameFormAndShowsItsBoxes) {
  const EditCase& edit = GetParam();
  const AudioBufferPtr original = edit.audio();
  const std::vector<double> original_samples = original->to_double();
  const std::string id = add_source("clip", original, edit.rate);
  AudioProcessingPanel& panel = open_panel();
  select_row(panel, 0);
  for (const auto& [entry, text] : edit.typed) entry_of(panel, entry)->setText(text);
  // Made only now, so events from adding the source and typing the texts are not recorded.
  EditEvents events;

  (panel.*edit.operation)();

  // The source id in box texts becomes {id}, so rows can state their boxes without knowing the
  // generated id.
  EXPECT_EQ(box_lines(boxes, id), edit.boxes);
  const AudioBufferPtr result = stored(id);
  // The stored buffer is the undo record's old audio: never changed in place.
  EXPECT_EQ(original->to_double(), original_samples);
  // A null expected marks a no-change row: the stored pointer must be the very same buffer, and no
  // edit event may be raised.
  if (!edit.expected) {
    EXPECT_EQ(result, original);
    EXPECT_TRUE(events.lines.empty());
    return;
  }
  ASSERT_NE(result, original);
  // Exactly one edit event, from the scene model, naming this source.
  EXPECT_EQ(events.lines, std::vector<std::string>{"SceneModel " + id});
  // The new buffer must keep the input's sample type, channel count and one-dimensional form.
  EXPECT_EQ(result->sample_type(), original->sample_type());
  EXPECT_EQ(result->channels(), original->channels());
  EXPECT_EQ(result->is_one_dimensional(), original->is_one_dimensional());
  const std::vector<double> expected = edit.expected(original_samples);
  const std::vector<double> actual = result->to_double();
  ASSERT_EQ(actual.size(), expected.size());
  // EXPECT_DOUBLE_EQ allows a few ULPs of difference, and a failure reports the sample index.
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_DOUBLE_EQ(actual[i], expected[i]) << "sample " << i;
  if (edit.ends_at_full_scale) {
    // Compared exactly, not approximately: the limiting rows scale the peak to exactly 1.0.
    EXPECT_EQ(*std::max_element(actual.begin(), actual.end()), 1.0);
  }
}

INSTANTIATE_TEST_SUITE_P(Panel, ProcessingEdits, ::testing::ValuesIn(kEditCases),
                         [](const auto& info) { return std::string(info.param.name); });

class ProcessingRefusals : public ProcessingPanelTest, public ::testing::WithParamInterface<InvalidCase> {};

TEST_P(ProcessingRefusals, LeaveTheAudioAndEmitNothing) {
  const InvalidCase& refusal = GetParam();
  // Two stereo frames at 1000 Hz; at this rate the 0.0001 s row is a tenth of a frame.
  const AudioBufferPtr original = AudioBuffer::make(std::vector<double>{0.5, -0.5, 0.25, 0.0}, 2);
  const std::string id = add_source("clip", original, 1000);
  AudioProcessingPanel& panel = open_panel();
  select_row(panel, 0);
  // Only one entry is changed. In the add_silence rows the other of position and duration keeps
  // its starting text, so the refusal comes from the typed one.
  entry_of(panel, refusal.entry)->setText(refusal.text);
  EditEvents events;

  (panel.*refusal.operation)();

  EXPECT_EQ(box_lines(boxes, id), std::vector<std::string>{refusal.box});
  // The stored pointer must be unchanged, which means no replacement buffer was written.
  EXPECT_EQ(stored(id), original);
  EXPECT_TRUE(events.lines.empty());
}

INSTANTIATE_TEST_SUITE_P(Panel, ProcessingRefusals, ::testing::ValuesIn(kInvalidCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ProcessingEntries, TakeADecimalWithBlanksAndASign) {
  // Blanks around the number, one sign, a leading dot and an exponent are accepted. Words, empty
  // text, nan, infinities, trailing units, two signs and 1e400, which is beyond the range of a
  // double, all give no value.
  const std::pair<const char*, std::optional<double>> rows[] = {
      {"-3.0", -3.0}, {" +3 ", 3.0}, {"\t6.5\n", 6.5}, {".5", 0.5},  {"1e2", 100.0}, {"abc", {}},
      {"", {}},       {"nan", {}},   {"-inf", {}},     {"3 dB", {}}, {"+-3", {}},    {"1e400", {}}};
  for (const auto& [text, value] : rows) EXPECT_EQ(parse_entry_number(text), value) << text;
}

// ------------------------------------------------------------- the list

TEST_F(ProcessingPanelTest, WithoutASelectionEveryEditAsksForOne) {
  // The source exists, but no row is selected.
  add_tone("kick", 0.1, 8000);
  AudioProcessingPanel& panel = open_panel();
  for (auto operation :
       {&AudioProcessingPanel::normalize_peak, &AudioProcessingPanel::normalize_rms, &AudioProcessingPanel::apply_gain,
        &AudioProcessingPanel::trim_to_length, &AudioProcessingPanel::trim_silence, &AudioProcessingPanel::add_silence})
    (panel.*operation)();
  // The empty id leaves the texts unchanged; there are six identical warnings, one for each
  // operation.
  EXPECT_EQ(box_lines(boxes, ""), std::vector<std::string>(6, "warning|No Source|Please select an audio source first"));
}

TEST_F(ProcessingPanelTest, SameNamedRowsEditTheirOwnSources) {
  const std::string first = add_tone("drum", 0.1, 8000);
  // Same name and rate, so both share the file from add_source, but their ids differ.
  const std::string second = add_tone("drum", 0.1, 8000);
  const AudioBufferPtr first_audio = stored(first);
  AudioProcessingPanel& panel = open_panel();
  EXPECT_EQ(row_texts(panel), (std::vector<QString>{"drum", "drum"}));

  select_row(panel, 1);
  EXPECT_EQ(panel.selected_source(), second);
  EXPECT_EQ(panel.selection_label()->text(), "Selected: drum");
  // quick_gain writes its text into the gain entry and then applies it to the selected row's
  // source only, found by id and not by the shared name.
  panel.quick_gain("-6");

  EXPECT_EQ(panel.gain_entry()->text(), "-6");
  // The first source's buffer pointer is untouched.
  EXPECT_EQ(stored(first), first_audio);
  EXPECT_EQ(box_lines(boxes, second), std::vector<std::string>{"info|Success|Applied -6.0 dB gain to drum"});
}

// The source goes while the clipping warning is open: the edit cannot be
// written back, and the panel says so rather than "Success".
TEST_F(ProcessingPanelTest, AnEditWhoseSourceWentMeanwhileReportsAFailureNamingTheSource) {
  const std::string id = add_tone("Tone 220", 0.1, 8000);
  AudioProcessingPanel& panel = open_panel();
  select_row(panel, 0);
  // on_request runs as each box is recorded, so the source is removed while the clipping warning
  // is up, before the edit is written back; the test expects +20 dB on this tone to set off that
  // warning.
  boxes.on_request = [&](const RecordingDialogBackend::Request& r) {
    if (r.title == "Clipping Prevention") w.scene().remove_source(id);
  };
  panel.quick_gain("+20");
  // Cleared so the callback, which captures this test's locals by reference, does not run for any
  // later box.
  boxes.on_request = {};
  EXPECT_EQ(box_lines(boxes, id),
            (std::vector<std::string>{"warning|Clipping Prevention|Audio was normalized to prevent clipping",
                                      "error|Error|Could not apply the edit to Tone 220"}));
}

TEST_F(ProcessingPanelTest, QuickButtonsWriteTheirNumberIntoTheGainEntry) {
  const std::string id = add_tone("pad", 0.1, 8000);
  AudioProcessingPanel& panel = open_panel();
  select_row(panel, 0);
  QPushButton* plus3 = nullptr;
  // Searches every button in the window by its text; if there are several matches, the last one is
  // kept.
  for (QPushButton* button : panel.window()->findChildren<QPushButton*>())
    if (button->text() == "+3dB") plus3 = button;
  ASSERT_NE(plus3, nullptr);
  // A real mouse click through Qt, so the button's own connection does the work.
  QTest::mouseClick(plus3, Qt::LeftButton);
  EXPECT_EQ(panel.gain_entry()->text(), "+3");
  EXPECT_EQ(box_lines(boxes, id), std::vector<std::string>{"info|Success|Applied 3.0 dB gain to pad"});
}

TEST_F(ProcessingPanelTest, FirstBuildListsTheStoreAndRefreshesKeepSelectionAndPreview) {
  const std::string kick = add_tone("kick", 0.5, 8000);
  // Created (and refreshed) before its window exists, as the main window does it.
  w.create_panel("audio_processing");
  auto& panel = *dynamic_cast<AudioProcessingPanel*>(w.audio_processing_panel());
  // No list widget exists until the panel is opened for the first time.
  EXPECT_EQ(panel.source_list(), nullptr);
  open_panel();
  EXPECT_EQ(row_texts(panel), std::vector<QString>{"kick"});

  select_row(panel, 0);
  panel.preview_play();
  ASSERT_TRUE(panel.is_playing());
  // Adding a source rebuilds the list on its own. The selection is kept by id, but no row is
  // highlighted and the preview goes on.
  const std::string snare = add_tone("snare", 0.5, 8000);
  EXPECT_EQ(row_texts(panel), (std::vector<QString>{"kick", "snare"}));
  EXPECT_EQ(panel.selected_source(), kick);
  EXPECT_TRUE(panel.source_list()->selectedItems().isEmpty());
  EXPECT_TRUE(panel.is_playing());

  // A manual refresh highlights the selected source's row again.
  panel.manual_refresh_sources();
  ASSERT_EQ(panel.source_list()->selectedItems().size(), 1);
  EXPECT_EQ(panel.source_list()->selectedItems().front()->text(), "kick");
  EXPECT_TRUE(panel.is_playing());  // highlighted again, not reloaded
  // Removing the highlight also clears the panel's selection.
  panel.source_list()->clearSelection();
  EXPECT_EQ(panel.selected_source(), std::nullopt);
  select_row(panel, 0);
  panel.preview_play();
  // After an automatic refresh, highlighting the same source again keeps the running preview,
  // because it is the source already loaded.
  panel.refresh_sources();
  select_row(panel, 0);  // the user highlights the loaded source again
  EXPECT_TRUE(panel.is_playing());

  // Renaming the selected source updates the label at once.
  w.scene().rename_source(kick, "Kick 2");
  EXPECT_EQ(panel.selection_label()->text(), "Selected: Kick 2");

  // Removing the selected source clears the selection and the preview and disables Play.
  w.scene().remove_source(kick);
  EXPECT_EQ(row_texts(panel), std::vector<QString>{"snare"});
  EXPECT_EQ(panel.selected_source(), std::nullopt);
  EXPECT_EQ(panel.selection_label()->text(), "No source selected");
  EXPECT_EQ(panel.preview_audio(), nullptr);
  EXPECT_EQ(panel.info_label()->text(), "No source selected for preview");
  EXPECT_FALSE(panel.play_button()->isEnabled());
  (void)snare;
}

TEST_F(ProcessingPanelTest, ANewSceneDropsSelectionAndPreview) {
  add_tone("kick", 0.5, 8000);
  AudioProcessingPanel& panel = open_panel();
  select_row(panel, 0);
  panel.preview_play();
  // Resetting the scene empties the list, drops the selection and the preview, and closes the open
  // stream.
  w.scene().reset();
  EXPECT_EQ(panel.source_list()->count(), 0);
  EXPECT_EQ(panel.selected_source(), std::nullopt);
  EXPECT_EQ(panel.preview_audio(), nullptr);
  EXPECT_FALSE(panel.is_playing());
  EXPECT_EQ(fake_output.open_stream_count(), 0);
}

TEST_F(ProcessingPanelTest, ContextClickSelectsTheNearestRowOrTheLastBelowTheRows) {
  AudioProcessingPanel& panel = open_panel();
  // With no rows there is no menu, and nothing is selected.
  EXPECT_EQ(panel.context_menu_at(QPoint(5, 5)), nullptr);  // empty list: no menu
  add_tone("a", 0.1, 8000);
  const std::string b = add_tone("b", 0.1, 8000);
  const std::string c = add_tone("c", 0.1, 8000);
  QListWidget* list = panel.source_list();

  // Clicking at the centre of row 1 selects that row and loads it for preview; the menu holds only
  // the refresh action.
  std::unique_ptr<QMenu> menu = panel.context_menu_at(list->visualItemRect(list->item(1)).center());
  ASSERT_NE(menu, nullptr);
  ASSERT_EQ(menu->actions().size(), 1);
  EXPECT_EQ(menu->actions().front()->text(), "Refresh Sources");
  EXPECT_EQ(panel.selected_source(), b);
  EXPECT_EQ(panel.preview_source(), b);

  // A point near the bottom of the viewport lies below all three rows and selects the last one;
  // the returned menu is discarded.
  panel.context_menu_at(QPoint(5, list->viewport()->height() - 2));
  EXPECT_EQ(panel.selected_source(), c);
}

TEST_F(ProcessingPanelTest, FollowsSelectionsOfOtherPanelsByIdOnly) {
  const std::string a = add_tone("a", 0.5, 8000);
  const std::string b = add_tone("b", 0.5, 8000);
  AudioProcessingPanel& panel = open_panel();
  select_row(panel, 0);
  panel.preview_play();
  // Counts the streams opened so far, to check later that switching sources opens no new one.
  const std::size_t streams = fake_output.streams.size();

  // No id, an unknown id, the selected id: nothing changes, playback goes on.
  w.scene().select(std::nullopt);
  w.scene().select(std::string("not-a-source"));
  w.scene().select(a);
  EXPECT_EQ(panel.selected_source(), a);
  EXPECT_TRUE(panel.is_playing());
  EXPECT_EQ(fake_output.open_stream_count(), 1);

  // A known, different id makes the panel follow: it highlights row 1, loads b for preview, stops
  // a's preview and closes its stream without opening another.
  w.scene().select(b);
  EXPECT_EQ(panel.selected_source(), b);
  EXPECT_EQ(panel.source_list()->currentRow(), 1);
  EXPECT_EQ(panel.preview_source(), b);
  EXPECT_FALSE(panel.is_playing());
  EXPECT_EQ(fake_output.open_stream_count(), 0);
  EXPECT_EQ(fake_output.streams.size(), streams);
}

// --------------------------------------------------------------- undo

TEST_F(ProcessingPanelTest, UndoRestoresTheExactSamplesAndRedoReappliesThem) {
  // 4000 stereo frames at 8000 Hz last 0.5 s.
  std::vector<double> samples = testing::sine_samples(4000, 2, 8000, 440.0, 0.3);
  // A full-precision value here makes the exact vector comparison below sensitive to any rounding
  // in a restore.
  samples[7] = 0.123456789012345678;
  const AudioBufferPtr original = AudioBuffer::make(samples, 2);
  const std::string id = add_source("take", original, 8000);
  AudioProcessingPanel& panel = open_panel();
  select_row(panel, 0);

  panel.length_entry()->setText("0.25");
  // 0.25 s at 8000 Hz keeps 2000 frames.
  panel.trim_to_length();
  const AudioBufferPtr trimmed = stored(id);
  ASSERT_EQ(trimmed->frames(), 2000u);
  EXPECT_EQ(panel.audio_duration(), 0.25);
  EXPECT_EQ(panel.preview_audio(), trimmed);

  // Undo brings back the very same buffer object with identical samples, and the panel reloads its
  // duration and preview from it.
  ASSERT_TRUE(w.scene().undo());
  EXPECT_EQ(stored(id), original);
  EXPECT_EQ(stored(id)->to_double(), samples);
  EXPECT_EQ(panel.audio_duration(), 0.5);
  EXPECT_EQ(panel.preview_audio(), original);

  // Redo puts back the same trimmed object; its 2000 stereo frames are the first 4000 interleaved
  // samples.
  ASSERT_TRUE(w.scene().redo());
  EXPECT_EQ(stored(id), trimmed);
  EXPECT_EQ(std::vector<double>(samples.begin(), samples.begin() + 4000), trimmed->to_double());
  EXPECT_EQ(panel.audio_duration(), 0.25);
}

// ------------------------------------------------------------ preview

TEST_F(ProcessingPanelTest, ClockEndsAtTheDurationWithoutTellingTheRegistry) {
  // 0.25 s at 8000 Hz, which is 2000 frames.
  const std::string id = add_tone("blip", 0.25, 8000);
  AudioProcessingPanel& panel = open_panel();
  select_row(panel, 0);
  // The label shows the name and the duration with two decimals.
  EXPECT_EQ(panel.info_label()->text(), "Loaded: blip (0.25s)");
  EXPECT_TRUE(panel.play_button()->isEnabled());

  const std::size_t opened = fake_output.streams.size();
  // Play opens exactly one stream, at the source's own rate.
  panel.preview_play();
  ASSERT_EQ(fake_output.streams.size(), opened + 1);
  EXPECT_EQ(fake_output.streams.back()->parameters.sample_rate, 8000.0);
  EXPECT_EQ(panel.play_button()->text(), " Playing");
  EXPECT_TRUE(panel.clock_running());
  EXPECT_NEAR(panel.current_position(), 0.1, 1e-12);  // one update at once
  panel.update_preview_position();
  // Each update advances the clock by 0.1 s, so the second one reaches 0.2.
  EXPECT_EQ(panel.time_label()->text(), "0.20s / 0.25s");
  // A third step would reach 0.3, past 0.25, so the position is clamped to the duration, the clock
  // stops and the button goes back to Play.
  panel.update_preview_position();

  EXPECT_EQ(panel.current_position(), 0.25);
  EXPECT_FALSE(panel.is_playing());
  EXPECT_FALSE(panel.clock_running());
  EXPECT_EQ(panel.play_button()->text(), " Play");
  EXPECT_EQ(panel.time_label()->text(), "0.25s / 0.25s");
  EXPECT_EQ(panel.timeline()->position(), 0.25);
  // The registry still plays (silence) until the next Pause, Stop or Play.
  EXPECT_TRUE(w.audio_engine()->preview_playing());
  // The stream stays open and has received no stop call.
  EXPECT_EQ(fake_output.open_stream_count(), 1);
  EXPECT_EQ(fake_output.streams.back()->stop_calls, 0);
}

TEST_F(ProcessingPanelTest, ChangingSourceWhilePlayingOrPausedReopensAtTheNewRate) {
  add_tone("low", 0.5, 22050);
  add_tone("high", 0.5, 48000);
  AudioProcessingPanel& panel = open_panel();
  // Runs twice, once with the preview playing and once with it paused, before the switch.
  for (bool pause_first : {false, true}) {
    SCOPED_TRACE(pause_first ? "paused" : "playing");
    select_row(panel, 0);
    panel.preview_play();
    panel.update_preview_position();
    if (pause_first) panel.preview_pause();
    const std::size_t opened = fake_output.streams.size();
    ASSERT_EQ(fake_output.streams.back()->parameters.sample_rate, 22050.0);

    // Selecting the other row closes the stream, resets the clock to 0 and leaves the engine with
    // no previewed source.
    select_row(panel, 1);
    EXPECT_EQ(fake_output.open_stream_count(), 0);
    EXPECT_FALSE(panel.is_playing());
    EXPECT_FALSE(panel.clock_running());
    EXPECT_EQ(panel.current_position(), 0.0);
    EXPECT_FALSE(w.audio_engine()->previewed_source_id().has_value());

    // The next Play opens a new stream at the new source's rate.
    panel.preview_play();
    ASSERT_EQ(fake_output.streams.size(), opened + 1);
    EXPECT_EQ(fake_output.streams.back()->parameters.sample_rate, 48000.0);
    // Stopped so that the next round starts from a stopped preview.
    panel.preview_stop();
  }
}

TEST_F(ProcessingPanelTest, AnEditStopsThePreviewAndReloadsTheNewAudio) {
  // 1.0 s at 8000 Hz; trimming to 0.5 s halves it.
  const std::string id = add_tone("long", 1.0, 8000);
  AudioProcessingPanel& panel = open_panel();
  select_row(panel, 0);
  panel.preview_play();
  panel.update_preview_position();
  ASSERT_EQ(fake_output.open_stream_count(), 1);

  panel.length_entry()->setText("0.5");
  // A valid edit stops the preview and reloads it from the new stored buffer, starting at 0.
  panel.trim_to_length();

  EXPECT_EQ(fake_output.open_stream_count(), 0);
  EXPECT_FALSE(panel.is_playing());
  EXPECT_FALSE(panel.clock_running());
  EXPECT_EQ(panel.preview_audio(), stored(id));
  EXPECT_EQ(panel.audio_duration(), 0.5);
  EXPECT_EQ(panel.current_position(), 0.0);
  // The registry plays what the clock shows: the edited audio.
  EXPECT_EQ(w.audio_engine()->get_source(id)->audio_data, stored(id));

  // A refused edit leaves the preview playing.
  panel.preview_play();
  // The refused trim only raises its Invalid Value box, and the preview keeps playing.
  panel.length_entry()->setText("abc");
  panel.trim_to_length();
  EXPECT_TRUE(panel.is_playing());
  EXPECT_EQ(fake_output.open_stream_count(), 1);
}

TEST_F(ProcessingPanelTest, PauseKeepsThePositionStopAndRestartRewind) {
  add_tone("loop", 2.0, 8000);
  AudioProcessingPanel& panel = open_panel();
  select_row(panel, 0);
  panel.preview_play();
  // The immediate update on Play plus this one brings the position to 0.2.
  panel.update_preview_position();
  panel.preview_pause();
  EXPECT_NEAR(panel.current_position(), 0.2, 1e-12);
  EXPECT_FALSE(w.audio_engine()->preview_playing());
  EXPECT_EQ(fake_output.open_stream_count(), 1);  // paused streams stay open

  panel.preview_restart();  // paused: rewinds only
  EXPECT_EQ(panel.current_position(), 0.0);
  EXPECT_FALSE(panel.is_playing());
  // Restarting while paused also closes the stream.
  EXPECT_EQ(fake_output.open_stream_count(), 0);

  panel.preview_play();
  panel.update_preview_position();
  panel.preview_restart();  // playing: plays again from the start
  EXPECT_TRUE(panel.is_playing());
  // From 0, the one immediate update on Play gives 0.1.
  EXPECT_NEAR(panel.current_position(), 0.1, 1e-12);
}

TEST_F(ProcessingPanelTest, TimelineClickSeeksThePlayingPreview) {
  const std::string id = add_tone("seek", 4.0, 8000);
  AudioProcessingPanel& panel = open_panel();
  select_row(panel, 0);
  panel.preview_play();
  const int width = panel.timeline()->width();
  // Needs more than 40 px so that x = 30 falls inside the track, which has 10 px margins.
  ASSERT_GT(width, 40);

  QTest::mouseClick(panel.timeline(), Qt::LeftButton, Qt::NoModifier, QPoint(30, 25));
  // x = 30 is 20 px into a track that is width − 20 px wide; at a width of 450 this gives 4.0 × 20
  // / 430 ≈ 0.186 s.
  const double expected = 4.0 * 20.0 / (width - 20);
  EXPECT_DOUBLE_EQ(panel.current_position(), expected);
  EXPECT_EQ(w.audio_engine()->preview_time(), panel.current_position());
  // The engine's position is in frames: seconds × 8000, truncated by the cast.
  EXPECT_EQ(w.audio_engine()->get_source(id)->current_position.load(), static_cast<std::int64_t>(expected * 8000));
  // width − 2 lies past the track's right end at width − 10, so the seek is clamped to the full
  // 4.0 s.
  QTest::mouseClick(panel.timeline(), Qt::LeftButton, Qt::NoModifier, QPoint(width - 2, 25));
  EXPECT_EQ(panel.current_position(), 4.0);
}

// ------------------------------------------------------------ timeline

TEST(PreviewTimelineLayout, KnobTicksAndLabels) {
  struct Case {
    double position;
    double duration;
    double knob_x;
    std::vector<int> labelled;
  };
  // At a width of 450 the track spans x from 10 to 440 (430 px), so knob x = 10 + 430 × position /
  // duration: 0 gives 10, 15/30 gives 225 and 9/12 gives 332.5. Labels fall on every second for
  // 3.5 s but on every 5 s for 12 s and 30 s.
  const Case cases[] = {
      {0.0, 3.5, 10.0, {0, 1, 2, 3}},
      {15.0, 30.0, 225.0, {0, 5, 10, 15, 20, 25, 30}},
      {9.0, 12.0, 332.5, {0, 5, 10}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.duration);
    const std::optional<TimelineDrawing> drawing = layout_timeline(450, 50, c.position, c.duration);
    ASSERT_TRUE(drawing);
    // The track is 6 px tall and centred on y = 25 in a 50 px high widget.
    EXPECT_EQ(drawing->track, QRectF(QPointF(10, 22), QPointF(440, 28)));
    ASSERT_TRUE(drawing->knob);
    EXPECT_DOUBLE_EQ(drawing->knob->x(), c.knob_x);
    EXPECT_EQ(drawing->knob->y(), 25.0);
    // The played part is drawn only once the position is past 0.
    EXPECT_EQ(drawing->played.has_value(), c.position > 0.0);
    // One tick per whole second from 0: 3.5 s gives 4 ticks and 30 s gives 31.
    EXPECT_EQ(drawing->ticks.size(), static_cast<std::size_t>(c.duration) + 1);
    // The first tick sits at the track's start, x = 10, and runs from y = 30 to 35, just below the
    // track.
    EXPECT_EQ(drawing->ticks.front(), QLineF(10, 30, 10, 35));
    std::vector<int> labelled;
    for (const TimelineLabel& label : drawing->labels) labelled.push_back(label.second);
    EXPECT_EQ(labelled, c.labelled);
    // The labels are centred at y = 42 and read as whole seconds followed by "s".
    EXPECT_EQ(drawing->labels.back().centre.y(), 42.0);
    EXPECT_EQ(drawing->labels.back().text(), QString("%1s").arg(c.labelled.back()));
  }
  // A zero duration still yields a drawing, but with no knob, ticks or labels.
  const std::optional<TimelineDrawing> empty = layout_timeline(450, 50, 0.0, 0.0);
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->knob);
  EXPECT_TRUE(empty->ticks.empty());
  EXPECT_TRUE(empty->labels.empty());
  // A width of 1 leaves no room for a track, so there is no drawing at all.
  EXPECT_FALSE(layout_timeline(1, 50, 0.0, 3.0));
  // (225 − 10) / 430 × 10 = 5.0 s; x = 0 lies left of the track and is clamped to 0. A width of 20
  // leaves a zero-width track and a zero duration has no time, so both give no value.
  EXPECT_EQ(timeline_time_at(225, 450, 10.0), 5.0);
  EXPECT_EQ(timeline_time_at(0, 450, 10.0), 0.0);
  EXPECT_EQ(timeline_time_at(100, 20, 10.0), std::nullopt);
  EXPECT_EQ(timeline_time_at(100, 450, 0.0), std::nullopt);
}

}  // namespace
}  // namespace qiro::gui
