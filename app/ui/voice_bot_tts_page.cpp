/*
 * Builds the speech-output page from two cards, one for model, folder, voice and speed and one for
 * the sample text and the state of the voice previews. Data runs in a circle: a user action writes
 * into VoiceBotTabState or spawns one of its tasks, the state signals a change, and redraw()
 * copies the state and the bot's status back into the widgets. The handlers therefore have to tell
 * the user's input from redraw()'s own writes, mostly by using signals that Qt emits for user
 * actions alone. The voice picker knows nothing of the state; it draws the View it is given and
 * reports choices by signal.
 */
#include "ui/voice_bot_tts_page.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QSlider>
#include <QStackedWidget>
#include <QStyle>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "backend/voice_bot_service.h"
#include "ui/app_icons.h"
#include "ui/voice_bot_dialog_page.h"
#include "ui/voice_bot_shared_ui.h"
#include "ui/voice_bot_tab_state.h"

namespace orvane::app::ui {
namespace {

using F = VoiceBotField;

// The slider counts in steps of 0.05 from 0.6 (12) to 1.3 (26).
constexpr int kSpeedLow = 12;
constexpr int kSpeedHigh = 26;
// 0.05 has no exact binary form, so products and quotients with it are rounded before they are
// stored, compared or used as a slider position.
constexpr double kSpeedStep = 0.05;

// Rounds instead of truncating: 1.15 * 100.0 comes out just below 115, and a plain cast would show
// 114.
int percent(double speed) { return static_cast<int>(std::lround(speed * 100.0)); }

// The label starts without text or parent, so the caller has to place it in a layout; redraw()
// hides it while there is nothing to report.
QLabel* redLine(const char* name) {
    auto* label = new QLabel();
    label->setObjectName(QString::fromLatin1(name));
    label->setWordWrap(true);
    label->setStyleSheet(QStringLiteral("color: #dc2626;"));
    return label;
}

}  // namespace

// ---- voice picker ----------------------------------------------------------

VoiceBotVoicePicker::VoiceBotVoicePicker(QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    voices_ = new QComboBox();
    voices_->setObjectName(QStringLiteral("voicebot-tts-voice"));
    voices_->setMinimumContentsLength(24);
    selection_ = shared_ui::row({voices_});
    auto* caption = shared_ui::note(QStringLiteral("TTS-Stimme"));
    auto* selectionBlock = new QWidget();
    auto* selectionLayout = new QVBoxLayout(selectionBlock);
    selectionLayout->setContentsMargins(0, 0, 0, 0);
    selectionLayout->setSpacing(2);
    selectionLayout->addWidget(caption);
    selectionLayout->addWidget(selection_);
    // From here on selection_ is the whole block, so hiding it in display() takes the caption away
    // together with the combo box.
    selection_ = selectionBlock;
    // activated comes from the user's choice, not from the clear(), addItem() and
    // setCurrentIndex() calls in display(), so a refill reports no choice. It also comes when the
    // current entry is picked again, which lets chooseSpeaker() replay a ready sample. The id
    // travels as item data because the visible text is the voice's name.
    connect(voices_, &QComboBox::activated, this, [this](int index) { emit speakerChosen(voices_->itemData(index).toString()); });
    play_ = new QPushButton();
    play_->setObjectName(QStringLiteral("voicebot-tts-voice-play"));
    connect(play_, &QPushButton::clicked, this, &VoiceBotVoicePicker::playRequested);
    layout->addWidget(selection_);
    layout->addWidget(play_, 0, Qt::AlignLeft);
    layout->addWidget(shared_ui::note(QStringLiteral("Standardtext in voller Modell-Audioqualität. Fertige Hörproben werden "
                                                     "dauerhaft gespeichert und beim Stimmwechsel direkt abgespielt.")));
}

// Called on each redraw of the page. The combo box is refilled only if the speaker or the list
// differs from what was last drawn, since a refill on each call would disturb a list the user has
// open; the button and the enabled states are cheap and set every time.
void VoiceBotVoicePicker::display(const View& view) {
    // With one voice or none there is nothing to choose; the play button is outside this block and
    // stays visible.
    selection_->setVisible(view.speakers.size() > 1);
    // drawn_ makes the first call fill the box even if the view happens to equal the remembered
    // values' initial state.
    if (!drawn_ || drawnSpeaker_ != view.speaker || drawnSpeakers_ != view.speakers) {
        drawn_ = true;
        drawnSpeaker_ = view.speaker;
        drawnSpeakers_ = view.speakers;
        voices_->clear();
        for (const auto& [id, name] : view.speakers) voices_->addItem(name, id);
        const bool listed = std::any_of(view.speakers.begin(), view.speakers.end(),
                                        [&](const auto& s) { return s.first == view.speaker; });
        // A stored voice that the list lacks gets an entry of its own, so the box shows the real
        // setting instead of another voice. For the id "x" the entry reads "x (gespeichert)" while
        // its data stays "x", which findData() below needs. An empty speaker gets no entry, and
        // the box then normally shows no selection (index -1).
        if (!listed && !view.speaker.isEmpty()) voices_->addItem(view.speaker + QStringLiteral(" (gespeichert)"), view.speaker);
        voices_->setCurrentIndex(voices_->findData(view.speaker));
    }
    voices_->setEnabled(view.enabled);
    // Playing takes precedence over ready: the waiting text is shown even if the sample is already
    // there.
    if (view.playing) {
        play_->setText(QStringLiteral("⌛ Vorschau wird erzeugt / abgespielt …"));
        play_->setIcon(QIcon());
    } else {
        play_->setText(view.ready ? QStringLiteral("Stimme anhören") : QStringLiteral("Hörprobe noch nicht bereit"));
        play_->setIcon(style()->standardIcon(QStyle::SP_MediaVolume));
    }
    play_->setEnabled(!view.playing && view.ready);
}

// ---- page ------------------------------------------------------------------

QString VoiceBotTtsPage::modelLabel(const QString& id, bool installed) {
    // The native model carries the mark whatever `installed` says; redraw() also hides the folder
    // and download controls for it.
    if (id == VoiceBotTabState::kNativeTtsModel) return QStringLiteral("Apple macOS (Siri / Nativ) ✓");
    return id + QStringLiteral(" (lokal)") + (installed ? QStringLiteral(" ✓") : QString());
}

// Both cards must exist before the first redraw(), which dereferences their widgets without null
// checks. That first call is needed because the signals report later changes, not the values the
// state already holds.
VoiceBotTtsPage::VoiceBotTtsPage(VoiceBotTabState& state, QWidget* parent) : QWidget(parent), state_(state) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(shared_ui::page({buildModelCard(), buildPreviewCard()}));
    connect(&state_, &VoiceBotTabState::changed, this, &VoiceBotTtsPage::redraw);
    // Only the text fields shown on this page lead to a redraw; typing in a field of another page
    // costs nothing here.
    connect(&state_, &VoiceBotTabState::fieldChanged, this, [this](VoiceBotField f) {
        if (f == F::Speaker || f == F::PreviewText || f == F::ModelFolder) redraw();
    });
    redraw();
}

