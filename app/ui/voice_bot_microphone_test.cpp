/*
 * Runs a live microphone test and shows whether the measured level exceeds the typed speech
 * threshold. Audio chunks go from the recorder through the meter into the current level, and one
 * redraw derives all widgets from the level, the error and the two flags. Starting and stopping
 * are coroutines: one flag marks a switch in progress and keeps them from overlapping, the other
 * marks a running test. The button, a recorder that fails or ends, hiding the widget and leaving
 * the foreground can all stop a test.
 */
#include "ui/voice_bot_microphone_test.h"

#include <QDebug>
#include <QGuiApplication>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

#include "core/shell/guarded_zone.h"
#include "core/settings/json_values.h"
#include "ui/app_icons.h"
#include "ui/microphone_recorder.h"
#include "ui/voice_bot_tab_state.h"

namespace orvane::app::ui {

VoiceBotMicrophoneTest::VoiceBotMicrophoneTest(VoiceBotTabState& state, RecorderFactory makeRecorder, QWidget* parent)
    : QWidget(parent), state_(state), makeRecorder_(std::move(makeRecorder)) {
    // With the default filled in here, start() can call the factory without a check.
    if (!makeRecorder_) makeRecorder_ = [] { return std::make_shared<PlatformRecorder>(); };
    setObjectName(QStringLiteral("voicebot-mic-test"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 8, 0, 0);
    toggle_ = new QPushButton(this);
    toggle_->setObjectName(QStringLiteral("voicebot-mic-toggle"));
    connect(toggle_, &QPushButton::clicked, this, [this] { state_.spawn(running_ ? stop() : start()); });
    bar_ = new QProgressBar(this);
    bar_->setObjectName(QStringLiteral("voicebot-mic-level"));
    // The bar counts in thousandths; redraw() scales the level to the same range.
    bar_->setRange(0, 1000);
    bar_->setTextVisible(false);
    bar_->setFixedHeight(10);
    levelLine_ = new QLabel(this);
    levelLine_->setObjectName(QStringLiteral("voicebot-mic-line"));
    signalLine_ = new QLabel(this);
    signalLine_->setObjectName(QStringLiteral("voicebot-mic-signal"));
    errorLine_ = new QLabel(this);
    errorLine_->setObjectName(QStringLiteral("voicebot-mic-error"));
    errorLine_->setWordWrap(true);
    errorLine_->setStyleSheet(QStringLiteral("color: #dc2626;"));
    auto* note = new QLabel(QStringLiteral("Testet das lokale Standardmikrofon ohne Anruf. Die Schwelle wirkt hier sofort. "
                                           "Keine Speicherung, Transkription oder Übertragung. Der Telefonpegel kann durch "
                                           "Mikrofon und Codec abweichen."),
                            this);
    note->setWordWrap(true);
    note->setStyleSheet(QStringLiteral("color: #64748b; font-size: 9pt;"));
    layout->addWidget(toggle_, 0, Qt::AlignLeft);
    layout->addWidget(bar_);
    layout->addWidget(levelLine_);
    layout->addWidget(signalLine_);
    layout->addWidget(errorLine_);
    layout->addWidget(note);
    // The cast gives null when there is no GUI application; applicationActive_ then keeps its
    // initial true.
    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        connect(app, &QGuiApplication::applicationStateChanged, this, &VoiceBotMicrophoneTest::applicationStateChanged);
    }
    // A new threshold is applied to the last level at once, without waiting for the next chunk.
    connect(&state_, &VoiceBotTabState::fieldChanged, this, [this](VoiceBotField f) {
        if (f == VoiceBotField::SpeechThreshold) redraw();
    });
    redraw();
}

// The signals are cut first, so nothing the recorder sends while it is released can reach this
// half-destroyed object.
VoiceBotMicrophoneTest::~VoiceBotMicrophoneTest() {
    detach();
    releaseRecorder();
}

// Also runs in the destructor, so a std::exception is logged and not passed on. The pointer is
// dropped even after a failure, and the next start() makes a new recorder.
void VoiceBotMicrophoneTest::releaseRecorder() {
    if (!recorder_) return;
    try {
        recorder_->release();
    } catch (const std::exception& e) {
        qDebug().noquote() << QStringLiteral("Mikrofontest: Freigabe des Mikrofons fehlgeschlagen: ") + QString::fromUtf8(e.what());
    }
    recorder_.reset();
}

void VoiceBotMicrophoneTest::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // A running test is not released here: stop() does so itself after the recorder has stopped,
    // because it finds the widget hidden. During a switch the recorder is left alone, as a
    // coroutine is still working with it.
    if (running_) state_.spawn(stop());
    else if (!switching_) releaseRecorder();
}

