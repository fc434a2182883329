/*
 * Builds an application-modal dialog that gathers export settings for a scene, starts the export
 * through an ExportRunner and shows its progress and result. The constructor stacks the sections
 * in a scroll area with the buttons below it. The accessors in the settings part read each value
 * back from the widgets, so the widgets are the only store of the user's choices. start_export
 * turns those values and the scene's sources into a SceneExportJob and keeps the runner's job id
 * in job_. The runner's started, progress and finished signals are ignored unless they carry that
 * id. on_finished resets job_ to 0, which cancel() reads as "nothing running, just close".
 */
#include "gui/export_dialog.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDesktopServices>
#include <QFileInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QUrl>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <algorithm>

#include "core/base/logging.h"
#include "core/export_settings.h"
#include "core/qiro/codec/speaker_layouts.h"
#include "gui/error_dialogs.h"
#include "gui/export_runner.h"
#include "gui/theme.h"
#include "integration/sampler_bridge.h"
#include "integration/scene_export.h"
#include "integration/scene_model.h"

namespace qiro::gui {

namespace {

// Looked up by name on each call rather than cached in a static.
Logger& logger() { return get_logger("gui.export_dialog"); }

// Decodes the std::string as UTF-8 text.
QString qtext(const std::string& text) { return QString::fromStdString(text); }

// The opening size; the minimum size below keeps every section usable.
constexpr int kWidth = 480;
constexpr int kHeight = 750;
constexpr int kMinWidth = 450;
constexpr int kMinHeight = 650;
// The fixed height of the source-names list, which scrolls on its own inside the main scroll area.
constexpr int kNamesAreaHeight = 120;
// One wheel notch in Qt's angleDelta units (eighths of a degree, so 15 degrees per notch).
constexpr int kWheelStep = 120;
// The minimum width of the closed loudness box, in characters, so that it never shrinks to
// nothing.
constexpr int kLoudnessShownCharacters = 20;

// A choice shown as a radio button: the stored value and its label.
struct Choice {
  int value;
  const char* text;
};
// The value is the ambisonic order; the channel count in each label is (order + 1)^2, e.g. 3 gives
// 16. The button whose value equals ExportSettings{}.order starts checked.
constexpr Choice kOrderChoices[] = {{1, "1st Order (4 channels) - Smallest file"},
                                    {3, "3rd Order (16 channels) - Recommended"},
                                    {5, "5th Order (36 channels) - High quality"},
                                    {7, "7th Order (64 channels) - Maximum quality"}};
// The first member is the key that length_handling() returns and that is compared with
// ExportSettings::length_handling.
constexpr std::pair<const char*, const char*> kLengthChoices[] = {
    {"pad", "Pad shorter sources with silence (recommended)"},
    {"trim", "Trim all sources to shortest length (smaller file size)"},
    {"stretch", "Time-stretch to match longest (experimental - may degrade quality)"}};
// If sample_rate_default_ matches none of these rates, no button starts checked and sample_rate()
// falls back to that default.
constexpr Choice kRateChoices[] = {{44100, "44.1 kHz"}, {48000, "48 kHz"}, {96000, "96 kHz"}};
// The QIRO button starts checked; every other format writes a .wav file.
constexpr std::pair<RenderFormat, const char*> kFormatChoices[] = {
    {RenderFormat::Qiro, "QIRO (.qiro) - layers for QIRO players"},
    {RenderFormat::Ambix, "AmbiX (.wav) - ACN/SN3D for DAWs and 360\u00b0 video"},
    {RenderFormat::Binaural, "Binaural (.wav) - stereo for headphones"},
    {RenderFormat::Speakers, "Loudspeakers (.wav) - stereo, 5.1, 7.1 or 7.1.4"}};
// The loudness choices, by the names loudness_choice_names() gives them.
constexpr std::pair<const char*, const char*> kLoudnessChoices[] = {
    {"off", "Off - levels as set"},
    {"even", "Even out source levels (equalizes volume between sources)"},
    {"-23", "-23 LUFS (EBU R128 broadcast)"},
    {"-16", "-16 LUFS (podcasts, streaming)"},
    {"-14", "-14 LUFS (music streaming)"}};
// The tooltip of both the loudness label and its box.
constexpr const char* kLoudnessTip =
    "Off leaves every source at its volume; Even out brings the sources to their mean level.\n"
    "A LUFS target sets the file's integrated loudness (ITU-R BS.1770-4), never above -1 dBTP "
    "true peak.\n"
    "Binaural and loudspeaker files are measured as written. QIRO and AmbiX files are measured on "
    "the binaural render of the scene with the head chosen above, and that gain is applied to every "
    "layer.";

// `name` with the extension of `format` in place of the other format's
// (".qiro" and ".wav"); any other name is left as typed.
QString with_format_extension(const QString& name, RenderFormat format) {
  // Examples: "mix.qiro" with AmbiX gives "mix.wav"; "take.WAV" with QIRO gives "take.qiro";
  // "notes.txt" stays as it is. Switching between two WAV formats leaves a ".wav" name alone.
  const bool wav = format != RenderFormat::Qiro;
  if (wav && name.endsWith(".qiro")) return name.chopped(5) + ".wav";
  if (!wav && name.endsWith(".wav", Qt::CaseInsensitive)) return name.chopped(4) + ".qiro";
  return name;
}

// A note in the default font at `size` points and a fixed colour.
QLabel* note(const QString& text, int size, const char* colour, QWidget* parent) {
  // The label is owned by `parent`. The colour is set through a style sheet, so it overrides the
  // theme's text colour.
  auto* label = new QLabel(text, parent);
  QFont font = QApplication::font();
  font.setPointSize(size);
  label->setFont(font);
  label->setStyleSheet(QString("color: %1;").arg(colour));
  return label;
}

// The bold title font is set on the box itself.
QGroupBox* section(const QString& title, QWidget* parent) {
  auto* box = new QGroupBox(title, parent);
  box->setFont(Theme::FONT_BOLD.font());
  return box;
}

// The same margin on all four sides, with tight 4-pixel spacing between the rows.
QVBoxLayout* inner_layout(QGroupBox* box, int margin) {
  auto* layout = new QVBoxLayout(box);
  layout->setContentsMargins(margin, margin, margin, margin);
  layout->setSpacing(4);
  return layout;
}

// A linear search that returns nullptr for a key that has no button. Callers that use the result
// at once rely on the key being one of the built choices.
template <class Key>
QRadioButton* find_button(const std::vector<std::pair<Key, QRadioButton*>>& buttons, const Key& key) {
  const auto found =
      std::find_if(buttons.begin(), buttons.end(), [&](const auto& entry) { return entry.first == key; });
  return found != buttons.end() ? found->second : nullptr;
}

// Returns the key of the first checked button. `fallback` is used only when no button is checked,
// e.g. a sample-rate default that is not among the offered rates.
template <class Key>
Key checked_value(const std::vector<std::pair<Key, QRadioButton*>>& buttons, const Key& fallback) {
  for (const auto& [key, button] : buttons)
    if (button->isChecked()) return key;
  return fallback;
}

}  // namespace

// WA_DeleteOnClose means that close(), including the one in cancel(), destroys the dialog. The
// sample-rate default must be known before build_audio_section runs, because that section checks
// its rate button against it.
ExportDialog::ExportDialog(QWidget* parent, const SceneModel* scene, SamplerBridge* store, ExportRunner* runner)
    : QDialog(parent, Qt::Dialog), scene_(scene), store_(store), runner_(runner) {
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowTitle(kTitle);
  setWindowModality(Qt::ApplicationModal);
  resize(kWidth, kHeight);
  setMinimumSize(kMinWidth, kMinHeight);
  Theme::apply_to_widget(this, Theme::BACKGROUND_PRIMARY, Theme::TEXT_PRIMARY);
  set_folder_opener({});

  // The default rate comes from the loaded samples; without a store, sample_rate_default_ keeps
  // its initial value.
  if (store_ != nullptr) {
    const OrderedMap<std::string, ValueMap> samples = store_->loaded_samples();
    const ExportSampleRateChoice choice = default_export_sample_rate(samples);
    sample_rate_default_ = choice.sample_rate;
    if (choice.source_max_rate) {
      logger().info("Auto-detected sample rate: {} Hz (from source max: {} Hz)", choice.sample_rate,
                    *choice.source_max_rate);
    }
  }

  // The outer layout has no margins, so the scroll area fills the window, and the button row stays
  // visible below it.
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  scroll_area_ = new QScrollArea(this);
  scroll_area_->setWidgetResizable(true);
  scroll_area_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  scroll_area_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  scroll_area_->setFrameShape(QFrame::NoFrame);
  // Kept so that eventFilter can tell the viewport's wheel events from those of other watched
  // objects.
  filtered_viewport_ = scroll_area_->viewport();
  scroll_area_->viewport()->installEventFilter(this);
  outer->addWidget(scroll_area_);

  auto* content = new QWidget(scroll_area_);
  Theme::apply_to_widget(content, Theme::BACKGROUND_PRIMARY, Theme::TEXT_PRIMARY);
  auto* layout = new QVBoxLayout(content);
  layout->setContentsMargins(20, 20, 20, 20);
  layout->setSpacing(10);
  layout->addWidget(build_location_section(content));
  layout->addWidget(build_format_section(content));
  layout->addWidget(build_quality_section(content));
  layout->addWidget(build_names_section(content));
  layout->addWidget(build_audio_section(content));
  layout->addWidget(build_progress_section(content));
  layout->addStretch(1);
  // Set after all sections are in place; with setWidgetResizable, the content follows the
  // viewport's width.
  scroll_area_->setWidget(content);
  outer->addWidget(build_buttons(this));

  // The connections use this dialog as their context, so Qt drops them when the dialog is
  // destroyed. The job-id checks in the handlers filter out other dialogs' exports.
  if (runner_) {
    // Updates for this dialog's own export only; they stop when it goes.
    connect(runner_.data(), &ExportRunner::started, this, &ExportDialog::on_started);
    connect(runner_.data(), &ExportRunner::progress, this, &ExportDialog::on_progress);
    connect(runner_.data(), &ExportRunner::finished, this, &ExportDialog::on_finished);
  }

  // Centred on the screen once built.
  if (const QScreen* screen = parent != nullptr ? parent->screen() : QApplication::primaryScreen()) {
    // Centred on the whole screen rather than on the parent window. For example, a 1920x1080
    // screen at (0,0) with the 480x750 dialog gives x = 720 and y = 165.
    const QRect area = screen->geometry();
    move(area.x() + (area.width() - width()) / 2, area.y() + (area.height() - height()) / 2);
  }
}

// Checks the offered order, if offered_export_order gives one for `saved_order`, and keeps the
// callback. start_export calls that callback with the chosen order before running the job.
void ExportDialog::use_project_order(std::int64_t saved_order, KeepOrder keep_order) {
  if (const std::optional<int> order = offered_export_order(saved_order)) order_button(*order)->setChecked(true);
  keep_order_ = std::move(keep_order);
}

// An empty opener is replaced with one that opens the folder through the desktop's file manager,
// so open_folder_ is always callable.
void ExportDialog::set_folder_opener(FolderOpener opener) {
  if (!opener) opener = [](const QString& folder) { QDesktopServices::openUrl(QUrl::fromLocalFile(folder)); };
  open_folder_ = std::move(opener);
}

// ---------------------------------------------------------------- sections

QWidget* ExportDialog::build_location_section(QWidget* parent) {
  // The filename entry starts with the default name from ExportSettings.
  QGroupBox* box = section("Export Location", parent);
  QVBoxLayout* layout = inner_layout(box, 10);
  auto* label = new QLabel("Filename:", box);
  label->setFont(Theme::FONT_NORMAL.font());
  layout->addWidget(label);
  auto* row = new QHBoxLayout;
  filename_entry_ = new QLineEdit(qtext(ExportSettings{}.filename), box);
  filename_entry_->setFont(Theme::FONT_NORMAL.font());
  browse_button_ = new QPushButton("Browse...", box);
  browse_button_->setFont(Theme::FONT_NORMAL.font());
  connect(browse_button_, &QPushButton::clicked, this, [this] { browse(); });
  row->addWidget(filename_entry_, 1);
  row->addWidget(browse_button_);
  layout->addLayout(row);
  return box;
}

// The buttons share one exclusive group. toggled fires both for the button turned off and for the
// one turned on, so only `on == true` acts. The initial setChecked comes before connect, so
// building the section triggers no handler.
QWidget* ExportDialog::build_format_section(QWidget* parent) {
  QGroupBox* box = section("Format", parent);
  QVBoxLayout* layout = inner_layout(box, 10);
  auto* group = new QButtonGroup(box);
  for (const auto& [value, text] : kFormatChoices) {
    auto* button = new QRadioButton(text, box);
    button->setFont(Theme::FONT_NORMAL.font());
    // An Ignored width lets a long label be cut in a narrow window; the tooltip keeps the full
    // text.
    button->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    button->setToolTip(text);
    button->setChecked(value == RenderFormat::Qiro);
    group->addButton(button);
    layout->addWidget(button);
    format_buttons_.emplace_back(value, button);
    connect(button, &QRadioButton::toggled, this, [this, format = value](bool on) {
      if (on) on_format_chosen(format);
    });
  }

  // The binaural head, indented under its format, on two lines so that the
  // SOFA file's name and Browse button fit the narrowest window.
  head_row_ = new QWidget(box);
  // Row 0 holds the label and the default head, spanning three columns. Row 1 holds the SOFA
  // button, its entry (the stretching column) and Browse.
  auto* head = new QGridLayout(head_row_);
  head->setContentsMargins(20, 0, 0, 0);
  auto* head_label = new QLabel("Head:", head_row_);
  default_head_button_ = new QRadioButton("MIT KEMAR", head_row_);
  // The tooltip shows the default SOFA path.
  default_head_button_->setToolTip(
      QString("The KEMAR head measured at MIT (%1); a synthetic head when that file is missing")
          .arg(codec::kDefaultSofaPath));
  sofa_head_button_ = new QRadioButton("SOFA file:", head_row_);
  sofa_entry_ = new QLineEdit(head_row_);
  sofa_entry_->setPlaceholderText("head.sofa");
  sofa_browse_button_ = new QPushButton("Browse...", head_row_);
  auto* head_group = new QButtonGroup(head_row_);
  for (QRadioButton* button : {default_head_button_, sofa_head_button_}) head_group->addButton(button);
  default_head_button_->setChecked(true);
  for (QWidget* widget : std::initializer_list<QWidget*>{head_label, default_head_button_, sofa_head_button_,
                                                         sofa_entry_, sofa_browse_button_}) {
    widget->setFont(Theme::FONT_NORMAL.font());
  }
  head->addWidget(head_label, 0, 0);
  head->addWidget(default_head_button_, 0, 1, 1, 3);
  head->addWidget(sofa_head_button_, 1, 1);
  head->addWidget(sofa_entry_, 1, 2);
  head->addWidget(sofa_browse_button_, 1, 3);
  head->setColumnStretch(2, 1);
  connect(sofa_browse_button_, &QPushButton::clicked, this, [this] { browse_hrtf(); });
  // textEdited fires only for the user's typing, not for setText, so browse_hrtf checks the button
  // itself.
  connect(sofa_entry_, &QLineEdit::textEdited, this, [this] { sofa_head_button_->setChecked(true); });
  // Starts disabled; update_head_row enables it when uses_head() says the head matters.
  head_row_->setEnabled(false);
  layout->addWidget(head_row_);

  // The loudspeaker layout, indented under its format.
  layout_row_ = new QWidget(box);
  // The layout list comes from codec::speaker_layouts(), converted with an explicit length from
  // the name's data and size.
  auto* speakers = new QHBoxLayout(layout_row_);
  speakers->setContentsMargins(20, 0, 0, 0);
  auto* layout_label = new QLabel("Layout:", layout_row_);
  layout_combo_ = new QComboBox(layout_row_);
  for (const codec::SpeakerLayout& speaker_layout : codec::speaker_layouts())
    layout_combo_->addItem(QString::fromUtf8(speaker_layout.name.data(), static_cast<int>(speaker_layout.name.size())));
  // Selects the RenderOptions default layout if that name is in the list.
  layout_combo_->setCurrentText(QString::fromStdString(RenderOptions{}.layout));
  for (QWidget* widget : std::initializer_list<QWidget*>{layout_label, layout_combo_}) {
    widget->setFont(Theme::FONT_NORMAL.font());
    speakers->addWidget(widget);
  }
  speakers->addStretch(1);
  // Enabled only while the loudspeaker format is chosen (see on_format_chosen).
  layout_row_->setEnabled(false);
  layout->addWidget(layout_row_);
  return box;
}

// The button matching ExportSettings{}.order starts checked.
QWidget* ExportDialog::build_quality_section(QWidget* parent) {
  QGroupBox* box = section("Quality Settings", parent);
  QVBoxLayout* layout = inner_layout(box, 10);
  auto* label = new QLabel("Ambisonic Order:", box);
  label->setFont(Theme::FONT_NORMAL.font());
  layout->addWidget(label);
  auto* group = new QButtonGroup(box);
  for (const Choice& choice : kOrderChoices) {
    auto* button = new QRadioButton(choice.text, box);
    button->setFont(Theme::FONT_NORMAL.font());
    button->setChecked(choice.value == ExportSettings{}.order);
    group->addButton(button);
    layout->addWidget(button);
    order_buttons_.emplace_back(choice.value, button);
  }
  return box;
}

// One grid row per scene source: its name, a caption and an entry for the exported name. Each row
// is kept in name_rows_ by source id, for export_name_entry and export_name_caption.
QWidget* ExportDialog::build_names_section(QWidget* parent) {
  QGroupBox* box = section("Source Names (What Players See)", parent);
  QVBoxLayout* layout = inner_layout(box, 10);
  layout->addWidget(note("Customize how each source appears in the web player:", 9, "#555", box));

  auto* area = new QScrollArea(box);
  area->setFixedHeight(kNamesAreaHeight);
  area->setWidgetResizable(true);
  area->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  area->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  auto* rows = new QWidget(area);
  Theme::apply_to_widget(rows, Theme::BACKGROUND_SECONDARY, Theme::TEXT_PRIMARY);
  auto* grid = new QGridLayout(rows);
  grid->setContentsMargins(4, 4, 4, 4);
  grid->setHorizontalSpacing(6);
  grid->setVerticalSpacing(2);

  // Without a scene, the list is empty and only the note is shown.
  const std::vector<SceneSource> entries = scene_ != nullptr ? scene_->sources() : std::vector<SceneSource>{};
  if (entries.empty()) grid->addWidget(note("No audio sources loaded.", Theme::FONT_SIZE_NORMAL, "#999", rows), 0, 0);
  int line = 0;
  for (const SceneSource& entry : entries) {
    auto* name = new QLabel(qtext(entry.name) + ":", rows);
    name->setFont(Theme::FONT_NORMAL.font());
    name->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // 25 characters wide, narrower only when the window is.
    name->setMaximumWidth(name->fontMetrics().averageCharWidth() * 25);
    name->setMinimumWidth(name->fontMetrics().averageCharWidth() * 8);
    name->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    name->setToolTip(qtext(entry.name));
    const bool muted = entry.muted;
    // A muted source gets kMutedCaption instead of "Export as:".
    auto* caption = note(muted ? kMutedCaption : "Export as:", 8, "#666", rows);
    auto* field = new QLineEdit(qtext(entry.name), rows);
    field->setFont(Theme::FONT_NORMAL.font());
    // Room for 20 average characters plus 12 pixels for the entry's frame.
    field->setFixedWidth(field->fontMetrics().averageCharWidth() * 20 + 12);
    // A muted source is listed, but its layer is not written: no name to give.
    field->setEnabled(!muted);
    grid->addWidget(name, line, 0);
    grid->addWidget(caption, line, 1);
    grid->addWidget(field, line, 2);
    name_rows_.push_back({entry.id, caption, field});
    ++line;
  }
  // A stretch on the row after the last one pushes the rows to the top: 3 sources fill rows 0 to 2
  // and row 3 stretches. With no sources, the note sits in row 0 and row 1 stretches.
  grid->setRowStretch(std::max(line, 1), 1);
  grid->setColumnStretch(0, 1);
  area->setWidget(rows);
  layout->addWidget(area);
  return box;
}

QWidget* ExportDialog::build_audio_section(QWidget* parent) {
  // One default-constructed ExportSettings supplies every initial value in this section.
  const ExportSettings defaults;
  QGroupBox* box = section("Audio Settings", parent);
  QVBoxLayout* layout = inner_layout(box, 10);

  auto* loudness_row = new QHBoxLayout;
  auto* loudness_label = new QLabel("Loudness:", box);
  loudness_combo_ = new QComboBox(box);
  // The list shows its choices in full; the closed box takes the width there
  // is and cuts the longest text rather than widen the window.
  loudness_combo_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  loudness_combo_->setMinimumContentsLength(kLoudnessShownCharacters);
  loudness_combo_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  // Each item stores its key ("off", "even", "-23", ...) as data. loudness() parses that key, not
  // the shown text.
  for (const auto& [name, text] : kLoudnessChoices) loudness_combo_->addItem(text, QString(name));
  // The start value follows ExportSettings::normalize: "even" when it is set, otherwise "off".
  loudness_combo_->setCurrentIndex(loudness_combo_->findData(QString(defaults.normalize ? "even" : "off")));
  for (QWidget* widget : std::initializer_list<QWidget*>{loudness_label, loudness_combo_}) {
    widget->setFont(Theme::FONT_NORMAL.font());
    widget->setToolTip(kLoudnessTip);
    loudness_row->addWidget(widget);
  }
  layout->addLayout(loudness_row);
  // A LUFS target can make the head matter for QIRO and AmbiX (see uses_head), so the head row is
  // checked again on every change.
  connect(loudness_combo_, &QComboBox::currentIndexChanged, this, [this] { update_head_row(); });
  distance_gain_check_ = new QCheckBox("Apply distance-based gain compensation", box);
  distance_gain_check_->setChecked(defaults.distance_gain);
  distance_gain_check_->setFont(Theme::FONT_NORMAL.font());
  layout->addWidget(distance_gain_check_);
  QLabel* warning =
      note("\u26a0\ufe0f  Adjusts volume based on source position - may dramatically alter levels", 8, "#666", box);
  warning->setContentsMargins(20, 0, 0, 0);
  warning->setWordWrap(true);
  layout->addWidget(warning);

  auto* lengths = new QGroupBox("Source Length Handling", box);
  QVBoxLayout* length_layout = inner_layout(lengths, 5);
  auto* length_group = new QButtonGroup(lengths);
  for (const auto& [value, text] : kLengthChoices) {
    auto* button = new QRadioButton(text, lengths);
    button->setFont(Theme::FONT_NORMAL.font());
    // The longest text may be cut rather than push the file name's Browse
    // button out of sight; the whole text is the tooltip.
    button->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    button->setToolTip(text);
    button->setChecked(defaults.length_handling == value);
    length_group->addButton(button);
    length_layout->addWidget(button);
    // The key is copied into a QString so that the lambda owns it.
    const QString handling = value;
    length_buttons_.emplace_back(handling, button);
    // Only the button turned on acts; choosing "stretch" asks for confirmation in
    // on_length_handling_chosen.
    connect(button, &QRadioButton::toggled, this, [this, handling](bool on) {
      if (on) on_length_handling_chosen(handling);
    });
  }
  layout->addWidget(lengths);

  auto* rate_title = new QHBoxLayout;
  auto* rate_label = new QLabel("Sample Rate:", box);
  rate_label->setFont(Theme::FONT_NORMAL.font());
  rate_title->addWidget(rate_label);
  rate_title->addWidget(note("(sources will be resampled if different)", 8, "#666", box));
  rate_title->addStretch(1);
  layout->addLayout(rate_title);
  auto* rates = new QHBoxLayout;
  auto* rate_group = new QButtonGroup(box);
  for (const Choice& choice : kRateChoices) {
    auto* button = new QRadioButton(choice.text, box);
    button->setFont(Theme::FONT_NORMAL.font());
    // Checked when the rate equals the default found from the loaded samples.
    button->setChecked(choice.value == sample_rate_default_);
    rate_group->addButton(button);
    rates->addWidget(button);
    rate_buttons_.emplace_back(choice.value, button);
  }
  rates->addStretch(1);
  layout->addLayout(rates);
  return box;
}

// Hidden until an export starts. The bar runs from 0 to 100. The result label can be selected with
// the mouse, so the output path can be copied.
QWidget* ExportDialog::build_progress_section(QWidget* parent) {
  progress_section_ = new QWidget(parent);
  auto* layout = new QVBoxLayout(progress_section_);
  layout->setContentsMargins(0, 0, 0, 0);
  progress_label_ = new QLabel("Exporting...", progress_section_);
  progress_label_->setFont(Theme::FONT_NORMAL.font());
  progress_bar_ = new QProgressBar(progress_section_);
  progress_bar_->setRange(0, 100);
  progress_bar_->setValue(0);
  result_label_ = new QLabel(progress_section_);
  result_label_->setFont(Theme::FONT_NORMAL.font());
  result_label_->setWordWrap(true);
  result_label_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  result_label_->hide();
  layout->addWidget(progress_label_);
  layout->addWidget(progress_bar_);
  layout->addWidget(result_label_);
  progress_section_->hide();
  return progress_section_;
}

// "Show in folder" stays hidden until a file is written. It opens the folder that contains
// written_path_, through open_folder_.
QWidget* ExportDialog::build_buttons(QWidget* parent) {
  auto* row = new QWidget(parent);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(20, 10, 20, 20);
  show_folder_button_ = new QPushButton("Show in folder", row);
  show_folder_button_->setFont(Theme::FONT_NORMAL.font());
  show_folder_button_->hide();
  connect(show_folder_button_, &QPushButton::clicked, this,
          [this] { open_folder_(QFileInfo(written_path_).absolutePath()); });
  layout->addWidget(show_folder_button_);
  layout->addStretch(1);
  export_button_ = new QPushButton("Export", row);
  cancel_button_ = new QPushButton("Cancel", row);
  for (QPushButton* button : {export_button_, cancel_button_}) {
    button->setFont(Theme::FONT_NORMAL.font());
    button->setCursor(Qt::PointingHandCursor);
    layout->addWidget(button);
  }
  // As the default button, Export is pressed by Return.
  export_button_->setDefault(true);
  connect(export_button_, &QPushButton::clicked, this, [this] { start_export(); });
  connect(cancel_button_, &QPushButton::clicked, this, [this] { cancel(); });
  return row;
}

// ---------------------------------------------------------------- settings

QString ExportDialog::filename() const { return filename_entry_->text(); }
// Falls back to the ExportSettings default order if no button is checked.
int ExportDialog::order() const { return checked_value(order_buttons_, ExportSettings{}.order); }
// A key that parse_loudness_choice rejects gives a default-constructed LoudnessChoice.
LoudnessChoice ExportDialog::loudness() const {
  return parse_loudness_choice(loudness_combo_->currentData().toString().toStdString()).value_or(LoudnessChoice{});
}
// True only for the "even" choice; a LUFS target is not normalize.
bool ExportDialog::normalize() const { return loudness().kind == LoudnessChoice::Kind::EvenOut; }
// Only the format and any LUFS target are set on the RenderOptions; uses_binaural_head decides
// from those.
bool ExportDialog::uses_head() const {
  RenderOptions chosen;
  chosen.format = format();
  if (const LoudnessChoice level = loudness(); level.kind == LoudnessChoice::Kind::Target)
    chosen.loudness_target_lufs = level.target_lufs;
  return uses_binaural_head(chosen);
}
bool ExportDialog::distance_gain() const { return distance_gain_check_->isChecked(); }
// "pad" when no length button is checked.
QString ExportDialog::length_handling() const { return checked_value(length_buttons_, QString("pad")); }
int ExportDialog::sample_rate() const { return checked_value(rate_buttons_, sample_rate_default_); }
RenderFormat ExportDialog::format() const { return checked_value(format_buttons_, RenderFormat::Qiro); }
QString ExportDialog::speaker_layout() const { return layout_combo_->currentText(); }
// The trimmed SOFA path only while the SOFA button is checked. Otherwise it is empty, which
// start_export treats as "no SOFA file".
QString ExportDialog::hrtf_path() const {
  return sofa_head_button_->isChecked() ? sofa_entry_->text().trimmed() : QString();
}

// These lookups return nullptr for a value that has no button.
QRadioButton* ExportDialog::order_button(int order) const { return find_button(order_buttons_, order); }
QRadioButton* ExportDialog::length_button(const QString& handling) const {
  return find_button(length_buttons_, handling);
}
QRadioButton* ExportDialog::rate_button(int sample_rate) const { return find_button(rate_buttons_, sample_rate); }
QRadioButton* ExportDialog::format_button(RenderFormat format) const { return find_button(format_buttons_, format); }

// A linear scan; the first row with the id wins, and an unknown id gives nullptr.
QLineEdit* ExportDialog::export_name_entry(const std::string& source_id) const {
  for (const NameRow& row : name_rows_)
    if (row.id == source_id) return row.entry;
  return nullptr;
}

QLabel* ExportDialog::export_name_caption(const std::string& source_id) const {
  for (const NameRow& row : name_rows_)
    if (row.id == source_id) return row.caption;
  return nullptr;
}

// The filter and the default extension follow the current format. The box opens on the entry's
// text; cancelling leaves the entry unchanged.
void ExportDialog::browse() {
  const bool wav = format() != RenderFormat::Qiro;
  const std::vector<FileFilter> filters{wav ? FileFilter{"WAV files", "*.wav"} : FileFilter{"QIRO files", "*.qiro"},
                                        FileFilter{"All files", "*.*"}};
  const QString path = ask_save_file_name(wav ? "Save WAV File" : "Save QIRO File", wav ? ".wav" : ".qiro", filters,
                                          filename_entry_->text(), this);
  if (!path.isEmpty()) filename_entry_->setText(path);
}

void ExportDialog::browse_hrtf() {
  // A cancelled box changes nothing. A chosen file fills the entry and selects the SOFA head.
  const QString path = ask_open_file_name("Choose HRTF File", {{"SOFA files", "*.sofa"}, {"All files", "*.*"}}, this);
  if (path.isEmpty()) return;
  sofa_entry_->setText(path);
  sofa_head_button_->setChecked(true);
}

// Runs for the newly checked format: it refreshes the head row, enables the layout row only for
// loudspeakers and swaps the file extension.
void ExportDialog::on_format_chosen(RenderFormat format) {
  update_head_row();
  layout_row_->setEnabled(format == RenderFormat::Speakers);
  filename_entry_->setText(with_format_extension(filename_entry_->text(), format));
}

// The head matters to binaural files, and to the loudness of the .qiro
// file and AmbiX (measured on the binaural render).
void ExportDialog::update_head_row() {
  // The guard makes this a no-op until both the head row and the loudness box exist.
  if (head_row_ != nullptr && loudness_combo_ != nullptr) head_row_->setEnabled(uses_head());
}

// Only "stretch" asks. Answering No checks "pad", which toggles "stretch" off; the resulting call
// for "pad" returns at once.
void ExportDialog::on_length_handling_chosen(const QString& handling) {
  if (handling != "stretch") return;
  const bool sure = ask_yes_no("Experimental Feature Warning",
                               "Time-stretching audio sources can significantly degrade quality.\n\n"
                               "This feature is experimental and not recommended for regular use.\n\n"
                               "Are you sure you want to use time-stretching?",
                               this, QuestionIcon::Warning);
  if (!sure) length_button("pad")->setChecked(true);
}

// The delta is divided by 120 with integer division: +240 moves the bar two single steps back (up
// or left), and deltas under 120 move nothing. The event is consumed in every case, so the scroll
// area's own handling never runs.
bool ExportDialog::eventFilter(QObject* watched, QEvent* event) {
  // The wheel moves the area by whole steps of 120 (Shift: sideways), one
  // scroll-bar step each, whatever the platform's own wheel settings.
  if (watched != nullptr && watched == filtered_viewport_ && event->type() == QEvent::Wheel) {
    const auto* wheel = static_cast<QWheelEvent*>(event);
    const bool sideways = wheel->modifiers().testFlag(Qt::ShiftModifier);
    const QPoint delta = wheel->angleDelta();
    // With Shift held, the horizontal delta is used when it is non-zero; otherwise the vertical
    // one is, which is how some platforms report Shift-wheel.
    const int amount = sideways && delta.x() != 0 ? delta.x() : delta.y();
    QScrollBar* bar = sideways ? scroll_area_->horizontalScrollBar() : scroll_area_->verticalScrollBar();
    bar->setValue(bar->value() - (amount / kWheelStep) * bar->singleStep());
    return true;
  }
  return QDialog::eventFilter(watched, event);
}

// ------------------------------------------------------------------ export

void ExportDialog::start_export() {
  // These checks come before the export button is disabled, so a refused export leaves the dialog
  // as it was.
  const std::vector<SceneSource> entries = scene_ != nullptr ? scene_->sources() : std::vector<SceneSource>{};
  if (entries.empty()) {
    show_error(qtext(std::string(kNoSourcesTitle)), qtext(std::string(kNoSourcesMessage)), {}, this);
    return;
  }
  // A chosen SOFA head with a blank path is refused only when the head is actually used.
  if (uses_head() && sofa_head_button_->isChecked() && hrtf_path().isEmpty()) {
    show_error("No HRTF File", "Please choose a .sofa file for the binaural head, or choose MIT KEMAR.", {}, this);
    return;
  }
  // Export stays disabled until on_finished or back_to_settings turns it back on.
  export_button_->setEnabled(false);
  show_progress_section();

  SceneExportJob job;
  job.settings.filename = filename().toStdString();
  job.settings.order = order();
  job.settings.normalize = normalize();
  job.settings.distance_gain = distance_gain();
  job.settings.length_handling = length_handling().toStdString();
  job.sample_rate = sample_rate();
  job.render.format = format();
  // The SOFA path is passed only when the head matters; an empty path there means the default
  // head.
  if (uses_head()) job.render.hrtf_path = hrtf_path().toStdString();
  if (const LoudnessChoice level = loudness(); level.kind == LoudnessChoice::Kind::Target)
    job.render.loudness_target_lufs = level.target_lufs;
  job.render.layout = speaker_layout().toStdString();

  // Muted sources are not exported: only the others' names must be usable
  // and unique.
  std::vector<ExportNameRequest> requests;
  requests.reserve(entries.size());
  for (const SceneSource& entry : entries) {
    const QLineEdit* field = export_name_entry(entry.id);
    requests.push_back({entry.name, field != nullptr ? field->text().toStdString() : entry.name, !entry.muted});
  }
  const ExportNames names = resolve_export_names(requests);
  if (names.error) {
    show_error(qtext(names.error->title), qtext(names.error->message), {}, this);
    // Re-enables Export and hides the progress section so that the names can be corrected.
    back_to_settings();
    return;
  }

  // names.names is read at the same index as `entries`, so it is taken to hold one name per
  // request, in request order.
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const SceneSource& entry = entries[i];
    SceneExportSource source;
    source.id = entry.id;
    source.export_name = names.names[i];
    source.position = position_value(entry.position);
    source.volume = entry.volume;
    source.muted = entry.muted;
    job.sources.push_back(std::move(source));
  }
  // `entries` is non-empty here, which only happens with a scene, so scene_ is not null.
  job.listener_position = position_value(scene_->listener());
  // The chosen order is handed over before the job runs, so it is kept even if the export later
  // fails.
  if (keep_order_) keep_order_(job.settings.order);

