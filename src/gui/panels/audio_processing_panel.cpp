/*
 * Runs the Audio Processing panel: a list of the scene's sources, controls that edit the selected
 * source's audio (peak or RMS normalization, gain, trim to length, trim silence, insert silence),
 * and a preview player for that source. State-store events and list clicks both end in
 * select_source or clear_selection, which load or drop the preview. Each edit reads its entry,
 * builds an audio_edits::Edit, applies it to the source's audio and hands the result to the scene
 * through write_back, which halts the preview first. The preview position is estimated, not read
 * back: a single-shot clock_ adds kClockStep per tick while is_playing_ holds. Handlers can run
 * before setup_content builds the widgets, so widget pointers are checked before use.
 */
#include "gui/panels/audio_processing_panel.h"

#include <fmt/format.h>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMouseEvent>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QVBoxLayout>
#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "core/audio_engine.h"
#include "core/base/logging.h"
#include "core/base/py_format.h"
#include "gui/error_dialogs.h"
#include "gui/icons.h"
#include "gui/panels/preview_timeline.h"
#include "gui/theme.h"
#include "gui/theme_helpers.h"
#include "integration/audio_edits.h"
#include "integration/level_normalization.h"
#include "integration/scene_model.h"

namespace qiro::gui {

namespace {

// One named logger for the whole panel, fetched on each call.
Logger& logger() { return get_logger("gui.panels.audio_processing_panel"); }

// Style name both defined by define_list_style and applied to the list through Theme::use_style.
constexpr const char* kListStyle = "Processing.Listbox";
constexpr const char* kNoSelection = "No source selected";
constexpr const char* kNoPreview = "No source selected for preview";
constexpr const char* kPreviewIconColour = "#FFFFFF";

// Entry defaults, used as the entries' first texts (and as their values
// while the content does not exist).
constexpr const char* kDefaultPeak = "-3.0";
constexpr const char* kDefaultRms = "-18.0";
constexpr const char* kDefaultGain = "0.0";
constexpr const char* kDefaultLength = "30.0";
constexpr const char* kDefaultSilencePosition = "0.0";
constexpr const char* kDefaultSilenceDuration = "1.0";

// Caption shown on each quick button, and the text it writes into the gain entry and then parses
// exactly as if typed.
constexpr std::array<std::pair<const char*, const char*>, 4> kQuickGains{
    {{"-6dB", "-6"}, {"-3dB", "-3"}, {"+3dB", "+3"}, {"+6dB", "+6"}}};

QString qtext(const std::string& text) { return QString::fromStdString(text); }

// A number as the boxes show it: Python's repr of the real ("+3" -> "3.0").
QString real_text(double value) { return qtext(format_real(value)); }

// Without an entry (content not built yet) the edit runs on the default text, so e.g.
// normalize_peak then targets -3.0 dB.
QString entry_text(const QLineEdit* entry, const char* fallback) {
  return entry != nullptr ? entry->text() : QString(fallback);
}

// Builds an Arial font of the given point size, bold or normal weight, optionally italic.
QFont arial(int point_size, bool bold = false, bool italic = false) {
  QFont font("Arial", point_size, bold ? QFont::Bold : QFont::Normal);
  font.setItalic(italic);
  return font;
}

// A themed label in a font of its own (the theme's fonts are for its
// standard widgets; these texts have their own sizes).
QLabel* font_label(QWidget* parent, const QString& text, const QFont& font, const QString& colour = {}) {
  QLabel* label = create_themed_label(parent, text, "normal", {std::nullopt, colour, {}});
  label->setFont(font);
  return label;
}

// Width of `characters` zero digits in the widget's own font; if '0' is 7 pixels wide, 12
// characters give 84 pixels.
int char_width(const QWidget* widget, int characters) {
  return widget->fontMetrics().horizontalAdvance(QLatin1Char('0')) * characters;
}

// Registers the list's stylesheet under kListStyle, with the selected row drawn in the accent
// colour and white text.
void define_list_style() {
  const QString list = style_selector("QListWidget", kListStyle);
  Theme::define_style(kListStyle,
                      QString("%1 { background-color: %2; color: %3; border: 0px; outline: 0px; }\n"
                              "%1::item:selected { background-color: %4; color: #FFFFFF; }\n")
                          .arg(list, Theme::BACKGROUND_LISTBOX, Theme::TEXT_PRIMARY, Theme::ACCENT_PRIMARY));
}

// Defines the scroll area's style and returns its name; the second rule paints the two widget
// levels inside the area, which a background on the area alone leaves unpainted.
QString scroll_area_style() {
  const QString name = "Processing.TScrollArea";
  const QString area = style_selector("QScrollArea", name);
  Theme::define_style(name.toStdString(), QString("%1 { background-color: %2; border: 0px; }\n"
                                                  "%1 > QWidget > QWidget { background-color: %2; }\n")
                                              .arg(area, Theme::BACKGROUND_SECONDARY));
  return name;
}

// A plain stylesheet set on each context menu; it is not registered with the theme.
QString context_menu_style() {
  return QString(
             "QMenu { background-color: %1; color: %2; border: 0px; }\n"
             "QMenu::item { padding: 4px 24px 4px 16px; }\n"
             "QMenu::item:selected { background-color: %3; color: #FFFFFF; }\n")
      .arg(Theme::BACKGROUND_SECONDARY, Theme::TEXT_PRIMARY, Theme::ACCENT_PRIMARY);
}

// The source id that rebuild_rows stored in the row's UserRole data.
std::string source_id_of(const QListWidgetItem* row) { return row->data(Qt::UserRole).toString().toStdString(); }

// A level or gain typed in dB, with its linear gain 10 ^ (db / 20); none
// when the text is not a number or the gain is not finite.
struct Decibels {
  // The number as typed.
  double db;
  // Linear gain for the typed dB.
  double gain;
};
// Parses the text, then rejects a level whose gain overflows: "-6" gives db -6 and gain about
// 0.501, while 10000 dB would need 10^500, which is not finite.
std::optional<Decibels> read_decibels(const QString& text) {
  const std::optional<double> db = parse_entry_number(text);
  if (!db) return std::nullopt;
  const double gain = audio_edits::decibels_to_gain(*db);
  if (!std::isfinite(gain)) return std::nullopt;
  return Decibels{*db, gain};
}

}  // namespace

// Surrounding whitespace is ignored; empty text, non-numeric text and non-finite values all give
// none, so callers only see finite numbers.
std::optional<double> parse_entry_number(const QString& text) {
  bool ok = false;
  const double value = text.trimmed().toDouble(&ok);
  if (!ok || !std::isfinite(value)) return std::nullopt;
  return value;
}

// Subscribes to store events at construction, before setup_content has built any widget; every
// handler therefore tolerates missing widgets.
AudioProcessingPanel::AudioProcessingPanel(PanelContext context, QWidget* parent_window, bool enable_transitions)
    : DockablePanel("audio_processing", "Audio Processing", parent_window, enable_transitions),
      StatefulComponent("AudioProcessingPanel"),
      context_(std::move(context)),
      audio_engine_(context_.engine) {
  // Default window geometry in pixels, used by the dockable base.
  default_x = 400;
  default_y = 300;
  default_width = 450;
  default_height = 650;
  // Single-shot: update_preview_position starts the clock again only while playing, so ticking
  // ends by itself once playback stops.
  clock_.setSingleShot(true);
  clock_.setInterval(kClockIntervalMs);
  QObject::connect(&clock_, &QTimer::timeout, this, [this] { update_preview_position(); });
  subscribe_to_events();
}

// Store subscriptions go first, so no event reaches the panel while it is being torn down.
AudioProcessingPanel::~AudioProcessingPanel() {
  cleanup_state_subscriptions();
  clock_.stop();
  // The list goes with the window in the base's destructor: no selection
  // signal may reach this object's part then.
  if (source_list_) source_list_->blockSignals(true);
}

// ------------------------------------------------------------------ events

void AudioProcessingPanel::subscribe_to_events() {
  // Additions, renames and project loads only need the rows rebuilt.
  const auto refresh = [this](const StateChange&) { refresh_sources(); };
  register_state_handler("on_source_added", refresh);
  register_state_handler("on_source_removed", [this](const StateChange& c) { on_source_removed(c); });
  register_state_handler("on_source_renamed", refresh);
  register_state_handler("on_selection_changed", [this](const StateChange& c) { on_selection_changed(c); });
  register_state_handler("on_audio_data_edited", [this](const StateChange& c) { on_audio_data_edited(c); });
  register_state_handler("on_project_loaded", refresh);
  // Each event here has a handler registered above under its matching name.
  for (StateEvent event : {StateEvent::SOURCE_ADDED, StateEvent::SOURCE_REMOVED, StateEvent::SOURCE_RENAMED,
                           StateEvent::SELECTION_CHANGED, StateEvent::AUDIO_DATA_EDITED, StateEvent::PROJECT_LOADED})
    subscribe_to_state(event);
}

// The rows are rebuilt first, then the removal clears the selection and its preview if it was the
// selected source.
void AudioProcessingPanel::on_source_removed(const StateChange& change) {
  refresh_sources();
  // Also when the store still lists it (an undone add): it left the scene.
  if (change.source_id && change.source_id == selected_source_) clear_selection();
}

// A source id without a row (not listed yet) is ignored.
void AudioProcessingPanel::on_selection_changed(const StateChange& change) {
  // Another panel picked a source: follow it. The properties panel relays
  // every click, so the source already selected here is left alone.
  if (!change.source_id || change.source_id == selected_source_) return;
  QListWidgetItem* row = row_of(*change.source_id);
  if (row == nullptr) return;
  // Highlighting with signals blocked keeps on_list_selection from also running; select_source
  // then loads the preview once.
  highlight_quietly(row);
  select_source(*change.source_id);
}

void AudioProcessingPanel::on_audio_data_edited(const StateChange& change) {
  // An edit of the previewed source, or its undo or redo: the preview plays
  // the audio the store and the registry now hold.
  if (change.source_id && change.source_id == preview_source_) load_preview(*change.source_id);
}

// -------------------------------------------------------------- the list

void AudioProcessingPanel::rebuild_rows() {
  // Blocked so that clearing the list does not emit an empty selection and clear the selected
  // source; afterwards no row is highlighted while selected_source_ stays set.
  const QSignalBlocker quiet(source_list_.data());
  source_list_->clear();
  // Rows follow the scene's source order; each row keeps its id, since names need not be unique.
  for (const SceneSource& source : context_.scene->sources()) {
    auto* row = new QListWidgetItem(qtext(source.name));
    row->setData(Qt::UserRole, qtext(source.id));
    source_list_->addItem(row);
  }
}

// Falls back to "Unknown" for an id the scene no longer knows.
std::string AudioProcessingPanel::display_name(const std::string& source_id) const {
  const SceneSource* source = context_.scene->find(source_id);
  return source != nullptr ? source->name : std::string("Unknown");
}

// Does nothing before the list exists; otherwise rebuilds rows and reconciles the selection with
// them.
void AudioProcessingPanel::refresh_sources() {
  if (!source_list_) return;
  rebuild_rows();
  if (!selected_source_) return;
  // A source that left the scene can be neither edited nor previewed.
  if (row_of(*selected_source_) == nullptr) return clear_selection();
  // A rename shows in the selection label too.
  if (selection_label_) selection_label_->setText(qtext("Selected: " + display_name(*selected_source_)));
}

// Unlike the event-driven refresh, restores the highlight of the selected row and scrolls it into
// view.
void AudioProcessingPanel::manual_refresh_sources() {
  if (!source_list_) return;
  refresh_sources();
  if (QListWidgetItem* row = selected_source_ ? row_of(*selected_source_) : nullptr) {
    highlight_quietly(row);
    source_list_->scrollToItem(row);
  }
  logger().debug("Refreshed source list - found {} sources", source_list_->count());
}

// Linear scan comparing each row's stored id; none before the list exists or for an unlisted id.
QListWidgetItem* AudioProcessingPanel::row_of(const std::string& source_id) const {
  if (!source_list_) return nullptr;
  const QString id = qtext(source_id);
  for (int i = 0; i < source_list_->count(); ++i)
    if (source_list_->item(i)->data(Qt::UserRole).toString() == id) return source_list_->item(i);
  return nullptr;
}

// Moves the highlight without emitting itemSelectionChanged.
void AudioProcessingPanel::highlight_quietly(QListWidgetItem* row) {
  const QSignalBlocker quiet(source_list_.data());
  source_list_->setCurrentItem(row);
}

// Driven by the list's itemSelectionChanged: no highlighted row clears the selection, otherwise
// the first highlighted row's source is selected.
void AudioProcessingPanel::on_list_selection() {
  const QList<QListWidgetItem*> rows = source_list_ ? source_list_->selectedItems() : QList<QListWidgetItem*>{};
  if (rows.isEmpty()) return clear_selection();
  const std::string id = source_id_of(rows.front());
  // Highlighting the row of the source already loaded (its highlight went
  // with a refresh) keeps its preview playing.
  if (id == selected_source_ && id == preview_source_) return;
  select_source(id);
}

void AudioProcessingPanel::select_source(const std::string& source_id) {
  selected_source_ = source_id;
  if (selection_label_) selection_label_->setText(qtext("Selected: " + display_name(source_id)));
  load_preview(source_id);
}

void AudioProcessingPanel::clear_selection() {
  selected_source_.reset();
  if (selection_label_) selection_label_->setText(kNoSelection);
  clear_preview();
}

// Returns no menu for an empty list. A click below the last row acts on the last row.
std::unique_ptr<QMenu> AudioProcessingPanel::context_menu_at(const QPoint& viewport_point) {
  if (!source_list_ || source_list_->count() == 0) return nullptr;
  QListWidgetItem* row = source_list_->itemAt(viewport_point);
  if (row == nullptr) row = source_list_->item(source_list_->count() - 1);
  // Selecting a row that is not selected yet runs the selection handler.
  if (!row->isSelected()) source_list_->setCurrentItem(row);
  // Parented to the list for placement; the unique_ptr deletes it once exec returns.
  auto menu = std::make_unique<QMenu>(source_list_);
  menu->setTearOffEnabled(false);
  menu->setStyleSheet(context_menu_style());
  QObject::connect(menu->addAction("Refresh Sources"), &QAction::triggered, this, [this] { manual_refresh_sources(); });
  return menu;
}

// Only the list's viewport is filtered here; every other object goes to the dockable base.
bool AudioProcessingPanel::eventFilter(QObject* watched, QEvent* event) {
  if (watched != nullptr && watched == filtered_viewport_) {
    const QEvent::Type type = event->type();
    if (type == QEvent::MouseButtonPress || type == QEvent::MouseButtonRelease || type == QEvent::MouseButtonDblClick) {
      const auto* mouse = static_cast<QMouseEvent*>(event);
      // Right and middle buttons never reach the list: press opens the menu, and release and
      // double-click are swallowed too. Left-button events pass through.
      if (mouse->button() == Qt::RightButton || mouse->button() == Qt::MiddleButton) {
        if (type == QEvent::MouseButtonPress) {
          const QPoint point = mouse->position().toPoint();
          if (std::unique_ptr<QMenu> menu = context_menu_at(point))
            menu->exec(source_list_->viewport()->mapToGlobal(point));
        }
        return true;
      }
    }
    return false;
  }
  return DockablePanel::eventFilter(watched, event);
}

// ------------------------------------------------------------------- edits

bool AudioProcessingPanel::require_selection() {
  // Warns and refuses when nothing is selected; every edit runs this before reading its entry.
  if (selected_source_) return true;
  show_warning("No Source", "Please select an audio source first", dialog_parent());
  return false;
}

// None when nothing is selected, the scene has no audio for it, or (if needs_rate) its rate is
// missing or not positive. Edits that skip the rate pass a sample_rate of 0.
std::optional<AudioProcessingPanel::Target> AudioProcessingPanel::edit_target(bool needs_rate) const {
  if (!selected_source_) return std::nullopt;
  Target target{*selected_source_, context_.scene->audio(*selected_source_), 0, display_name(*selected_source_)};
  if (!target.audio) return std::nullopt;
  if (needs_rate) {
    const std::optional<int> rate = context_.scene->sample_rate(target.id);
    if (!rate || *rate <= 0) return std::nullopt;
    target.sample_rate = *rate;
  }
  return target;
}

// The scene gets the new audio together with the edit as a value; a refusal shows an error and
// returns false so no success message follows.
bool AudioProcessingPanel::write_back(const Target& target, const AudioBufferPtr& audio,
                                      const audio_edits::Edit& edit) {
  // The preview stops before its source's audio is replaced.
  halt_preview();
  if (context_.scene->replace_audio(target.id, audio, audio_edits::to_value(edit))) return true;
  // The source went meanwhile, or the scene refused the audio: no success to report.
  show_error("Error", qtext("Could not apply the edit to " + target.name), {}, dialog_parent());
  return false;
}

void AudioProcessingPanel::show_invalid(const QString& message) {
  show_error("Invalid Value", message, {}, dialog_parent());
}

// The typed level is validated before any audio is touched; e.g. "-3.0" becomes a NormalizePeak
// edit with -3.0 dB.
void AudioProcessingPanel::normalize_peak() {
  if (!require_selection()) return;
  const std::optional<Decibels> target_db = read_decibels(entry_text(peak_entry_, kDefaultPeak));
  if (!target_db) return show_invalid("Please enter a valid number for peak level");
  // Exceptions from the edit or the scene become an error dialog rather than leaving the handler.
  try {
    const std::optional<Target> target = edit_target(false);
    if (!target) return;
    // The edit carries the dB target, not the linear gain; read_decibels is used here only to
    // reject levels whose gain overflows.
    const audio_edits::Edit edit{audio_edits::Edit::Kind::NormalizePeak, target_db->db};
    const audio_edits::EditResult result = audio_edits::apply(*target->audio, target->sample_rate, edit);
    if (!result.audio) return;  // silence stays silence
    if (!write_back(*target, result.audio, edit)) return;
    show_success("Success", QString("Normalized %1 to %2 dB peak").arg(qtext(target->name), real_text(target_db->db)),
                 dialog_parent());
  } catch (const std::exception& e) {
    show_error("Error", QString("Error normalizing: %1").arg(e.what()), {}, dialog_parent());
  }
}

// Same path as normalize_peak, with an RMS target read from the RMS entry.
void AudioProcessingPanel::normalize_rms() {
  if (!require_selection()) return;
  const std::optional<Decibels> target_db = read_decibels(entry_text(rms_entry_, kDefaultRms));
  if (!target_db) return show_invalid("Please enter a valid number for RMS level");
  try {
    const std::optional<Target> target = edit_target(false);
    if (!target) return;
    // Limited to full scale: the RMS then ends below the target.
    const audio_edits::Edit edit{audio_edits::Edit::Kind::NormalizeRms, target_db->db};
    const audio_edits::EditResult result = audio_edits::apply(*target->audio, target->sample_rate, edit);
    if (!result.audio) return;  // silence stays silence
    if (!write_back(*target, result.audio, edit)) return;
    show_success("Success", QString("Normalized %1 to %2 dB RMS").arg(qtext(target->name), real_text(target_db->db)),
                 dialog_parent());
  } catch (const std::exception& e) {
    show_error("Error", QString("Error normalizing: %1").arg(e.what()), {}, dialog_parent());
  }
}

// Applies whatever the gain entry holds, or "0.0" before the entry exists.
void AudioProcessingPanel::apply_gain() { apply_gain_text(entry_text(gain_entry_, kDefaultGain)); }

// Writing the text into the entry first means a later Apply Gain repeats it; "+6" shows as "+6" in
// the entry and "6.0" in the success message.
void AudioProcessingPanel::quick_gain(const QString& db_text) {
  if (gain_entry_) gain_entry_->setText(db_text);
  apply_gain_text(db_text);
}

// Shared by Apply Gain and the quick buttons.
void AudioProcessingPanel::apply_gain_text(const QString& typed) {
  if (!require_selection()) return;
  const std::optional<Decibels> gain = read_decibels(typed);
  if (!gain) return show_invalid("Please enter a valid number for gain");
  try {
    const std::optional<Target> target = edit_target(false);
    if (!target) return;
    const audio_edits::Edit edit{audio_edits::Edit::Kind::Gain, gain->db};
    const audio_edits::EditResult result = audio_edits::apply(*target->audio, target->sample_rate, edit);
    // Limiting is only reported: the limited audio is still written back.
    if (result.limited)
      show_warning("Clipping Prevention", "Audio was normalized to prevent clipping", dialog_parent());
    if (!write_back(*target, result.audio, edit)) return;
    show_success("Success", QString("Applied %1 dB gain to %2").arg(real_text(gain->db), qtext(target->name)),
                 dialog_parent());
  } catch (const std::exception& e) {
    show_error("Error", QString("Error applying gain: %1").arg(e.what()), {}, dialog_parent());
  }
}

// Reads seconds, converts them to whole frames at the source's rate, and trims only when that is
// shorter than the audio.
void AudioProcessingPanel::trim_to_length() {
  if (!require_selection()) return;
  // Parsed before the try, so bad text never reaches the scene.
  const std::optional<double> length = parse_entry_number(entry_text(length_entry_, kDefaultLength));
  const QString invalid = "Please enter a valid number for length";
  if (!length) return show_invalid(invalid);
  try {
    const std::optional<Target> target = edit_target(true);
    if (!target) return;
    // Under one frame (0, negative) or beyond what a frame index holds.
    const std::optional<std::int64_t> frames = audio_edits::whole_frames(*length, target->sample_rate);
    if (!frames || *frames < 1) return show_invalid(invalid);
    // At 48000 Hz a 30.0 s length is 1,440,000 frames; audio of that many frames or fewer reports
    // No Change. The cast is sound because frames is at least 1 here.
    if (static_cast<std::uint64_t>(*frames) >= target->audio->frames()) {
      show_info("No Change", QString("Audio is already shorter than %1 seconds").arg(real_text(*length)),
                dialog_parent());
      return;
    }
    // The edit carries the length in seconds; the frame count above only decides whether to apply
    // it.
    const audio_edits::Edit edit{audio_edits::Edit::Kind::Trim, 0.0, *length};
    if (!write_back(*target, audio_edits::apply(*target->audio, target->sample_rate, edit).audio, edit)) return;
    show_success("Success", QString("Trimmed %1 to %2 seconds").arg(qtext(target->name), real_text(*length)),
                 dialog_parent());
  } catch (const std::exception& e) {
    show_error("Error", QString("Error trimming: %1").arg(e.what()), {}, dialog_parent());
  }
}

// Compares the sounding range with the whole buffer; a range that covers everything means nothing
// to trim.
void AudioProcessingPanel::trim_silence() {
  if (!require_selection()) return;
  try {
    const std::optional<Target> target = edit_target(true);
    if (!target) return;
    const std::size_t frames = target->audio->frames();
    const audio_edits::FrameRange sounding = audio_edits::sounding_range(*target->audio);
    if (sounding.begin == 0 && sounding.end == frames) {
      show_info("No Change", "No silence detected at start or end", dialog_parent());
      return;
    }
    const audio_edits::Edit edit{audio_edits::Edit::Kind::TrimSilence};
    if (!write_back(*target, audio_edits::apply(*target->audio, target->sample_rate, edit).audio, edit)) return;
    // The message uses the range found before the edit: begin 24000 at 48000 Hz reads 0.50s from
    // start; 480000 frames ending at 432000 read 1.00s from end.
    const double rate = target->sample_rate;
    show_success(
        "Success",
        qtext(fmt::format("Trimmed {:.2f}s from start and {:.2f}s from end", static_cast<double>(sounding.begin) / rate,
                          static_cast<double>(frames - sounding.end) / rate)),
        dialog_parent());
  } catch (const std::exception& e) {
    show_error("Error", QString("Error trimming silence: %1").arg(e.what()), {}, dialog_parent());
  }
}

// Both numbers are parsed before the try; a negative duration is invalid, zero is accepted.
void AudioProcessingPanel::add_silence() {
  if (!require_selection()) return;
  const std::optional<double> position =
      parse_entry_number(entry_text(silence_position_entry_, kDefaultSilencePosition));
  const std::optional<double> duration =
      parse_entry_number(entry_text(silence_duration_entry_, kDefaultSilenceDuration));
  const QString invalid = "Please enter valid numbers for position and duration";
  if (!position || !duration || *duration < 0.0) return show_invalid(invalid);
  try {
    const std::optional<Target> target = edit_target(true);
    if (!target) return;
    // Only checked for being representable; the edit itself carries seconds.
    const std::optional<std::int64_t> silence_frames = audio_edits::whole_frames(*duration, target->sample_rate);
    if (!silence_frames) return show_invalid(invalid);
    // Any finite position is safe: before the start puts the silence
    // first, past the end appends it.
    const audio_edits::Edit edit{audio_edits::Edit::Kind::InsertSilence, 0.0, *duration, *position};
    if (!write_back(*target, audio_edits::apply(*target->audio, target->sample_rate, edit).audio, edit)) return;
    show_success("Success",
                 QString("Added %1s of silence at %2s in %3")
                     .arg(real_text(*duration), real_text(*position), qtext(target->name)),
                 dialog_parent());
  } catch (const std::exception& e) {
    show_error("Error", QString("Error adding silence: %1").arg(e.what()), {}, dialog_parent());
  }
}

// ----------------------------------------------------------------- preview

void AudioProcessingPanel::load_preview(const std::string& source_id) {
  // Any preview still playing stops before the new audio is looked up, also when the lookup then
  // fails.
  halt_preview();
  try {
    AudioBufferPtr audio = context_.scene->audio(source_id);
    const std::optional<int> rate = context_.scene->sample_rate(source_id);
    // Missing audio or rate leaves no preview at all rather than a stale one.
    if (!audio || !rate || *rate <= 0) return clear_preview();
    preview_source_ = source_id;
    preview_audio_ = std::move(audio);
    // Duration in seconds: 96000 frames at 48000 Hz give 2.00 s; playback restarts from 0.
    audio_duration_ = static_cast<double>(preview_audio_->frames()) / *rate;
    current_position_ = 0.0;
    if (info_label_)
      info_label_->setText(qtext(fmt::format("Loaded: {} ({:.2f}s)", display_name(source_id), audio_duration_)));
    update_buttons();
    redraw_time();
  } catch (const std::exception& e) {
    logger().error("Error loading preview audio: {}", e.what());
    clear_preview();
  }
}

// Drops the loaded audio, so update_buttons disables all four preview buttons.
void AudioProcessingPanel::clear_preview() {
  halt_preview();
  preview_source_.reset();
  preview_audio_.reset();
  audio_duration_ = 0.0;
  current_position_ = 0.0;
  if (info_label_) info_label_->setText(kNoPreview);
  update_buttons();
  redraw_time();
}

// Stops engine, clock and state but keeps the position and does not redraw it.
void AudioProcessingPanel::halt_preview() {
  clock_.stop();
  is_playing_ = false;
  if (audio_engine_ != nullptr) audio_engine_->stop_source_preview();
  update_buttons();
}

// Needs loaded audio, a selection and a previewed source; playback starts from current_position_,
// so a pause or seek carries over.
void AudioProcessingPanel::preview_play() {
  if (!preview_audio_ || !selected_source_ || !preview_source_) return;
  const std::string id = *preview_source_;
  is_playing_ = true;
  update_buttons();
  // Without an engine the panel only shows Playing; the clock never starts, so the position stays
  // put.
  if (audio_engine_ == nullptr) {
    logger().debug("[Simulated] Playing {} from {:.2f}s", id, current_position_);
    return;
  }
  if (audio_engine_->start_source_preview(id, current_position_)) {
    logger().debug("Playing {} from {:.2f}s", id, current_position_);
    start_clock();
  } else {
    is_playing_ = false;
    update_buttons();
  }
}

// Keeps current_position_ so the next Play resumes from there.
void AudioProcessingPanel::preview_pause() {
  is_playing_ = false;
  update_buttons();
  if (audio_engine_ != nullptr) audio_engine_->pause_source_preview();
  clock_.stop();
  logger().debug("Paused at {:.2f}s", current_position_);
}

// Resets the position to 0 and redraws it, unlike halt_preview.
void AudioProcessingPanel::preview_stop() {
  is_playing_ = false;
  current_position_ = 0.0;
  update_buttons();
  redraw_time();
  if (audio_engine_ != nullptr) audio_engine_->stop_source_preview();
  clock_.stop();
  logger().debug("Stopped and reset to beginning");
}

// Plays again from 0 only if it was playing; a paused preview just rewinds.
void AudioProcessingPanel::preview_restart() {
  const bool was_playing = is_playing_;
  preview_stop();
  if (was_playing)
    preview_play();
  else
    logger().debug("Reset to beginning");
}

// The first update runs at once, so the position moves one kClockStep before any interval has
// passed, then the clock is armed.
void AudioProcessingPanel::start_clock() {
  clock_.stop();
  update_preview_position();
}

// Advances the estimated position by kClockStep per tick; reaching the duration clamps it there
// and ends playback.
void AudioProcessingPanel::update_preview_position() {
  if (!is_playing_) return;
  current_position_ += kClockStep;
  if (current_position_ >= audio_duration_) {
    // The registry's stream goes on giving silence until the next Pause,
    // Stop or Play: nothing to tell it here.
    current_position_ = audio_duration_;
    is_playing_ = false;
    update_buttons();
    clock_.stop();
    redraw_time();
    logger().debug("Playback completed");
    return;
  }
  redraw_time();
  // Re-armed per tick because the clock is single-shot.
  clock_.start();
}

// The timeline maps the click's x to a time; a click it cannot map changes nothing. While paused
// only the position moves, and the next Play starts from it.
void AudioProcessingPanel::seek_preview_at(double x) {
  if (!preview_audio_ || !timeline_) return;
  const std::optional<double> time = timeline_time_at(x, timeline_->width(), audio_duration_);
  if (!time) return;
  current_position_ = *time;
  redraw_time();
  if (is_playing_ && audio_engine_ != nullptr) audio_engine_->seek_source_preview(current_position_);
}

// Two-decimal seconds, e.g. "1.25s / 2.00s".
QString AudioProcessingPanel::time_text() const {
  return qtext(fmt::format("{:.2f}s / {:.2f}s", current_position_, audio_duration_));
}

void AudioProcessingPanel::redraw_time() {
  if (time_label_) time_label_->setText(time_text());
  if (timeline_) timeline_->set_time(current_position_, audio_duration_);
}

// All four buttons are enabled together exactly when audio is loaded; Play's text and icon mirror
// is_playing_.
void AudioProcessingPanel::update_buttons() {
  const bool loaded = static_cast<bool>(preview_audio_);
  for (ThemedButton* button : {play_button_.data(), pause_button_.data(), stop_button_.data(), restart_button_.data()})
    if (button != nullptr) button->setEnabled(loaded);
  if (play_button_) {
    play_button_->setText(is_playing_ ? " Playing" : " Play");
    play_button_->setIcon(get_qicon(is_playing_ ? "pause" : "play", kIconSize, kPreviewIconColour));
  }
}

// Dialogs are parented to the top-level window holding the panel.
QWidget* AudioProcessingPanel::dialog_parent() const { return window(); }

// ----------------------------------------------------------------- content

void AudioProcessingPanel::setup_content() {
  // Everything scrolls: the panel keeps its controls reachable in the
  // smaller places the layout presets give it.
  QFrame* content = content_frame();
  // Builds the whole panel inside a scroll area: a title, the sources and options columns, a
  // separator and the preview section.
  Theme::apply_to_widget(content, Theme::BACKGROUND_SECONDARY);
  auto* outer = new QVBoxLayout(content);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* scroll = new QScrollArea(content);
  scroll->setFrameShape(QFrame::NoFrame);
  // Resizable, so the frame widens with the panel and only scrolls when it is smaller than its
  // contents.
  scroll->setWidgetResizable(true);
  Theme::use_style(scroll, scroll_area_style());
  QFrame* frame = create_themed_frame(scroll);
  auto* layout = new QVBoxLayout(frame);
  layout->setContentsMargins(8, 8, 8, 8);
  layout->setSpacing(4);
  scroll->setWidget(frame);
  outer->addWidget(scroll);

  layout->addWidget(font_label(frame, "Audio Processing Tools", arial(12, true)));
  layout->addWidget(
      font_label(frame, "Process audio sources before spatial positioning", arial(9), Theme::TEXT_SECONDARY));

  auto* columns = new QHBoxLayout();
  columns->setSpacing(8);
  // Sources on the left, options on the right; the row takes the spare height.
  build_sources_column(frame, columns);
  build_options_column(frame, columns);
  layout->addLayout(columns, 1);

  auto* separator = new QFrame(frame);
  separator->setFrameShape(QFrame::HLine);
  set_style_declarations(separator, {{"color", Theme::BORDER}});
  layout->addWidget(separator);
  build_preview_section(frame, layout);

  // The store's sources as they are now: the refresh made right after the
  // panel was created ran before these widgets existed.
  rebuild_rows();
  // Buttons and time start in the no-preview state, since no source is selected yet.
  update_buttons();
  redraw_time();
}

// Builds the source list with its style, selection handling, context-menu filter and Refresh
// button.
void AudioProcessingPanel::build_sources_column(QWidget* parent, QBoxLayout* into) {
  auto* column = new QVBoxLayout();
  column->setSpacing(4);
  column->addWidget(font_label(parent, "Audio Sources", arial(10, true)));

  // The style has to be defined before use_style applies it by name.
  define_list_style();
  source_list_ = new QListWidget(parent);
  source_list_->setSelectionMode(QAbstractItemView::SingleSelection);
  source_list_->setFont(Theme::FONT_NORMAL.font());
  source_list_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  source_list_->setFrameShape(QFrame::NoFrame);
  Theme::use_style(source_list_, kListStyle);
  // Ten rows high.
  source_list_->setMinimumHeight(source_list_->fontMetrics().height() * 10 + 8);
  // Wide enough for 12 digits of the list's font.
  source_list_->setMinimumWidth(char_width(source_list_, 12));
  // Every highlight change that is not blocked goes through on_list_selection.
  QObject::connect(source_list_, &QListWidget::itemSelectionChanged, this, [this] { on_list_selection(); });
  // Kept so eventFilter can recognise the viewport among the objects it watches.
  filtered_viewport_ = source_list_->viewport();
  source_list_->viewport()->installEventFilter(this);
  column->addWidget(source_list_, 1);

  // Below the list rather than beside its header: the options column needs
  // the width in a 450-pixel panel.
  ButtonOptions refresh_options;
  refresh_options.padx = 8;
  refresh_options.pady = 4;
  refresh_options.font = Theme::FONT_SMALL;
  column->addWidget(create_themed_button(
      parent, " Refresh", [this] { manual_refresh_sources(); }, get_qicon("settings", kIconSize, Theme::TEXT_PRIMARY),
      "normal", refresh_options));
  // Stretch 0: spare width goes to the options column.
  into->addLayout(column, 0);
}

// Builds the four option groups, each a grid of label, entry and button rows, and sets the entry
// and label pointers the handlers read.
void AudioProcessingPanel::build_options_column(QWidget* parent, QBoxLayout* into) {
  auto* column = new QVBoxLayout();
  column->setSpacing(4);
  column->addWidget(font_label(parent, "Processing Options", arial(10, true)));
  selection_label_ = font_label(parent, kNoSelection, arial(9, false, true));
  column->addWidget(selection_label_);

  // The frames' contents are in the small font: a label, its entry and its
  // button share one row in a 450-pixel panel.
  const auto section = [&](const QString& title) {
    // Each section is appended to the column in call order, which fixes the groups' top-to-bottom
    // order.
    auto* box = new QGroupBox(title, parent);
    auto* grid = new QGridLayout(box);
    grid->setContentsMargins(8, 4, 8, 6);
    grid->setHorizontalSpacing(6);
    grid->setVerticalSpacing(4);
    column->addWidget(box);
    return std::pair{box, grid};
  };
  const auto entry = [](QWidget* box, const char* text) {
    // Each entry starts with its default text, the same text entry_text falls back to.
    auto* line = new QLineEdit(text, box);
    line->setFont(Theme::FONT_SMALL.font());
    // Fixed to eight digits plus 8 pixels of padding.
    line->setFixedWidth(char_width(line, 8) + 8);
    return line;
  };
  // Small-font buttons; padx defaults to 6, and the quick-gain buttons pass 4.
  const auto button = [](QWidget* box, const QString& text, std::function<void()> command, int padx = 6) {
    return create_themed_button(box, text, std::move(command), {}, "normal",
                                ButtonOptions{padx, 3, Theme::FONT_SMALL, {}});
  };
  const auto label = [](QWidget* box, const QString& text) {
    return create_themed_label(box, text, "normal", {Theme::FONT_SMALL, {}, {}});
  };

  {
    auto [box, grid] = section("Normalization");
    peak_entry_ = entry(box, kDefaultPeak);
    rms_entry_ = entry(box, kDefaultRms);
    grid->addWidget(label(box, "Peak Level (dB):"), 0, 0);
    grid->addWidget(peak_entry_, 0, 1);
    grid->addWidget(button(box, "Normalize Peak", [this] { normalize_peak(); }), 0, 2);
    grid->addWidget(label(box, "RMS Level (dB):"), 1, 0);
    grid->addWidget(rms_entry_, 1, 1);
    grid->addWidget(button(box, "Normalize RMS", [this] { normalize_rms(); }), 1, 2);
  }
  {
    auto [box, grid] = section("Gain Adjustment");
    gain_entry_ = entry(box, kDefaultGain);
    grid->addWidget(label(box, "Gain (dB):"), 0, 0);
    grid->addWidget(gain_entry_, 0, 1);
    grid->addWidget(button(box, "Apply Gain", [this] { apply_gain(); }), 0, 2);
    auto* quick = new QHBoxLayout();
    quick->setSpacing(3);
    quick->addWidget(label(box, "Quick:"));
    for (const auto& [caption, db_text] : kQuickGains) {
      // Copied into a QString captured by value, since the button's command outlives this loop.
      const QString typed = db_text;
      ThemedButton* quick_button = button(
          box, caption, [this, typed] { quick_gain(typed); }, 4);
      // At least six digits wide, so the four quick buttons keep their size.
      quick_button->setMinimumWidth(char_width(quick_button, 6));
      quick->addWidget(quick_button);
    }
    quick->addStretch(1);
    // The quick row spans all three grid columns.
    grid->addLayout(quick, 1, 0, 1, 3);
  }
  {
    auto [box, grid] = section("Trim Audio");
    length_entry_ = entry(box, kDefaultLength);
    grid->addWidget(label(box, "Length (seconds):"), 0, 0);
    grid->addWidget(length_entry_, 0, 1);
    grid->addWidget(button(box, "Trim to Length", [this] { trim_to_length(); }), 0, 2);
    grid->addWidget(button(box, "Trim Start/End Silence", [this] { trim_silence(); }), 1, 0, 1, 3);
  }
  {
    auto [box, grid] = section("Add Silence");
    silence_position_entry_ = entry(box, kDefaultSilencePosition);
    silence_duration_entry_ = entry(box, kDefaultSilenceDuration);
    grid->addWidget(label(box, "Position (seconds):"), 0, 0);
    grid->addWidget(silence_position_entry_, 0, 1);
    grid->addWidget(label(box, "Duration (seconds):"), 1, 0);
    grid->addWidget(silence_duration_entry_, 1, 1);
    grid->addWidget(button(box, "Add Silence", [this] { add_silence(); }), 2, 0, 1, 3);
  }
  // Pushes the groups to the top of the column.
  column->addStretch(1);
  into->addLayout(column, 1);
}

// Builds the preview box: the info label, the four playback buttons with the time label, and the
// clickable timeline.
void AudioProcessingPanel::build_preview_section(QWidget* parent, QBoxLayout* into) {
  auto* box = new QGroupBox("Source Preview", parent);
  auto* layout = new QVBoxLayout(box);
  layout->setContentsMargins(10, 4, 10, 6);
  layout->setSpacing(4);
  info_label_ = font_label(box, kNoPreview, arial(9, false, true));
  layout->addWidget(info_label_);

  auto* row = new QHBoxLayout();
  row->setSpacing(3);
  const ButtonOptions options{10, 6, Theme::FONT_NORMAL, {}};
  const auto preview_button = [&](const QString& text, const char* icon, std::function<void()> command) {
    ThemedButton* button = create_themed_button(
        box, text, std::move(command), icon != nullptr ? get_qicon(icon, kIconSize, kPreviewIconColour) : QIcon(),
        "normal", options);
    // Disabled buttons, i.e. with no preview loaded, show the theme's disabled text colour.
    set_style_declarations(button, {{"color", Theme::TEXT_DISABLED}}, ":disabled");
    row->addWidget(button);
    return button;
  };
  play_button_ = preview_button(" Play", "play", [this] { preview_play(); });
  pause_button_ = preview_button(" Pause", "pause", [this] { preview_pause(); });
  stop_button_ = preview_button(" Stop", "stop", [this] { preview_stop(); });
  // Restart is the only preview button without an icon.
  restart_button_ = preview_button(" Restart", nullptr, [this] { preview_restart(); });
  row->addStretch(1);
  // Starts from time_text, which before any load reads "0.00s / 0.00s".
  time_label_ = font_label(box, time_text(), arial(9));
  row->addWidget(time_label_);
  layout->addLayout(row);

  timeline_ = new PreviewTimeline(box);
  // Timeline clicks go to seek_preview_at with the click's x.
  timeline_->set_click_handler([this](double x) { seek_preview_at(x); });
  layout->addWidget(timeline_);
  into->addWidget(box);
}

}  // namespace qiro::gui
