#pragma once
// Plays a WAV file on the speakers: written into a fresh temporary folder,
// handed to the first player program found on PATH, removed afterwards.
#include <QByteArray>
#include <QString>
#include <QStringList>

#include <QCoro/QCoroTask>

#include <chrono>
#include <stdexcept>

namespace orvane::app::backend {

// The player ended with an exit code other than 0.
class PlaybackProcessError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct PlaybackRequest {
    QByteArray wav;
    QString folderPrefix;  // "halvo_preview_", "halvo_synth_"
    QString fileName;      // "preview.wav", "synth.wav"
    // The name a failed run is reported under; empty: the player's own name.
    QString processName;
    // Whether a folder that cannot be removed fails the playback.
    bool reportCleanupFailure = false;
};

// The first of `players` found on PATH; empty when none is.
QString findPlayer(const QStringList& players);

// Plays and waits until the player has ended (at most `limit`, then it is killed).
QCoro::Task<> playWav(PlaybackRequest request, QStringList players,
                      std::chrono::milliseconds limit = std::chrono::minutes(10));

}  // namespace orvane::app::backend