std::optional<int> VoiceBotMicrophoneTest::validThreshold(const QString& text) {
    return json_values::wholeNumber(text, 1, 32767);
}

// Every state other than active counts as having left the foreground. The flag is kept even when
// no test runs, because start() checks it after its waits.
void VoiceBotMicrophoneTest::applicationStateChanged(Qt::ApplicationState state) {
    applicationActive_ = state == Qt::ApplicationActive;
    if (!applicationActive_ && running_) state_.spawn(stop());
}

void VoiceBotMicrophoneTest::detach() {
    for (const QMetaObject::Connection& c : subscription_) disconnect(c);
    subscription_.clear();
}

// The same recorder serves several tests, so old connections are removed first; otherwise each
// chunk would be measured twice.
void VoiceBotMicrophoneTest::subscribe(const std::shared_ptr<Recorder>& recorder) {
    detach();
    subscription_.push_back(connect(recorder.get(), &Recorder::chunk, this, [this](const QByteArray& pcm) {
        if (!meter_) return;
        // A chunk for which the meter returns no level leaves the display as it is.
        if (const std::optional<int> level = meter_->add(pcm)) {
            level_ = level;
            redraw();
        }
    }));
    subscription_.push_back(connect(recorder.get(), &Recorder::failed, this, [this](const QString& reason) {
        state_.spawn(stop(QStringLiteral("Mikrofontest unterbrochen: ") + reason));
    }));
    subscription_.push_back(connect(recorder.get(), &Recorder::ended, this, [this] {
        // stop() clears running_ before it stops the recorder, so an end caused by stopping is not
        // reported as an error.
        if (running_) state_.spawn(stop(QStringLiteral("Mikrofon liefert keine weiteren Audiodaten.")));
    }));
}

QCoro::Task<> VoiceBotMicrophoneTest::start() {
    if (switching_ || running_) co_return;
    // The widget can be destroyed during any wait below, so members may be used after one only
    // when this pointer is still set.
    QPointer<VoiceBotMicrophoneTest> self(this);
    switching_ = true;
    error_.clear();
    level_.reset();
    redraw();
    std::exception_ptr failure;
    try {
        if (!recorder_) recorder_ = makeRecorder_();
        // The local copy keeps the recorder alive across the waits, even if the member is reset
        // meanwhile.
        std::shared_ptr<Recorder> recorder = recorder_;
        QCoro::Task<bool> asking = recorder->hasPermission();
        const bool granted = co_await asking;
        // A refusal takes the same way as a failing device: it is caught below and shown as the
        // reason why the test did not start.
        if (!granted) throw std::runtime_error("Mikrofonzugriff verweigert. Bitte in den Systemeinstellungen erlauben.");
        if (self && applicationActive_) {
            QCoro::Task<> starting = recorder->start();
            co_await starting;
            // The foreground was left while the recorder was starting. running_ was still false
            // then, so applicationStateChanged() did not stop anything and the start is undone
            // here.
            if (self && !applicationActive_) {
                QCoro::Task<> stopping = recorder->stop();
                co_await stopping;
            } else if (self) {
                // A new meter for each test keeps earlier audio out of the first level.
                meter_ = std::make_unique<SpeechLevelMeter>();
                running_ = true;
                subscribe(recorder);
            }
        }
    } catch (...) {
        // The exception is only kept here, so that the check for a destroyed widget comes before
        // any member is written.
        failure = std::current_exception();
    }
    if (!self) co_return;
    if (failure) error_ = QStringLiteral("Mikrofontest konnte nicht starten: ") + orvane::app::errorText(failure);
    switching_ = false;
    redraw();
}

