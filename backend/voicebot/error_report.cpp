/*
 * Builds the log text of a caught exception and sends the frames of its throw to the debug log,
 * with both overloads going through the same helpers.
 */
#include "voicebot/error_report.h"

#include "voicebot/stderr_logger.h"
#include "voicebot/throw_trace.h"

namespace orvane::voicebot {
namespace {

// Recursion ends at an error with nothing nested: A holding B holding C appends "\nUrsache: B",
// then "\nUrsache: C".
void append_nested(std::string& out, const std::exception& error) {
    try {
        std::rethrow_if_nested(error);
    } catch (const std::exception& inner) {
        out += "\nUrsache: ";
        out += inner.what();
        append_nested(out, inner);
    } catch (...) {
        out += "\nUrsache: unbekannter Fehler";
    }
}

std::string reported(std::string_view lead, std::string_view message) {
    std::string out(lead);
    out += message;
    log_throw_frames(out);
    return out;
}

}  // namespace

void log_throw_frames(std::string_view line) {
    const auto& detail = logger();
    if (!detail->should_log(spdlog::level::debug)) return;
    std::string trace = ThrowTraceScope::last_trace();
    while (!trace.empty() && trace.back() == '\n') trace.pop_back();
    detail->debug("{}\n{}", line, trace.empty() ? std::string("(kein Stack-Trace aufgezeichnet)") : trace);
}

std::string error_report(std::string_view lead, const std::exception& error) {
    // The frames go out with the outer message alone, before append_nested throws the nested
    // errors again.
    std::string out = reported(lead, error.what());
    append_nested(out, error);
    return out;
}

std::string error_report(std::string_view lead, const std::exception_ptr& error) {
    try {
        // A null pointer skips the rethrow and ends in the same text as an error of unknown type.
        if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return error_report(lead, e);
    } catch (...) {
    }
    return reported(lead, "unbekannter Fehler");
}

}  // namespace orvane::voicebot
