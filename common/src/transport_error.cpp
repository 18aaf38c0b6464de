#include "orvane/common/transport_error.h"

#include "orvane/common/json_limits.h"
#include "orvane/common/unicode_text.h"

namespace orvane::common {
namespace {

// Longest message taken over from an error reply, in code points.
constexpr std::size_t kMaxMessage = 200;

std::string shortened(std::string_view text) {
    std::string line(text.substr(0, text.find_first_of("\r\n")));
    line = py_strip(utf8_replace_invalid(line));
    if (codepoint_length(line) > kMaxMessage) line = codepoint_prefix(line, kMaxMessage) + "…";
    return line;
}

std::string message_of(const nlohmann::json& value, int depth) {
    if (value.is_string()) return value.get<std::string>();
    if (depth > 2) return {};
    if (value.is_object()) {
        for (const char* key : {"detail", "error", "message", "msg", "error_description"}) {
            const auto found = value.find(key);
            if (found == value.end()) continue;
            std::string text = message_of(*found, depth + 1);
            if (!text.empty()) return text;
        }
    } else if (value.is_array() && !value.empty()) {
        // A list of problems ({"detail": [{"msg": …}, …]}): the first names one.
        return message_of(value.front(), depth + 1);
    }
    return {};
}

}  // namespace

std::string transport_failure_sentence(TransportFailure kind) {
    switch (kind) {
        case TransportFailure::HostNotFound:
            return "Der Server wurde nicht gefunden. Bitte Netzwerkverbindung und Serveradresse prüfen.";
        case TransportFailure::Refused:
            return "Der Server ist nicht erreichbar. Bitte prüfen, ob er läuft und ob Adresse und Port stimmen.";
        case TransportFailure::Timeout:
            return "Der Server hat nicht rechtzeitig geantwortet. Bitte Netzwerkverbindung prüfen und es später "
                   "erneut versuchen.";
        case TransportFailure::Tls:
            return "Die sichere Verbindung zum Server ist fehlgeschlagen. Bitte die Serveradresse sowie Datum und "
                   "Uhrzeit dieses Rechners prüfen.";
        case TransportFailure::BadAddress:
            return "Die Serveradresse ist ungültig. Bitte die Adresse prüfen (Form: http://name:port).";
        case TransportFailure::Cancelled:
            return "Die Verbindung wurde abgebrochen.";
        case TransportFailure::Other:
            break;
    }
    return "Die Verbindung zum Server ist fehlgeschlagen. Bitte Netzwerkverbindung und Serveradresse prüfen.";
}

std::string transport_failure_text(TransportFailure kind, std::string_view technical) {
    std::string out = transport_failure_sentence(kind);
    const std::string detail = shortened(technical);
    if (!detail.empty()) out += " (" + detail + ")";
    return out;
}

std::string http_status_sentence(long status) {
    if (status == 401 || status == 403) return "Der Server verweigert den Zugriff. Bitte die Zugangsdaten prüfen.";
    if (status == 404 || status == 410) {
        return "Der Server kennt die angefragte Adresse nicht. Bitte Serveradresse und Namen prüfen.";
    }
    if (status == 408 || status == 504) {
        return "Der Server hat nicht rechtzeitig geantwortet. Bitte es später erneut versuchen.";
    }
    if (status >= 300 && status < 400) {
        return "Der Server leitet an eine andere Adresse weiter. Bitte die Serveradresse prüfen.";
    }
    if (status == 429) return "Der Server ist gerade überlastet. Bitte es später erneut versuchen.";
    if (status == 502 || status == 503) {
        return "Der Server ist gerade nicht bereit. Bitte prüfen, ob er läuft, und es später erneut versuchen.";
    }
    if (status >= 500) {
        return "Auf dem Server ist ein Fehler aufgetreten. Bitte es später erneut versuchen oder den Server neu "
               "starten.";
    }
    return "Der Server hat die Anfrage abgelehnt. Bitte Serveradresse und Einstellungen prüfen.";
}

std::string http_body_message(std::string_view body) {
    const std::string text = py_strip(body);
    if (text.empty()) return {};
    if (text.front() == '{' || text.front() == '[' || text.front() == '"') {
        const nlohmann::json parsed = parse_json_or_discarded(text);
        if (!parsed.is_discarded()) return shortened(message_of(parsed, 0));
        // Broken JSON is still JSON to a reader: nothing of it is shown.
        return {};
    }
    if (text.front() == '<') return {};  // an HTML error page
    return shortened(text);
}

std::string http_failure_text(long status, std::string_view body) {
    const std::string message = http_body_message(body);
    return http_status_sentence(status) + " (HTTP " + std::to_string(status) +
           (message.empty() ? std::string() : ": " + message) + ")";
}

std::string http_error_text(std::string_view fixed, long status, std::string_view body) {
    return http_error_text(fixed, http_status_sentence(status), http_body_message(body));
}

std::string http_error_text(std::string_view fixed, std::string_view sentence, std::string_view detail) {
    std::string out = std::string(fixed) + ": " + std::string(sentence);
    const std::string shown = shortened(detail);
    if (!shown.empty()) out += " (" + shown + ")";
    return out;
}

std::string with_prefix_once(std::string_view prefix, std::string_view message) {
    if (message.starts_with(prefix)) return std::string(message);
    std::string_view words = prefix;
    while (!words.empty() && (words.back() == ' ' || words.back() == ':')) words.remove_suffix(1);
    if (!words.empty() && message.starts_with(words)) {
        // Only the whole words: "Fehler: " still goes before "Fehlerhafte …".
        const std::string_view rest = message.substr(words.size());
        if (rest.empty() || rest.front() == ' ' || rest.front() == ':') return std::string(message);
    }
    return std::string(prefix) + std::string(message);
}

}  // namespace orvane::common