// Creates the controls without values; redraw() supplies the model list, folder field, voice,
// speed and switch positions.
QWidget* VoiceBotTtsPage::buildModelCard() {
    models_ = new QComboBox();
    models_->setObjectName(QStringLiteral("voicebot-tts-models"));
    models_->setAccessibleName(QStringLiteral("TTS-Modell"));
    // Takes the width from the 40 characters set below instead of the longest entry, so a long
    // model id cannot widen the page.
    models_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    models_->setMinimumContentsLength(40);
    connect(models_, &QComboBox::activated, this, [this](int index) {
        const QString id = models_->itemData(index).toString();
        // activated also fires when the current model is picked again; the comparison keeps that
        // from running a model change.
        if (id != state_.ttsModel) state_.selectTtsModel(id);
    });
    auto* modelBlock = new QWidget();
    auto* modelLayout = new QVBoxLayout(modelBlock);
    modelLayout->setContentsMargins(0, 0, 0, 0);
    modelLayout->setSpacing(2);
    modelLayout->addWidget(shared_ui::note(QStringLiteral("TTS-Modell")));
    modelLayout->addWidget(models_);

    // Groups what applies to models stored in a folder, so redraw() can hide it as one piece for
    // the native model.
    folderBlock_ = new QWidget();
    auto* folderLayout = new QVBoxLayout(folderBlock_);
    folderLayout->setContentsMargins(0, 4, 0, 0);
    folderLayout->setSpacing(4);
    // Holds one line edit per model, added by folderField() when a model is first shown, so each
    // keeps its own cursor and undo history.
    folders_ = new QStackedWidget(folderBlock_);
    folders_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Maximum);
    folderLayout->addWidget(shared_ui::note(QStringLiteral("Lokaler Modellordner (optional)")));
    folderLayout->addWidget(folders_);
    auto* folderHelp = shared_ui::note(QStringLiteral("Ordner mit config.json und Modellgewichten auswählen (bei Hugging Face: "
                                                      "snapshots/<Revision>). Leer = Standard-Cache."));
    // Plain text keeps "<Revision>" visible; read as rich text it would be taken for a tag and
    // dropped.
    folderHelp->setTextFormat(Qt::PlainText);
    folderHelp->setMaximumHeight(folderHelp->fontMetrics().lineSpacing() * 3 + 4);
    folderLayout->addWidget(folderHelp);
    savePath_ = new QPushButton(QStringLiteral("Modellpfad übernehmen"));
    savePath_->setObjectName(QStringLiteral("voicebot-tts-save-path"));
    // The handler just starts the task and returns. The task belongs to the scope behind the
    // state, not to this page, and may go on after the page is gone.
    connect(savePath_, &QPushButton::clicked, this, [this] { state_.spawn(state_.saveTtsLibrary()); });
    download_ = new QPushButton(appIcon(AppIcon::Download), QStringLiteral("Modell herunterladen"));
    download_->setObjectName(QStringLiteral("voicebot-tts-download"));
    connect(download_, &QPushButton::clicked, this, [this] { state_.spawn(state_.downloadSelectedTtsModel()); });
    auto* buttons = new QHBoxLayout();
    buttons->addWidget(savePath_);
    buttons->addWidget(download_);
    buttons->addStretch(1);
    folderLayout->addLayout(buttons);

    picker_ = new VoiceBotVoicePicker();
    connect(picker_, &VoiceBotVoicePicker::speakerChosen, this, &VoiceBotTtsPage::chooseSpeaker);
    connect(picker_, &VoiceBotVoicePicker::playRequested, this, [this] { state_.spawn(state_.previewSelectedVoice()); });

    speedLine_ = new QLabel();
    speedLine_->setObjectName(QStringLiteral("voicebot-tts-speed-line"));
    speed_ = new QSlider(Qt::Horizontal);
    speed_->setObjectName(QStringLiteral("voicebot-tts-speed"));
    // QSlider works in integers, so positions are step counts: 12 to 26 gives 15 positions, and
    // one key press moves the speed by 0.05.
    speed_->setRange(kSpeedLow, kSpeedHigh);
    speed_->setSingleStep(1);
    speed_->setPageStep(1);
    speed_->setTickPosition(QSlider::TicksBelow);
    speed_->setTickInterval(1);
    connect(speed_, &QSlider::valueChanged, this, [this](int steps) {
        // Rounds to two decimals so that the exact comparison below works: 23 * 0.05 is slightly
        // more than 1.15, but round(115.0…) / 100 gives the same double as 1.15 itself.
        const double speed = std::round(steps * kSpeedStep * 100.0) / 100.0;
        // The redraw sets the position with signals blocked: only the user's moves arrive here.
        if (speed == state_.ttsSpeed) return;
        // Changes the value in memory only. The path button does not store it, because
        // saveTtsLibrary() leaves the speed out.
        state_.updateState([speed](VoiceBotTabState& s) { s.ttsSpeed = speed; });
    });
    speedLabel_ = new QLabel();
    speedLabel_->setObjectName(QStringLiteral("voicebot-tts-speed-label"));
    // Keeps the slider from changing its length when the text grows from "95 %" to "100 %".
    speedLabel_->setMinimumWidth(48);
    auto* slider = new QWidget();
    auto* sliderRow = new QHBoxLayout(slider);
    sliderRow->setContentsMargins(0, 0, 0, 0);
    sliderRow->addWidget(speed_, 1);
    sliderRow->addWidget(speedLabel_);

    stream_ = new QCheckBox(QStringLiteral("Frühe Sprachausgabe"));
    stream_->setObjectName(QStringLiteral("voicebot-tts-stream"));
    // clicked is not emitted by setChecked(), so the update in redraw() does not come back as a
    // user change.
    connect(stream_, &QCheckBox::clicked, this,
            [this](bool on) { state_.updateState([on](VoiceBotTabState& s) { s.streamReplies = on; }); });

    return shared_ui::card(
        QStringLiteral("Modell & Stimme"),
        {modelBlock, folderBlock_, picker_, speedLine_, slider,
         shared_ui::note(QStringLiteral("Werte unter 100 % verlangsamen die Sprachausgabe bei gleichbleibender Tonhöhe "
                                        "(z. B. 80–90 % für externe Telefonanrufe). Wirkt direkt in der Vorschau; für "
                                        "Anrufe danach speichern und den Bot neu starten.")),
         stream_,
         shared_ui::note(QStringLiteral("KI-Antwort abschnittsweise sprechen, bevor die gesamte Antwort fertig ist. "
                                        "Auf CPU sind Pausen möglich."))});
}

