#include "voicebot/error_report.h"

#include "voicebot/throw_trace.h"

namespace parlon {
namespace {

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

std::string with_trace(std::string_view lead, std::string_view message) {
    std::string out(lead);
    out += message;
    out += '\n';
    std::string trace = ThrowTraceScope::last_trace();
    while (!trace.empty() && trace.back() == '\n') trace.pop_back();
    out += trace.empty() ? std::string("(kein Stack-Trace aufgezeichnet)") : trace;
    return out;
}

}  // namespace

std::string error_report(std::string_view lead, const std::exception& error) {
    std::string out = with_trace(lead, error.what());
    append_nested(out, error);
    return out;
}

std::string error_report(std::string_view lead, const std::exception_ptr& error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return error_report(lead, e);
    } catch (...) {
    }
    return with_trace(lead, "unbekannter Fehler");
}

}  // namespace parlon
