/*
 * Lets the user set when speech begins, when it ends and when it interrupts the bot, and places
 * the microphone test below these settings. The four number fields are bound to the tab state; the
 * barge-in switch writes to it through updateState. Changes come back through the changed signal
 * to redraw, which locks everything while the state is busy and the two barge-in fields also while
 * the switch is off.
 */
#include "ui/voice_bot_stt_page.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>

#include "ui/voice_bot_shared_ui.h"
#include "ui/voice_bot_tab_state.h"

namespace orvane::app::ui {
namespace {

QLabel* helper(const QString& text) { return shared_ui::note(text); }

// A field under its label with its helper text below.
QWidget* described(const QString& label, QLineEdit* field, const QString& help) {
    // The small spacing keeps the help text close to its field, and the bottom margin sets it
    // apart from the next one.
    auto* holder = new QWidget();
    auto* layout = new QVBoxLayout(holder);
    layout->setContentsMargins(0, 0, 0, 6);
    layout->setSpacing(2);
    layout->addWidget(shared_ui::inputDeco(label, field));
    layout->addWidget(helper(help));
    return holder;
}

// Limits which characters can be typed, not the value. The pattern must match the whole input, and
// its star admits an empty field, so the user can clear it before typing anew. "[0-9]*" rejects
// "-5" but lets "99999" through, although the help text names 32767 as the upper end. The
// validator belongs to the field and is deleted with it.
void acceptOnly(QLineEdit* field, const char* pattern, Qt::InputMethodHints hints) {
    field->setValidator(new QRegularExpressionValidator(QRegularExpression(QString::fromLatin1(pattern)), field));
    field->setInputMethodHints(hints);
}

}  // namespace

VoiceBotSttPage::VoiceBotSttPage(VoiceBotTabState& state, RecorderFactory makeRecorder, QWidget* parent)
    : QWidget(parent), state_(state) {
    using F = VoiceBotField;
    threshold_ = shared_ui::boundField(state_, F::SpeechThreshold, QStringLiteral("voicebot-stt-threshold"));
    acceptOnly(threshold_, "[0-9]*", Qt::ImhDigitsOnly);
    pause_ = shared_ui::boundField(state_, F::EndOfSpeech, QStringLiteral("voicebot-stt-pause"));
    // Comma and point are both admitted, so "1,5" and "1.5" can each be typed.
    acceptOnly(pause_, "[0-9.,]*", Qt::ImhFormattedNumbersOnly);
    bargeIn_ = new QCheckBox(QStringLiteral("Bot unterbrechen erlauben (Barge-In)"));
    bargeIn_->setObjectName(QStringLiteral("voicebot-stt-barge-in"));
    // Refused barge-in values are reached through the switch while it is off.
    shared_ui::markGate(bargeIn_, {F::BargeInThreshold, F::BargeInMinMs});
    // Listens to clicked, not toggled: redraw sets the box from the state, and that must not count
    // as a new input.
    connect(bargeIn_, &QCheckBox::clicked, this,
            [this](bool on) { state_.updateState([on](VoiceBotTabState& s) { s.allowBargeIn = on; }); });
    bargeThreshold_ = shared_ui::boundField(state_, F::BargeInThreshold, QStringLiteral("voicebot-stt-barge-threshold"));
    acceptOnly(bargeThreshold_, "[0-9]*", Qt::ImhDigitsOnly);
    bargeMinimum_ = shared_ui::boundField(state_, F::BargeInMinMs, QStringLiteral("voicebot-stt-barge-min"));
    acceptOnly(bargeMinimum_, "[0-9]*", Qt::ImhDigitsOnly);

    QWidget* card = shared_ui::card(
        QStringLiteral("Sprachpegel & Mikrofontest"),
        {described(QStringLiteral("Pegelschwelle (RMS)"), threshold_,
                   QStringLiteral("1–32767, Standard 400. Niedriger: empfindlicher. Höher: mehr Hintergrundgeräusche "
                                  "ausblenden. Nach dem Speichern den Bot neu starten.")),
         described(QStringLiteral("Pause bis Sprachende (Sekunden)"), pause_,
                   QStringLiteral("0,3–5,0 s, Standard 1,0. So lange Stille gilt als Ende der Patienteneingabe. Kürzer: "
                                  "schnellere Antwort, aber Patienten werden bei Denkpausen eher unterbrochen. Nach dem "
                                  "Speichern den Bot neu starten.")),
         bargeIn_,
         helper(QStringLiteral("Stoppt die Sprachausgabe sofort, wenn der Anrufer dazwischenspricht. Auch während der "
                               "Denkzeit Gesprochenes wird berücksichtigt.")),
         described(QStringLiteral("Unterbrechungs-Schwelle bei Sprachausgabe (RMS)"), bargeThreshold_,
                   QStringLiteral("1–32767, Standard 1000. Höher als die normale Schwelle wählen, um Echo bei "
                                  "Freisprecheinrichtungen auszublenden.")),
         described(QStringLiteral("Mindestdauer für Unterbrechung (ms)"), bargeMinimum_,
                   QStringLiteral("80–2000 ms, Standard 260. Filtert kurze Klicks und Huster.")),
         new VoiceBotMicrophoneTest(state_, std::move(makeRecorder))});
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(shared_ui::page({card}));
    connect(&state_, &VoiceBotTabState::changed, this, &VoiceBotSttPage::redraw);
    // Brings the switch and the enabled states in line with the state before the first changed
    // signal arrives.
    redraw();
}

void VoiceBotSttPage::redraw() {
    const bool editable = !state_.isBusy();
    threshold_->setEnabled(editable);
    pause_->setEnabled(editable);
    bargeIn_->setEnabled(editable);
    if (bargeIn_->isChecked() != state_.allowBargeIn) bargeIn_->setChecked(state_.allowBargeIn);
    // Needs both conditions: an idle bot with barge-in off leaves these two fields locked while
    // the threshold and pause fields above stay open.
    bargeThreshold_->setEnabled(editable && state_.allowBargeIn);
    bargeMinimum_->setEnabled(editable && state_.allowBargeIn);
}

}  // namespace orvane::app::ui