// Lays out the sample text, the preview counts, the error lines and the refresh button; texts and
// visibility come from redraw().
QWidget* VoiceBotTtsPage::buildPreviewCard() {
    auto* tile = new QWidget();
    tile->setObjectName(QStringLiteral("voicebot-preview-text"));
    auto* tileLayout = new QVBoxLayout(tile);
    tileLayout->setContentsMargins(0, 0, 0, 4);
    auto* caption = new QLabel(QStringLiteral("Beispieltext für alle Stimmen"), tile);
    QFont bold = caption->font();
    bold.setBold(true);
    caption->setFont(bold);
    tileLayout->addWidget(caption);
    auto* line = new QHBoxLayout();
    auto* box = new ClickableBox(tile);
    box->setObjectName(QStringLiteral("voicebot-preview-text-box"));
    box->setWordWrap(true);
    // The user's text is shown literally, so characters such as "<b>" are not read as markup.
    box->setTextFormat(Qt::PlainText);
    box->setCursor(Qt::PointingHandCursor);
    box->setStyleSheet(QStringLiteral("QLabel { background: #f8fafc; border: 1px solid #e2e8f0; border-radius: 6px; padding: 6px; }"
                                      "QLabel:disabled { color: #94a3b8; }"));
    connect(box, &ClickableBox::clicked, this, &VoiceBotTtsPage::editPreviewText);
    previewBox_ = box;
    previewEdit_ = new QPushButton(style()->standardIcon(QStyle::SP_FileDialogContentsView), QStringLiteral("Bearbeiten"), tile);
    previewEdit_->setObjectName(QStringLiteral("voicebot-preview-text-edit"));
    shared_ui::markEditor(previewEdit_, F::PreviewText);
    connect(previewEdit_, &QPushButton::clicked, this, &VoiceBotTtsPage::editPreviewText);
    line->addWidget(box, 1);
    line->addWidget(previewEdit_, 0, Qt::AlignTop);
    tileLayout->addLayout(line);
    tileLayout->addWidget(shared_ui::note(QStringLiteral("Nach dem Übernehmen werden alte Hörproben gelöscht und pro "
                                                         "Modell/Stimme einmal neu als WAV erzeugt.")));

    allCount_ = new QLabel();
    allCount_->setObjectName(QStringLiteral("voicebot-tts-all-count"));
    libraryErrors_ = redLine("voicebot-tts-library-errors");
    currentCount_ = new QLabel();
    currentCount_->setObjectName(QStringLiteral("voicebot-tts-current-count"));
    previewErrors_ = redLine("voicebot-tts-preview-errors");
    refreshing_ = new QProgressBar();
    refreshing_->setObjectName(QStringLiteral("voicebot-tts-refreshing"));
    // An empty range makes Qt show a moving bar without a percentage, as the refresh reports no
    // progress; redraw() shows it while ttsRefreshing is set.
    refreshing_->setRange(0, 0);
    refreshing_->setTextVisible(false);
    refreshing_->setFixedHeight(4);
    error_ = redLine("voicebot-tts-error");
    refresh_ = new QPushButton(appIcon(AppIcon::Refresh), QStringLiteral("Verbindung prüfen / Status aktualisieren"));
    refresh_->setObjectName(QStringLiteral("voicebot-tts-refresh"));
    connect(refresh_, &QPushButton::clicked, this, [this] { state_.spawn(state_.refreshTts()); });
    auto* refreshRow = new QWidget();
    auto* refreshLayout = new QHBoxLayout(refreshRow);
    refreshLayout->setContentsMargins(0, 0, 0, 0);
    refreshLayout->addWidget(refresh_);
    refreshLayout->addStretch(1);
    return shared_ui::card(
        QStringLiteral("Hörproben"),
        {tile, allCount_, libraryErrors_,
         shared_ui::note(QStringLiteral("Für den Bot-Start müssen nur die Hörproben des aktuellen Modells bereit sein. "
                                        "Andere Modelle können später heruntergeladen werden.")),
         currentCount_, previewErrors_, refreshing_, error_, refreshRow});
}

