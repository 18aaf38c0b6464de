#include "server/engine.h"

#include "server/logging.h"

#include <exception>

namespace hubrin {

WhisperEngine::WhisperEngine(std::function<bool()> probe) : probe_(std::move(probe)) {}

bool WhisperEngine::readiness() {
    std::shared_ptr<WhisperProcess> process;
    {
        std::lock_guard lock(state_mutex_);
        process = whisper_process_;
    }
    if (!process || process->has_exited()) return false;
    return probe_ && probe_();
}

EngineStatus WhisperEngine::status() {
    EngineStatus s;
    s.ready = readiness();
    std::lock_guard lock(state_mutex_);
    s.loading = engine_loading_;
    s.error = engine_error_;
    return s;
}

std::optional<EngineStatus> WhisperEngine::status_without_probe() {
    std::lock_guard lock(state_mutex_);
    if (whisper_process_ && !whisper_process_->has_exited()) return std::nullopt;
    EngineStatus s;
    s.loading = engine_loading_;
    s.error = engine_error_;
    return s;
}

void WhisperEngine::stop_whisper_server() {
    std::shared_ptr<WhisperProcess> process;
    {
        std::lock_guard lock(state_mutex_);
        process = std::move(whisper_process_);
        whisper_process_.reset();
        engine_ready_ = false;
        engine_signature_.reset();
    }
    if (!process) return;
    try {
        process->stop();
    } catch (const std::exception& e) {
        logger()->error("Failed stopping whisper-server: {}", e.what());
    }
}

void WhisperEngine::set_process(std::shared_ptr<WhisperProcess> process, std::optional<std::string> signature) {
    std::lock_guard lock(state_mutex_);
    whisper_process_ = std::move(process);
    engine_signature_ = std::move(signature);
}

void WhisperEngine::set_loading(bool loading) {
    std::lock_guard lock(state_mutex_);
    engine_loading_ = loading;
}

void WhisperEngine::set_ready(bool ready) {
    std::lock_guard lock(state_mutex_);
    engine_ready_ = ready;
}

void WhisperEngine::set_error(std::optional<std::string> error) {
    std::lock_guard lock(state_mutex_);
    engine_error_ = std::move(error);
}

std::optional<std::string> WhisperEngine::signature() {
    std::lock_guard lock(state_mutex_);
    return engine_signature_;
}

}  // namespace hubrin