// The text given is shown as the reason for the stop; if stopping itself fails, that message
// replaces it.
QCoro::Task<> VoiceBotMicrophoneTest::stop(QString error) {
    if (switching_) co_return;
    QPointer<VoiceBotMicrophoneTest> self(this);
    switching_ = true;
    running_ = false;
    level_.reset();
    error_ = error;
    redraw();
    // Disconnecting before the wait keeps late chunks from setting a level again after it was
    // cleared.
    detach();
    std::exception_ptr failure;
    try {
        if (std::shared_ptr<Recorder> recorder = recorder_) {
            QCoro::Task<> stopping = recorder->stop();
            co_await stopping;
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) co_return;
    if (failure) error_ = QStringLiteral("Mikrofontest konnte nicht beendet werden: ") + orvane::app::errorText(failure);
    meter_.reset();
    // A visible widget keeps its recorder for the next test; a hidden one lets go of the
    // microphone.
    if (!isVisible()) releaseRecorder();
    switching_ = false;
    redraw();
}

void VoiceBotMicrophoneTest::redraw() {
    toggle_->setText(running_ ? QStringLiteral("Mikrofontest stoppen") : QStringLiteral("Pegel live testen"));
    toggle_->setIcon(running_ ? appIcon(AppIcon::Stop) : appIcon(AppIcon::Voice));
    toggle_->setEnabled(!switching_);
    const std::optional<int> threshold = validThreshold(state_.text(VoiceBotField::SpeechThreshold));
    // The level must be above the threshold: with 500 typed, 500 is no speech and 501 is. Without
    // a valid threshold or a level there is no signal.
    const bool signal = threshold && level_ && *level_ > *threshold;
    bar_->setVisible(running_);
    levelLine_->setVisible(running_);
    signalLine_->setVisible(running_);
    if (running_) {
        // Level 8192 gives 0.25 and a bar value of 250. The added 0.5 rounds to the nearest step:
        // level 50 gives about 1.53 and is shown as 2.
        const double fill = level_ ? std::clamp(static_cast<double>(*level_) / 32768.0, 0.0, 1.0) : 0.0;
        bar_->setValue(static_cast<int>(fill * 1000.0 + 0.5));
        bar_->setStyleSheet(QStringLiteral("QProgressBar { border: none; background: #e2e8f0; border-radius: 4px; }"
                                           "QProgressBar::chunk { background: %1; border-radius: 4px; }")
                                .arg(signal ? QStringLiteral("#16a34a") : QStringLiteral("#ea580c")));
        levelLine_->setText(!level_ ? QStringLiteral("Warte auf Mikrofonsignal …")
                                    : QStringLiteral("Mikrofonpegel (RMS): %1 · Schwelle: ").arg(*level_) +
                                          (threshold ? QString::number(*threshold) : QStringLiteral("ungültig")));
        // The invalid threshold is tested first, because signal is false in that case too and
        // would read as missing speech.
        signalLine_->setText(!threshold ? QStringLiteral("Bitte eine Schwelle von 1 bis 32767 eingeben.")
                             : signal   ? QStringLiteral("Sprachsignal erkannt")
                                        : QStringLiteral("Kein Sprachsignal"));
    }
    errorLine_->setText(error_);
    errorLine_->setVisible(!error_.isEmpty());
}

}  // namespace orvane::app::ui
