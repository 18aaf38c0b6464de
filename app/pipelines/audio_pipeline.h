#pragma once
// The audio pipeline: a recording (typically voicemail that came by e-mail)
// in an audio pipeline's input folder is converted to 16 kHz mono PCM with
// ffmpeg, transcribed with the whisper.cpp command-line program, and the
// caller's name, birth date and telephone number are asked of the language
// model. One transcript JSON goes into the target folder; the recording stays
// in its folder and is registered as processed.
#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>

#include <nlohmann/json.hpp>

#include <optional>

#include "core/files/filesystem_helpers.h"
#include "core/runner/pipeline_dispatcher.h"

namespace orvane::app {

class DatabaseManager;

// The mode this pipeline serves.
inline QString audioPipelineMode() { return QStringLiteral("Callisk"); }

class AudioPipeline : public PipelineHandler {
public:
    // `registry` defaults to the app's registry.
    explicit AudioPipeline(DatabaseManager* registry = nullptr);

    QCoro::Task<> process(QString file, nlohmann::ordered_json pipeline, nlohmann::ordered_json settings,
                          StopQuery stop, std::optional<int> workerId) override;

    // Never throws. A recording that fails, or whose whisper program or model
    // is missing, stays unregistered in its folder and is taken up again later.
    QCoro::Task<> processAudio(QString path, nlohmann::ordered_json pipeline, nlohmann::ordered_json settings,
                               StopQuery stop, std::optional<int> workerId = std::nullopt);

    // The e-mail date of a recording: from the first of its ".meta" and
    // ".json" companions that exists (and `metadataJson` among them), when it
    // reads as a date and time; none otherwise. Never throws.
    static QCoro::Task<std::optional<QString>> readEmailDate(QString recordingPath, std::optional<QString> metadataJson);

    struct Transcription {
        double durationSeconds = 0;
        QString text;
    };
    // Duration and text of whisper.cpp's JSON output.
    static Transcription extractTextAndDuration(const nlohmann::ordered_json& whisperOutput);

    // Trimmed, the first character in upper case, the rest in lower case.
    static QString _capitalize(const QString& text);

    // Whether `text` reads as a date and time (ISO 8601 forms, as the app's
    // toolkit parses them).
    static bool readsAsDateTime(const QString& text);

private:
    struct Run;
    QCoro::Task<> runSteps(Run& run);
    DatabaseManager& registry() const;
    DatabaseManager* registry_;
};

// Registers `pipeline` for the audio mode in `dispatcher`.
void registerAudioPipeline(PipelineDispatcher& dispatcher, std::shared_ptr<AudioPipeline> pipeline);

}  // namespace orvane::app
