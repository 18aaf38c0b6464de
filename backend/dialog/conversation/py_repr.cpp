/*
 * Turns decoded JSON values into Python's printed forms and truth values. py_repr walks lists and
 * maps recursively and passes texts and map keys to repr_text, while py_str goes through it for
 * everything but a text. None of the functions keeps state.
 */
#include "dialog/conversation/py_repr.h"

#include "orvane/common/json_text.h"

#include <cstdio>

namespace orvane::dialog::conversation {
namespace {

// repr() of a text: single quotes unless the text holds ' and no ".
std::string repr_text(const std::string& s) {
    const bool has_single = s.find('\'') != std::string::npos;
    const bool has_double = s.find('"') != std::string::npos;
    // The text it's is printed as "it's" without escapes. With both kinds of quote present the
    // single quote wins, and the loop below escapes the inner single quotes.
    const char quote = has_single && !has_double ? '"' : '\'';
    std::string out(1, quote);
    for (const char ch : s) {
        // Where char is signed, bytes of a multi-byte UTF-8 character are negative and would pass
        // the test for values below 0x20. As unsigned they fall through to the last branch and are
        // copied unchanged.
        const auto c = static_cast<unsigned char>(ch);
        if (ch == quote || ch == '\\') {
            out += '\\';
            out += ch;
        } else if (ch == '\n') {
            out += "\\n";
        } else if (ch == '\r') {
            out += "\\r";
        } else if (ch == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            char buf[8];
            // Two hex digits, so the byte 0x1b becomes \x1b: four characters and the terminating
            // null, which fit the buffer.
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else {
            out += ch;
        }
    }
    out += quote;
    return out;
}

}  // namespace

// Nested values go through the same function, so {"a": [true, null]} becomes {'a': [True, None]}.
// Maps print in insertion order, because ordered_json keeps it.
std::string py_repr(const nlohmann::ordered_json& v) {
    switch (v.type()) {
        case nlohmann::json::value_t::null:
            return "None";
        case nlohmann::json::value_t::boolean:
            return v.get<bool>() ? "True" : "False";
        case nlohmann::json::value_t::string:
            return repr_text(v.get<std::string>());
        case nlohmann::json::value_t::array: {
            std::string out = "[";
            bool first = true;
            for (const auto& item : v) {
                if (!first) out += ", ";
                first = false;
                out += py_repr(item);
            }
            return out + "]";
        }
        case nlohmann::json::value_t::object: {
            std::string out = "{";
            bool first = true;
            for (const auto& [key, item] : v.items()) {
                if (!first) out += ", ";
                first = false;
                out += repr_text(key) + ": " + py_repr(item);
            }
            return out + "}";
        }
        default:
            // Numbers print as Python prints int and float.
            return orvane::common::py_json_dumps(v);
    }
}

// Only a text at the top level loses its quotes; a text inside a list or map still gets them from
// py_repr.
std::string py_str(const nlohmann::ordered_json& v) { return v.is_string() ? v.get<std::string>() : py_repr(v); }

bool py_truthy(const nlohmann::ordered_json& v) {
    switch (v.type()) {
        case nlohmann::json::value_t::null:
            return false;
        case nlohmann::json::value_t::boolean:
            return v.get<bool>();
        case nlohmann::json::value_t::number_integer:
        case nlohmann::json::value_t::number_unsigned:
        case nlohmann::json::value_t::number_float:
            return v.get<double>() != 0.0;
        case nlohmann::json::value_t::string:
        case nlohmann::json::value_t::array:
        case nlohmann::json::value_t::object:
            return !v.empty();
        default:
            return true;
    }
}

}  // namespace orvane::dialog::conversation
