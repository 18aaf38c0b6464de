#pragma once
// The computer's microphone as a stream of 16-bit PCM chunks, behind a small
// interface so that the microphone test can run on a recorder of the test's
// own. The platform's recorder reads the default input device through Qt
// Multimedia (signed 16-bit, 16 kHz, mono); chunks may have any size.
#include <QByteArray>
#include <QObject>
#include <QString>

#include <QCoro/QCoroTask>

#include <memory>

class QAudioSource;
class QIODevice;

namespace orvane::app::ui {

class Recorder : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~Recorder() override = default;

    // Whether the microphone may be used (the platform may ask the user).
    virtual QCoro::Task<bool> hasPermission() = 0;
    // Starts recording; throws std::runtime_error with a German reason.
    virtual QCoro::Task<> start() = 0;
    virtual QCoro::Task<> stop() = 0;
    // Lets go of the device for good.
    virtual void release() = 0;

signals:
    void chunk(const QByteArray& pcm);
    void failed(const QString& reason);
    // The device delivers no more audio.
    void ended();
};

// The default input device through QAudioSource. Linux asks no permission.
class PlatformRecorder final : public Recorder {
    Q_OBJECT
public:
    explicit PlatformRecorder(QObject* parent = nullptr);
    ~PlatformRecorder() override;

    QCoro::Task<bool> hasPermission() override;
    QCoro::Task<> start() override;
    QCoro::Task<> stop() override;
    void release() override;

private:
    void readAvailable();
    void stopSource();

    QAudioSource* source_ = nullptr;
    QIODevice* device_ = nullptr;
    bool stopping_ = false;
};

}  // namespace orvane::app::ui
