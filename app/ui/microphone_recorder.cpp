#include "ui/microphone_recorder.h"

#include <QAudioDevice>
#include <QAudioFormat>
#include <QAudioSource>
#include <QIODevice>
#include <QMediaDevices>

#include <stdexcept>

namespace orvane::app::ui {
namespace {

QString stateError(QAudio::Error error) {
    switch (error) {
        case QAudio::OpenError:
            return QStringLiteral("Mikrofon konnte nicht geöffnet werden.");
        case QAudio::IOError:
            return QStringLiteral("Lesefehler am Mikrofon.");
        case QAudio::UnderrunError:
            return QStringLiteral("Mikrofon liefert zu langsam.");
        case QAudio::FatalError:
            return QStringLiteral("Mikrofon meldet einen schweren Fehler.");
        case QAudio::NoError:
            break;
    }
    return QString();
}

}  // namespace

PlatformRecorder::PlatformRecorder(QObject* parent) : Recorder(parent) {}

PlatformRecorder::~PlatformRecorder() { release(); }

QCoro::Task<bool> PlatformRecorder::hasPermission() { co_return true; }

QCoro::Task<> PlatformRecorder::start() {
    stopSource();
    const QAudioDevice input = QMediaDevices::defaultAudioInput();
    if (input.isNull()) throw std::runtime_error("Kein Mikrofon gefunden.");
    QAudioFormat format;
    format.setSampleRate(16000);
    format.setChannelCount(1);
    format.setSampleFormat(QAudioFormat::Int16);
    if (!input.isFormatSupported(format)) {
        throw std::runtime_error("Das Mikrofon unterstützt 16 kHz Mono mit 16 Bit nicht.");
    }
    source_ = new QAudioSource(input, format, this);
    // Small periods: the level follows the voice closely.
    source_->setBufferSize(640 * 4);
    connect(source_, &QAudioSource::stateChanged, this, [this](QAudio::State state) {
        if (!source_ || stopping_ || state != QAudio::StoppedState) return;
        const QString reason = stateError(source_->error());
        if (reason.isEmpty()) emit ended();
        else emit failed(reason);
    });
    device_ = source_->start();
    if (!device_ || source_->error() != QAudio::NoError) {
        const QString reason = stateError(source_->error());
        stopSource();
        throw std::runtime_error((reason.isEmpty() ? QStringLiteral("Mikrofon konnte nicht geöffnet werden.") : reason)
                                     .toStdString());
    }
    connect(device_, &QIODevice::readyRead, this, &PlatformRecorder::readAvailable);
    co_return;
}

void PlatformRecorder::readAvailable() {
    if (!device_) return;
    const QByteArray bytes = device_->readAll();
    if (!bytes.isEmpty()) emit chunk(bytes);
}

QCoro::Task<> PlatformRecorder::stop() {
    stopSource();
    co_return;
}

void PlatformRecorder::release() { stopSource(); }

void PlatformRecorder::stopSource() {
    if (!source_) return;
    stopping_ = true;
    if (device_) disconnect(device_, nullptr, this, nullptr);
    source_->stop();
    delete source_;
    source_ = nullptr;
    device_ = nullptr;
    stopping_ = false;
}

}  // namespace orvane::app::ui
