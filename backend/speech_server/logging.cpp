#include "speech_server/logging.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <fmt/format.h>

namespace orvane::speech_server {
namespace {

// Level names as the rest of the backend's output writes them.
class LevelNameFlag : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        std::string_view name;
        switch (msg.level) {
            case spdlog::level::trace:
            case spdlog::level::debug: name = "DEBUG"; break;
            case spdlog::level::info: name = "INFO"; break;
            case spdlog::level::warn: name = "WARNING"; break;
            case spdlog::level::err: name = "ERROR"; break;
            default: name = "CRITICAL"; break;
        }
        dest.append(name.data(), name.data() + name.size());
    }
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelNameFlag>(); }
};

std::shared_ptr<spdlog::logger> make_logger(const std::string& name) {
    auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    auto formatter = std::make_unique<spdlog::pattern_formatter>();
    formatter->add_flag<LevelNameFlag>('*').set_pattern("%*:%n:%v");
    sink->set_formatter(std::move(formatter));
    auto l = std::make_shared<spdlog::logger>(name, sink);
    l->set_level(spdlog::level::info);
    l->flush_on(spdlog::level::trace);
    return l;
}

bool is_voicebot_poll(const AccessRecord& r) {
    const std::string path = r.path.substr(0, r.path.find('?'));
    if (r.method == "GET") return path == "/api/voicebot/status" || path == "/api/voicebot/logs";
    if (r.method == "POST") return path == "/api/voicebot/tts/previews/status";
    return false;
}

}  // namespace

std::shared_ptr<spdlog::logger> logger() {
    static const std::shared_ptr<spdlog::logger> instance = make_logger("quorvel.realtime");
    return instance;
}

void set_log_level(const std::string& n) {
    using spdlog::level::level_enum;
    level_enum level = spdlog::level::info;
    if (n == "CRITICAL" || n == "FATAL") level = spdlog::level::critical;
    else if (n == "ERROR") level = spdlog::level::err;
    else if (n == "WARN" || n == "WARNING") level = spdlog::level::warn;
    else if (n == "DEBUG") level = spdlog::level::debug;
    else if (n == "NOTSET") level = spdlog::level::trace;
    logger()->set_level(level);
}

std::string escape_log_text(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        const auto b = static_cast<unsigned char>(ch);
        if (b >= 0x20 && b < 0x7f && b != '\\') {
            out += ch;
        } else {
            out += "\\x";
            out += kHex[b >> 4];
            out += kHex[b & 0xf];
        }
    }
    return out;
}

std::string AccessRecord::message() const {
    return fmt::format("{} - \"{} {} HTTP/{}\" {}", client, escape_log_text(method), escape_log_text(path),
                       http_version, status);
}

bool HealthEndpointFilter::filter(const AccessRecord& record) {
    if (is_voicebot_poll(record) && record.status == 200) return false;
    if (record.message().find("GET /health") != std::string::npos) {
        // Only the first health line passes, whatever its status.
        return !logged_once_.exchange(true);
    }
    return true;
}

AccessLog::AccessLog() : logger_(make_logger("hubrin.access")) {}

void AccessLog::add_filter(std::shared_ptr<HealthEndpointFilter> filter) {
    std::lock_guard lock(mutex_);
    filters_.push_back(std::move(filter));
}

void AccessLog::record(const AccessRecord& record) {
    {
        std::lock_guard lock(mutex_);
        for (const auto& f : filters_) if (!f->filter(record)) return;
    }
    logger_->info("{}", record.message());
}

}  // namespace orvane::speech_server
