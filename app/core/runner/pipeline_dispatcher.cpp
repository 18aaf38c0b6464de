#include "core/runner/pipeline_dispatcher.h"

namespace orvane::app {

PipelineDispatcher& PipelineDispatcher::instance() {
    static PipelineDispatcher dispatcher;
    return dispatcher;
}

void PipelineDispatcher::registerHandler(const QString& mode, std::shared_ptr<PipelineHandler> handler) {
    std::lock_guard lock(mutex_);
    handlers_[mode] = std::move(handler);
}

void PipelineDispatcher::unregisterHandler(const QString& mode) {
    std::lock_guard lock(mutex_);
    handlers_.erase(mode);
}

std::shared_ptr<PipelineHandler> PipelineDispatcher::handlerFor(const QString& mode) const {
    std::lock_guard lock(mutex_);
    auto it = handlers_.find(mode);
    return it == handlers_.end() ? nullptr : it->second;
}

}  // namespace orvane::app
