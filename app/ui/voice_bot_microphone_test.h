#pragma once
// "Pegel live testen": records the computer's own microphone, shows the RMS
// level the voice bot would compute and whether it counts as speech against
// the speech threshold typed on the page. Nothing is stored, transcribed or
// sent. The test stops when the application leaves the foreground and lets
// go of the microphone when it is destroyed with its page.
#include <QPointer>
#include <QWidget>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "ui/speech_level_meter.h"

class QLabel;
class QProgressBar;
class QPushButton;

namespace orvane::app::ui {

class Recorder;
class VoiceBotTabState;

using RecorderFactory = std::function<std::shared_ptr<Recorder>()>;

class VoiceBotMicrophoneTest final : public QWidget {
    Q_OBJECT
public:
    // `makeRecorder` empty: the platform's microphone.
    VoiceBotMicrophoneTest(VoiceBotTabState& state, RecorderFactory makeRecorder = {}, QWidget* parent = nullptr);
    ~VoiceBotMicrophoneTest() override;

    // The threshold typed on the page when it is an integer from 1 to 32767.
    static std::optional<int> validThreshold(const QString& text);

    bool running() const { return running_; }
    bool switching() const { return switching_; }
    std::optional<int> level() const { return level_; }
    const QString& errorText() const { return error_; }

    // Follows the application's lifecycle; leaving the foreground stops a running test.
    void applicationStateChanged(Qt::ApplicationState state);

protected:
    // Leaving the page ends a running test and lets go of the microphone.
    void hideEvent(QHideEvent* event) override;

private:
    void releaseRecorder();
    QCoro::Task<> start();
    QCoro::Task<> stop(QString error = {});
    void subscribe(const std::shared_ptr<Recorder>& recorder);
    void detach();
    void redraw();

    VoiceBotTabState& state_;
    RecorderFactory makeRecorder_;
    std::shared_ptr<Recorder> recorder_;
    std::vector<QMetaObject::Connection> subscription_;
    std::unique_ptr<SpeechLevelMeter> meter_;
    bool running_ = false;
    bool switching_ = false;
    bool applicationActive_ = true;
    std::optional<int> level_;
    QString error_;

    QPushButton* toggle_ = nullptr;
    QProgressBar* bar_ = nullptr;
    QLabel* levelLine_ = nullptr;
    QLabel* signalLine_ = nullptr;
    QLabel* errorLine_ = nullptr;
};

}  // namespace orvane::app::ui