// Returns the model's field and creates it on first use. Later calls return the same widget, so a
// redraw while the user types keeps focus and cursor. Fields stay in the stack when another model
// is selected.
QLineEdit* VoiceBotTtsPage::folderField(const QString& model) {
    const auto known = folderFields_.find(model);
    if (known != folderFields_.end()) return known->second;
    auto* field = new QLineEdit();
    field->setObjectName(QStringLiteral("voicebot-tts-path-") + model);
    field->setAccessibleName(QStringLiteral("Lokaler Modellordner (optional)"));
    field->setStyleSheet(QStringLiteral("QLineEdit { border: 1px solid #cbd5e1; border-radius: 6px; padding: 4px 6px; }"
                                        "QLineEdit:disabled { background: #f1f5f9; color: #94a3b8; }"));
    QAction* pick = field->addAction(style()->standardIcon(QStyle::SP_DirOpenIcon), QLineEdit::TrailingPosition);
    pick->setObjectName(QStringLiteral("voicebot-tts-pick-folder"));
    pick->setToolTip(QStringLiteral("Modellordner auswählen und speichern"));
    // pickTtsModelFolder() takes no model id, so it relies on this field being the selected
    // model's. The enabled check matters because an action has an enabled state separate from its
    // field's.
    connect(pick, &QAction::triggered, this, [this, field] {
        if (field->isEnabled()) state_.spawn(state_.pickTtsModelFolder());
    });
    // Only the selected model's field is shown, so its edits are the folder field's.
    connect(field, &QLineEdit::textEdited, this, [this, model](const QString& text) {
        if (state_.ttsModel == model) state_.setText(F::ModelFolder, text);
    });
    // The stack becomes the owner of the field; the map entry serves lookup by model id.
    folders_->addWidget(field);
    folderFields_[model] = field;
    return field;
}