  logger().info("Exporting {} sources to {}", job.sources.size(), job.settings.filename);
  logger().debug("Listener spawn position: {}", job.listener_position.str());
  std::vector<Value> export_names;
  for (const SceneExportSource& source : job.sources) export_names.emplace_back(source.export_name);
  logger().debug("Export names: {}", Value::list(std::move(export_names)).repr());
  for (const SceneExportSource& source : job.sources)
    logger().debug("  {} at {}", source.export_name, source.position.str());

  if (store_ != nullptr) read_stored_audio(*store_, job);
  // Without a runner, the export ends at once as a failure. Job 0 matches job_ when no export of
  // this dialog is pending.
  if (runner_.isNull()) {
    logger().error("Export error: no export runner");
    SceneExportResult none;
    none.error = "no export runner";
    on_finished(0, none);
    return;
  }
  // If another export is running, this job waits; on_started switches the label to "Exporting..."
  // when it begins.
  const bool waits = runner_->busy();
  progress_bar_->setValue(0);
  progress_label_->setText(waits ? "Waiting for the running export to finish..." : "Exporting...");
  // job_ keeps this id until on_finished handles it, and it routes cancel() to the runner.
  job_ = runner_->start(std::move(job));
}

// This also clears what a previous success showed: the result, the folder button and the "Close"
// text.
void ExportDialog::show_progress_section() {
  progress_section_->show();
  result_label_->hide();
  show_folder_button_->hide();
  cancel_button_->setText("Cancel");
  // Scrolled into view once the layout has made room for it.
  QPointer<ExportDialog> self(this);
  // Queued so that the layout has made room for the newly shown section. The QPointer covers the
  // dialog being deleted before the call runs.
  QMetaObject::invokeMethod(
      this,
      [self] {
        if (!self.isNull()) self->scroll_area_->ensureWidgetVisible(self->progress_bar_);
      },
      Qt::QueuedConnection);
}

