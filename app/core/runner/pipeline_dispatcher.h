#pragma once
// Where the runner's workers hand a file over: one handler per pipeline mode.
// The document and audio pipelines register themselves here for the modes
// they serve; the runner leaves the files of a mode without a handler alone.
#include <QCoro/QCoroTask>
#include <QString>

#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "core/files/filesystem_helpers.h"

namespace orvane::app {

class PipelineHandler {
public:
    virtual ~PipelineHandler() = default;
    // Processes one complete input file of `pipeline` (the pipeline's entry
    // of the settings) with a copy of the whole settings map. Checks `stop`
    // between its long steps. A file it leaves in its input folder without
    // registering it counts as not processed and is tried again later.
    // `workerId` (from 1) names the runner's worker in every log line's tag.
    virtual QCoro::Task<> process(QString file, nlohmann::ordered_json pipeline, nlohmann::ordered_json settings,
                                  StopQuery stop, std::optional<int> workerId) = 0;
};

class PipelineDispatcher {
public:
    static PipelineDispatcher& instance();

    // Replaces the handler of `mode` (the pipeline entry's `modus` text).
    void registerHandler(const QString& mode, std::shared_ptr<PipelineHandler> handler);
    void unregisterHandler(const QString& mode);
    // None when no pipeline for the mode is part of this build.
    std::shared_ptr<PipelineHandler> handlerFor(const QString& mode) const;

private:
    mutable std::mutex mutex_;
    std::map<QString, std::shared_ptr<PipelineHandler>> handlers_;
};

}  // namespace orvane::app