// Selects a voice and plays its sample if that is ready. The voice has to be stored first, because
// previewSelectedVoice() takes no id and works from the state.
void VoiceBotTtsPage::chooseSpeaker(const QString& id) {
    state_.setText(F::Speaker, id);
    // The change is empty; the call is made for the redraw that updateState() brings.
    state_.updateState([](VoiceBotTabState&) {});
    // A voice whose sample is not ready is selected silently, so browsing the list does not start
    // a generation. The break keeps it to one playback per choice.
    for (const backend::TtsPreviewState& p : state_.currentPreviews()) {
        if (p.speaker == id && p.state == QLatin1String("ready")) {
            state_.spawn(state_.previewSelectedVoice());
            break;
        }
    }
}

// Opens the text dialog and, once it is applied with a different text, stores the settings. The
// 1000 given to the dialog matches the upper limit that validateTtsSettings() checks.
void VoiceBotTtsPage::editPreviewText() {
    if (state_.isBusy()) return;
    // Taken before the dialog opens, as the dialog works on the state's own field and the old text
    // could not be compared afterwards.
    const QString before = state_.text(F::PreviewText);
    // The lambda captures nothing and gets all it needs as parameters: those are copied into the
    // coroutine's frame, while captures would die with the temporary lambda at the end of this
    // statement, before the dialog is answered.
    state_.spawn([](QCoro::Task<bool> editing, QPointer<VoiceBotTabState> state, QString previous) -> QCoro::Task<> {
        const bool applied = co_await editing;
        // The state may be destroyed while the dialog is open; the QPointer is then null and must
        // be tested before text() is called. An unchanged text also ends here, since saving would
        // have the existing samples replaced for nothing.
        if (!applied || !state || state->text(F::PreviewText) == previous) co_return;
        QCoro::Task<> saving = state->saveTtsLibrary();
        co_await saving;
    }(editTextDialog(window(), &state_, QStringLiteral("Beispieltext für Hörproben"), F::PreviewText, {}, 1000),
      QPointer<VoiceBotTabState>(&state_), before));
}

