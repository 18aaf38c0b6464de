#pragma once
// The system instruction that a pipeline sends to the language model: the
// global prompt of the settings and the pipeline's own prompt. Also the texts
// that come with the default pipelines; they fix the answer formats that the
// pipelines then read.
#include <QString>

#include <nlohmann/json.hpp>

#include <string>

namespace orvane::app {

class PipelinePrompts {
public:
    // The pipeline's own `globalen_prompt_nutzen` when it is a truth value;
    // otherwise true for every mode but "Callisk".
    static bool usesGlobalPrompt(const nlohmann::ordered_json& pipeline);

    // The trimmed global prompt (when used) and the trimmed pipeline prompt
    // named by `promptKey`, blank parts dropped, joined by one empty line.
    static QString compose(const nlohmann::ordered_json& settings, const nlohmann::ordered_json& pipeline,
                           const QString& promptKey = QStringLiteral("anweisung"));

    // Default texts (UTF-8). The markers {SEITENANZAHL} and {TEXT} of the
    // splitting prompts are meant for the model and are never replaced.
    static const std::string& defaultGlobalPrompt();
    static const std::string& defaultAudioPrompt();
    static const std::string& defaultDocumentPrompt();
    static const std::string& defaultSplittingPrompt();
    static const std::string& defaultSplittingDetailPrompt();
    static const std::string& defaultDeviceExportPrompt();
};

}  // namespace orvane::app