// The inverse of the start of an export, used when the job never reaches the runner.
void ExportDialog::back_to_settings() {
  export_button_->setEnabled(true);
  progress_section_->hide();
}

// With nothing running, closes (and so destroys) the dialog. Otherwise it asks the runner to
// cancel and disables the button; on_finished re-enables it.
void ExportDialog::cancel() {
  if (job_ == 0 || runner_.isNull()) {
    close();
    return;
  }
  runner_->cancel(job_);
  progress_label_->setText("Cancelling...");
  cancel_button_->setEnabled(false);
}

// Ignores other dialogs' jobs.
void ExportDialog::on_started(int job) {
  if (job != job_) return;
  progress_label_->setText("Exporting...");
}

// The percentage is shown on the 0 to 100 bar, and the runner's label replaces the text.
void ExportDialog::on_progress(int job, int percent, const QString& label) {
  if (job != job_) return;
  progress_bar_->setValue(percent);
  progress_label_->setText(label);
}

// Clearing job_ makes the button close the dialog again. That button reads "Close" after success
// and is back to "Cancel" at the next start.
void ExportDialog::on_finished(int job, const SceneExportResult& result) {
  if (job != job_) return;
  job_ = 0;
  progress_bar_->setValue(kExportProgressDone);
  export_button_->setEnabled(true);
  cancel_button_->setEnabled(true);
  // Only a written file sets written_path_, shows the result text and the folder button, and
  // scrolls the result into view once the layout has placed it.
  if (result.written) {
    progress_label_->setText("\u2705 Export complete!");
    written_path_ = qtext(result.output_path);
    result_label_->setText(qtext(export_result_text(result)));
    result_label_->show();
    show_folder_button_->show();
    cancel_button_->setText("Close");
    QPointer<ExportDialog> self(this);
    QMetaObject::invokeMethod(
        this,
        [self] {
          if (!self.isNull()) self->scroll_area_->ensureWidgetVisible(self->result_label_);
        },
        Qt::QueuedConnection);
  } else if (result.cancelled) {
    progress_label_->setText("Export cancelled");
  } else {
    progress_label_->setText("\u274c Export failed!");
  }
}

}  // namespace qiro::gui
