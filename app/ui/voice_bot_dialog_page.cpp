/*
 * Shows the voice bot's language model and its five spoken or prompt texts, and lets the user
 * choose, play and edit them. The page keeps no values of its own: clicks write to the shared tab
 * state or spawn tasks on it, the state signals a change, and one redraw copies everything back
 * into the widgets. The constructor fills the tile list first, then builds the cards, which store
 * their widget pointers in the tiles and members, and only then connects and redraws, since a
 * redraw uses those pointers. Editing runs as a coroutine that waits for the text dialog.
 */
#include "ui/voice_bot_dialog_page.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

#include "backend/voice_bot_config_manager.h"
#include "ui/app_icons.h"
#include "ui/text_edit_dialog.h"
#include "ui/voice_bot_shared_ui.h"
#include "ui/voice_bot_tab_state.h"

namespace orvane::app::ui {
namespace {

using shared_ui::boxText;

QLabel* grey(const QString& text) { return shared_ui::note(text); }

}  // namespace

// The label handles the event first, so its own mouse behaviour is kept. Releases of other buttons
// are not reported.
void ClickableBox::mouseReleaseEvent(QMouseEvent* event) {
    QLabel::mouseReleaseEvent(event);
    if (event->button() == Qt::LeftButton && isEnabled()) emit clicked();
}

// Returns false both when no text was applied and when the state has gone in the meantime, so true
// means that the field was written.
QCoro::Task<bool> editTextDialog(QWidget* parent, VoiceBotTabState* state, QString title, VoiceBotField field,
                                 QString hint, std::optional<int> maxLength) {
    // The tab state can be destroyed while the dialog is open. The weak pointer then becomes null,
    // and the raw parameter must not be used after the wait.
    QPointer<VoiceBotTabState> self(state);
    QCoro::Task<std::optional<QString>> asking =
        TextEditDialog::ask(parent, title, state->text(field), hint, maxLength);
    const std::optional<QString> text = co_await asking;
    // This tests whether there is a text, not whether it is blank: an applied empty text passes on
    // and clears the field.
    if (!text || !self) co_return false;
    // The function captures by reference and therefore relies on updateState() calling it before
    // it returns.
    self->updateState([&](VoiceBotTabState& s) { s.setText(field, text->trimmed()); });
    co_return true;
}

VoiceBotDialogPage::VoiceBotDialogPage(VoiceBotTabState& state, QWidget* parent) : QWidget(parent), state_(state) {
    using F = VoiceBotField;
    // The positions matter: the calls below pair tiles_[0] to tiles_[4] with their names and
    // labels, so a change of order here must be repeated there. The last value is the id used for
    // playback; the system prompt has an empty one and thus gets no play button.
    tiles_ = {
        {F::SystemPrompt, QStringLiteral("System-Prompt (Dialogführung)"), QStringLiteral("System-Prompt für den Bot eingeben …"), {}},
        {F::Greeting, QStringLiteral("Begrüßungstext"), QStringLiteral("Hallo, hier ist …"), QStringLiteral("greeting")},
        {F::WaitText, QStringLiteral("Wartetext"), QStringLiteral("Moment, ich schaue kurz nach..."), QStringLiteral("wait")},
        {F::ThinkText, QStringLiteral("Denk-Text"), QStringLiteral("Hmm, lass mich kurz überlegen..."), QStringLiteral("think")},
        {F::SuccessText, QStringLiteral("Abschluss-Text"),
         QStringLiteral("In Ordnung, ich habe den Termin für Sie reserviert..."), QStringLiteral("success")},
    };
    const QList<QWidget*> tileWidgets{
        buildTile(tiles_[0], QStringLiteral("voicebot-system-prompt"), QStringLiteral("System-Prompt"), {}),
        buildTile(tiles_[1], QStringLiteral("voicebot-greeting"), QStringLiteral("Begrüßungstext (erster Satz am Telefon)"), {}),
        buildTile(tiles_[2], QStringLiteral("voicebot-wait-text"), QStringLiteral("Wartetext (bei Kalenderabfrage)"),
                  QStringLiteral("Wird sofort abgespielt, wenn die KI in der Datenbank nachschlägt, um Latenz zu überbrücken.")),
        buildTile(tiles_[3], QStringLiteral("voicebot-think-text"), QStringLiteral("Denk-Text (bei längeren KI-Ladezeiten)"),
                  QStringLiteral("Wird abgespielt, wenn die KI länger als 1,5 Sekunden benötigt, um eine Antwort zu generieren.")),
        buildTile(tiles_[4], QStringLiteral("voicebot-success-text"), QStringLiteral("Abschluss-Text (nach erfolgreicher Buchung)"),
                  QStringLiteral("Wird nach einer erfolgreichen Terminbuchung gesprochen, danach wird automatisch aufgelegt.")),
    };
    QWidget* dialogCard = shared_ui::card(
        QStringLiteral("Dialogführung"), tileWidgets,
        QStringLiteral("Alle Verhaltensregeln stehen im System-Prompt. Heutiges Datum und Sprechzeiten fügt das Backend "
                       "automatisch als SYSTEM-INFO an; ein leerer Prompt setzt den Standard wieder ein."));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(shared_ui::page({buildModelCard(), dialogCard}));
    // redraw() takes no argument, so Qt drops the field that fieldChanged carries, and a change to
    // any field refreshes the whole page.
    connect(&state_, &VoiceBotTabState::changed, this, &VoiceBotDialogPage::redraw);
    connect(&state_, &VoiceBotTabState::fieldChanged, this, &VoiceBotDialogPage::redraw);
    redraw();
}

// The widgets made here without a parent get one when the card puts them into its layout.
QWidget* VoiceBotDialogPage::buildModelCard() {
    host_ = grey(QString());
    host_->setObjectName(QStringLiteral("voicebot-ollama-host"));
    error_ = new QLabel();
    error_->setObjectName(QStringLiteral("voicebot-llm-error"));
    error_->setWordWrap(true);
    error_->setStyleSheet(QStringLiteral("color: #dc2626;"));
    loading_ = new QProgressBar();
    loading_->setObjectName(QStringLiteral("voicebot-llm-loading"));
    // An empty range turns the bar into a running busy indicator, as there is no progress to
    // report.
    loading_->setRange(0, 0);
    loading_->setTextVisible(false);
    loading_->setFixedHeight(4);
    // Caption, list and refresh button share this holder, so redraw() can hide them together
    // through the parent of models_ while the list is loading.
    auto* selection = new QWidget();
    auto* row = new QHBoxLayout(selection);
    row->setContentsMargins(0, 0, 0, 0);
    models_ = new QComboBox(selection);
    models_->setObjectName(QStringLiteral("voicebot-llm-model"));
    models_->setAccessibleName(QStringLiteral("LLM Modell (Ollama)"));
    // The width follows the minimum of 20 characters set below and not the longest model name,
    // which could otherwise widen the page.
    models_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    models_->setMinimumContentsLength(20);
    // activated is sent for a choice by the user only, so the setCurrentIndex() in redraw() does
    // not write to the state. The name comes from the item data because the visible entry may be
    // shortened.
    connect(models_, &QComboBox::activated, this, [this](int index) {
        const QString name = models_->itemData(index).toString();
        state_.updateState([name](VoiceBotTabState& s) { s.llmModel = name; });
    });
    refresh_ = new QToolButton(selection);
    refresh_->setObjectName(QStringLiteral("voicebot-llm-refresh"));
    refresh_->setIcon(appIcon(AppIcon::Refresh));
    refresh_->setToolTip(QStringLiteral("Modelle aus Ollama neu laden"));
    connect(refresh_, &QToolButton::clicked, this, [this] { state_.spawn(state_.refreshOllamaModels()); });
    auto* caption = grey(QStringLiteral("LLM Modell (Ollama)"));
    auto* column = new QVBoxLayout();
    column->addWidget(caption);
    column->addWidget(models_);
    row->addLayout(column, 1);
    row->addWidget(refresh_, 0, Qt::AlignBottom);
    return shared_ui::card(QStringLiteral("Sprachmodell (Ollama)"), {host_, error_, loading_, selection},
                           QStringLiteral("Eigenes Modell für den Telefondialog – unabhängig vom allgemeinen KI-Modell, "
                                          "aber über dieselbe Ollama-Instanz."));
}

// Stores the new box and buttons in the tile. The tile must be an element of tiles_, because its
// index is worked out from its address.
QWidget* VoiceBotDialogPage::buildTile(Tile& tile, const QString& name, const QString& label, const QString& helper) {
    auto* holder = new QWidget();
    holder->setObjectName(name);
    auto* layout = new QVBoxLayout(holder);
    layout->setContentsMargins(0, 4, 0, 8);
    auto* caption = new QLabel(label, holder);
    QFont f = caption->font();
    f.setBold(true);
    caption->setFont(f);
    layout->addWidget(caption);
    auto* line = new QHBoxLayout();
    auto* box = new ClickableBox(holder);
    box->setObjectName(name + QStringLiteral("-box"));
    box->setWordWrap(true);
    box->setTextFormat(Qt::PlainText);
    box->setCursor(Qt::PointingHandCursor);
    box->setStyleSheet(QStringLiteral("QLabel { background: #f8fafc; border: 1px solid #e2e8f0; border-radius: 6px; padding: 6px; }"
                                      "QLabel:disabled { color: #94a3b8; }"));
    line->addWidget(box, 1);
    tile.box = box;
    if (!tile.playId.isEmpty()) {
        tile.play = new QPushButton(style()->standardIcon(QStyle::SP_MediaVolume), QStringLiteral("Abspielen"), holder);
        tile.play->setObjectName(name + QStringLiteral("-play"));
        // The id and the field are copied into the handler, while the text itself is read at the
        // click, so playback uses what the state holds then.
        const QString playId = tile.playId;
        const VoiceBotField field = tile.field;
        connect(tile.play, &QPushButton::clicked, this,
                [this, playId, field] { state_.spawn(state_.playText(playId, state_.text(field))); });
        line->addWidget(tile.play, 0, Qt::AlignTop);
    }
    tile.edit = new QPushButton(style()->standardIcon(QStyle::SP_FileDialogContentsView), QStringLiteral("Bearbeiten"), holder);
    tile.edit->setObjectName(name + QStringLiteral("-edit"));
    // The distance from the start of the vector is the index: for tiles_[2] it is 2. The handlers
    // keep this number instead of the reference and look the tile up at the click.
    const size_t index = static_cast<size_t>(&tile - tiles_.data());
    connect(tile.edit, &QPushButton::clicked, this, [this, index] { edit(tiles_[index]); });
    connect(box, &ClickableBox::clicked, this, [this, index] { edit(tiles_[index]); });
    line->addWidget(tile.edit, 0, Qt::AlignTop);
    layout->addLayout(line);
    if (!helper.isEmpty()) layout->addWidget(grey(helper));
    return holder;
}

// A click on the box and one on the button both end here, so the busy check covers both.
void VoiceBotDialogPage::edit(const Tile& tile) {
    if (state_.isBusy()) return;
    // The wrapper turns the bool task into one without a result. It captures nothing and takes the
    // task as a parameter, so the task lives in the coroutine's own frame after the temporary
    // lambda has gone.
    state_.spawn([](QCoro::Task<bool> editing) -> QCoro::Task<> { co_await editing; }(
        editTextDialog(window(), &state_, tile.title, tile.field, tile.hint)));
}

// Sets every changing part from the state, whatever the signal was, so it can be called at any
// time once the cards are built.
void VoiceBotDialogPage::redraw() {
    const bool busy = state_.isBusy();
    host_->setText(QStringLiteral("Ollama-Server: ") + state_.configs().config.llmUrl() +
                   QStringLiteral(" (zentral unter Einstellungen → KI & Worker)"));
    error_->setText(state_.llmError);
    error_->setVisible(!state_.llmError.isEmpty());
    loading_->setVisible(state_.ollamaLoading);
    models_->parentWidget()->setVisible(!state_.ollamaLoading);
    // The entries are built anew only when the list changes.
    if (!modelsDrawn_ || offered_ != state_.ollamaModels) {
        // The flag lets the first pass through even when the list is empty and therefore equal to
        // offered_.
        modelsDrawn_ = true;
        offered_ = state_.ollamaModels;
        models_->clear();
        const QFontMetrics metrics(models_->font());
        // Names wider than 360 pixels are cut for display, and the full name goes along as item
        // data.
        for (const QString& name : offered_) models_->addItem(metrics.elidedText(name, Qt::ElideRight, 360), name);
    }
    // With the entries "a" and "b", the model "b" gives index 1. A name that is not listed gives
    // -1, which shows entry 0, or no entry when the list is empty.
    const int selected = offered_.indexOf(state_.llmModel);
    models_->setCurrentIndex(selected >= 0 ? selected : (offered_.isEmpty() ? -1 : 0));
    models_->setEnabled(!busy);
    refresh_->setEnabled(!busy);
    for (Tile& t : tiles_) {
        t.box->setText(boxText(state_.text(t.field)));
        t.box->setEnabled(!busy);
        t.edit->setEnabled(!busy);
        // Tiles without a playback id have no play button.
        if (!t.play) continue;
        // Only the tile being played shows the hourglass and locks its button; the others stay
        // playable unless the state is busy.
        const bool playing = state_.playingId == t.playId;
        t.play->setEnabled(!busy && !playing);
        t.play->setIcon(playing ? appIcon(AppIcon::Hourglass) : style()->standardIcon(QStyle::SP_MediaVolume));
    }
}

}  // namespace orvane::app::ui
