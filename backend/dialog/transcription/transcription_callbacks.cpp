/*
 * Turns what a transcription worker catches into one log text, and supplies the default clock.
 */
#include "dialog/transcription/transcription_callbacks.h"

#include <cxxabi.h>

#include <chrono>
#include <typeinfo>

#include "orvane/common/type_name.h"

namespace orvane::dialog::transcription {

double steady_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string describe_error(const std::exception_ptr& error) {
    if (!error) return "unbekannter Fehler";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return common::type_name_in_texts(typeid(e)) + ": " + e.what();
    } catch (...) {
        // Reached for thrown values outside std::exception, such as an int: these carry no what(),
        // so only the type is named, if the runtime knows it.
        const std::type_info* type = abi::__cxa_current_exception_type();
        return type ? common::type_name_in_texts(*type) : std::string("unbekannter Fehler");
    }
}

}  // namespace orvane::dialog::transcription
