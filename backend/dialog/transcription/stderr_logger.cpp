/*
 * Builds the process-wide stderr logger on first use, together with a line format that carries the
 * writing thread's full name through a custom pattern flag.
 */
#include "dialog/transcription/stderr_logger.h"

#include "dialog/threads/background_threads.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace orvane::dialog::transcription {
namespace {

class ThreadNameFlag : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg&, const std::tm&, spdlog::memory_buf_t& dest) override {
        // The logger is synchronous, so this runs on the thread that logs and finds that thread's
        // own name.
        const std::string name = dialog::threads::current_thread_name();
        dest.append(name.data(), name.data() + name.size());
    }
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<ThreadNameFlag>(); }
};

}  // namespace

std::unique_ptr<spdlog::formatter> line_formatter() {
    auto formatter = std::make_unique<spdlog::pattern_formatter>();
    // The flag is registered first because set_pattern compiles the pattern at once and needs to
    // know '~' by then.
    formatter->add_flag<ThreadNameFlag>('~').set_pattern("%^%l%$:%n:[%~] %v");
    return formatter;
}

std::shared_ptr<spdlog::logger> logger() {
    static const std::shared_ptr<spdlog::logger> instance = [] {
        auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
        sink->set_formatter(line_formatter());
        auto l = std::make_shared<spdlog::logger>("snippor", sink);
        l->flush_on(spdlog::level::warn);
        return l;
    }();
    return instance;
}

}  // namespace orvane::dialog::transcription