// Brings the widgets in line with the state and the bot. It runs often, also while the user is
// typing or has a list open, so writes that would disturb input are made only when the value
// differs. It must not change the state, or it would trigger itself.
void VoiceBotTtsPage::redraw() {
    const backend::VoiceBotService& bot = state_.bot();
    const bool busy = state_.isBusy();
    // The model entries are built anew only when the list or the marks change.
    if (drawnModels_ != state_.modelList || drawnInstalled_ != state_.installedModels) {
        drawnModels_ = state_.modelList;
        drawnInstalled_ = state_.installedModels;
        models_->clear();
        const QFontMetrics metrics(models_->font());
        for (const QString& id : drawnModels_) {
            // find() is used because operator[] would insert missing ids into drawnInstalled_,
            // which would then differ from the state's map and force a rebuild on each redraw. A
            // model without an entry counts as not installed.
            const auto mark = drawnInstalled_.find(id);
            const QString label = modelLabel(id, mark != drawnInstalled_.end() && mark->second);
            // Only the visible label is shortened, to 520 pixels; the item data keeps the full id
            // for findData() and the tooltip shows the full label.
            models_->addItem(metrics.elidedText(label, Qt::ElideRight, 520), id);
            models_->setItemData(models_->count() - 1, label, Qt::ToolTipRole);
        }
    }
    // Needed on each redraw, because a rebuild resets the selection and the model can change while
    // the list stays the same. A model that is not in the list gives -1, an empty box.
    models_->setCurrentIndex(models_->findData(state_.ttsModel));
    models_->setEnabled(!busy);

    const bool native = state_.ttsModel == VoiceBotTabState::kNativeTtsModel;
    folderBlock_->setVisible(!native);
    // A running download locks the folder and its buttons as well, while the other settings follow
    // isBusy() alone.
    const bool folderEditable = !busy && !bot.isDownloadingTts();
    if (!native) {
        QLineEdit* field = folderField(state_.ttsModel);
        // While the user types, the state already holds the same text and nothing is written;
        // setText() would move the cursor to the end and clear the undo history. It does not emit
        // textEdited, so a write from here does not return to the state.
        if (field->text() != state_.text(F::ModelFolder)) field->setText(state_.text(F::ModelFolder));
        folders_->setCurrentWidget(field);
        field->setEnabled(folderEditable);
        for (QAction* a : field->actions()) a->setEnabled(folderEditable);
    }
    savePath_->setEnabled(folderEditable);
    download_->setEnabled(folderEditable);

    // The View is filled by position, so the values must follow the order of its members; swapping
    // the two neighbouring bools would still compile. The voice choice is locked by a running
    // preview, not by isBusy().
    picker_->display({state_.text(F::Speaker), !bot.previewBusy(), bot.previewBusy(), state_.speakers,
                      state_.selectedVoiceReady()});

    const double speed = state_.ttsSpeed;
    // The labels show the stored speed itself: 0.85 gives "85 % (0.85x)".
    speedLine_->setText(QStringLiteral("Sprechgeschwindigkeit: %1 % (%2x)").arg(percent(speed)).arg(speed, 0, 'f', 2));
    // A stored speed outside the slider's range puts the handle at the end: 1.5 is clamped to 1.3
    // and gives 26, while the labels still say 150 %. lround is needed since 0.6 / 0.05 comes out
    // just below 12 and a cast would give 11.
    const int steps = static_cast<int>(std::lround(std::clamp(speed, 0.6, 1.3) / kSpeedStep));
    if (speed_->value() != steps) {
        // Without the blocker, valueChanged would write the slider's value back over the stored
        // one: 0.87 lies at 17.4 steps, is drawn at 17 and would turn into 0.85.
        const QSignalBlocker quiet(speed_);
        speed_->setValue(steps);
    }
    speedLabel_->setText(QStringLiteral("%1 %").arg(percent(speed)));
    speed_->setEnabled(!busy);
    if (stream_->isChecked() != state_.streamReplies) stream_->setChecked(state_.streamReplies);
    stream_->setEnabled(!busy);

    previewBox_->setText(shared_ui::boxText(state_.text(F::PreviewText)));
    previewBox_->setEnabled(!busy);
    previewEdit_->setEnabled(!busy);
    // These totals come from the bot and cover the whole library; the count for the selected model
    // is made further down.
    allCount_->setText(QStringLiteral("Alle Modelle: %1/%2 Hörproben bereit.").arg(bot.readyPreviewCount()).arg(bot.previewCount()));
    QStringList libraryErrors;
    for (const QString& e : bot.libraryErrors()) {
        // Keeps the selected model's errors and the general ones. The colon belongs to the prefix:
        // without it, model "a" would also match an error starting with "a-large:".
        if (e.startsWith(state_.ttsModel + QLatin1Char(':')) || e.startsWith(QStringLiteral("Bibliothek:"))) libraryErrors << e;
    }
    libraryErrors_->setText(libraryErrors.join(QLatin1Char('\n')));
    libraryErrors_->setVisible(!libraryErrors.isEmpty());
    // The list is empty when it was fetched for settings other than those on the screen. The total
    // below is therefore the number of voices, not of previews: three voices and an outdated list
    // show "0/3".
    const std::vector<backend::TtsPreviewState> previews = state_.currentPreviews();
    int ready = 0;
    QStringList failed;
    for (const backend::TtsPreviewState& p : previews) {
        if (p.state == QLatin1String("ready")) ++ready;
        // An error state without a message still lists the voice, as its name followed by an empty
        // text.
        if (p.state == QLatin1String("error")) failed << p.speaker + QStringLiteral(": ") + p.error.value_or(QString());
    }
    currentCount_->setText(QStringLiteral("Aktuelles Modell: %1/%2 bereit. Erstmalige Erzeugung kann länger dauern.")
                               .arg(ready)
                               .arg(state_.speakers.size()));
    previewErrors_->setText(failed.join(QLatin1Char('\n')));
    previewErrors_->setVisible(!failed.isEmpty());
    refreshing_->setVisible(state_.ttsRefreshing);
    error_->setText(state_.ttsError);
    error_->setVisible(!state_.ttsError.isEmpty());
    // Depends on the refresh alone, so the status can still be queried while other work locks the
    // settings.
    refresh_->setEnabled(!state_.ttsRefreshing);
}

}  // namespace orvane::app::ui
