#include "orvane/common/transport_error.h"

#include <gtest/gtest.h>

#include <string>

using orvane::common::http_body_message;
using orvane::common::http_error_text;
using orvane::common::http_failure_text;
using orvane::common::transport_failure_text;
using orvane::common::TransportFailure;
using orvane::common::with_prefix_once;

namespace {

TEST(TransportError, EachFailureSaysWhatToCheckAndKeepsTheTechnicalTextInParentheses) {
    struct Case {
        TransportFailure kind;
        const char* technical;
        const char* expected;
    };
    const Case cases[] = {
        {TransportFailure::HostNotFound, "Could not resolve host: hub.invalid",
         "Der Server wurde nicht gefunden. Bitte Netzwerkverbindung und Serveradresse prüfen. "
         "(Could not resolve host: hub.invalid)"},
        {TransportFailure::Refused, "Failed to connect to 127.0.0.1 port 9 after 0 ms: Connection refused",
         "Der Server ist nicht erreichbar. Bitte prüfen, ob er läuft und ob Adresse und Port stimmen. "
         "(Failed to connect to 127.0.0.1 port 9 after 0 ms: Connection refused)"},
        {TransportFailure::Timeout, "Operation timed out after 5000 milliseconds",
         "Der Server hat nicht rechtzeitig geantwortet. Bitte Netzwerkverbindung prüfen und es später erneut "
         "versuchen. (Operation timed out after 5000 milliseconds)"},
        {TransportFailure::Tls, "SSL certificate problem: certificate has expired",
         "Die sichere Verbindung zum Server ist fehlgeschlagen. Bitte die Serveradresse sowie Datum und Uhrzeit "
         "dieses Rechners prüfen. (SSL certificate problem: certificate has expired)"},
        {TransportFailure::BadAddress, "URL using bad/illegal format or missing URL",
         "Die Serveradresse ist ungültig. Bitte die Adresse prüfen (Form: http://name:port). "
         "(URL using bad/illegal format or missing URL)"},
        // No technical text: no empty parentheses.
        {TransportFailure::Other, "  ",
         "Die Verbindung zum Server ist fehlgeschlagen. Bitte Netzwerkverbindung und Serveradresse prüfen."},
        // Only the first line of a long text.
        {TransportFailure::Refused, "Connection reset by peer\nsecond line",
         "Der Server ist nicht erreichbar. Bitte prüfen, ob er läuft und ob Adresse und Port stimmen. "
         "(Connection reset by peer)"},
    };
    for (const Case& c : cases) EXPECT_EQ(transport_failure_text(c.kind, c.technical), c.expected) << c.technical;
}

TEST(TransportError, HttpErrorsNameTheStatusAndTheBodysMessageNeverItsJson) {
    struct Case {
        long status;
        std::string body;
        std::string expected;
    };
    const Case cases[] = {
        {404, R"({"detail": "Repository not found"})",
         "Der Server kennt die angefragte Adresse nicht. Bitte Serveradresse und Namen prüfen. "
         "(HTTP 404: Repository not found)"},
        {500, R"({"detail": "Modell nicht geladen"})",
         "Auf dem Server ist ein Fehler aufgetreten. Bitte es später erneut versuchen oder den Server neu starten. "
         "(HTTP 500: Modell nicht geladen)"},
        // OpenAI-style nesting and a list of problems.
        {500, R"({"error": {"message": "model 'x' not found", "type": "api_error"}})",
         "Auf dem Server ist ein Fehler aufgetreten. Bitte es später erneut versuchen oder den Server neu starten. "
         "(HTTP 500: model 'x' not found)"},
        {422, R"({"detail": [{"loc": ["body"], "msg": "field required"}]})",
         "Der Server hat die Anfrage abgelehnt. Bitte Serveradresse und Einstellungen prüfen. "
         "(HTTP 422: field required)"},
        // JSON without a message, broken JSON and HTML pages show no body at all.
        {500, R"({"code": 17, "trace": ["a", "b"]})",
         "Auf dem Server ist ein Fehler aufgetreten. Bitte es später erneut versuchen oder den Server neu starten. "
         "(HTTP 500)"},
        {503, R"({"detail": "half)", "Der Server ist gerade nicht bereit. Bitte prüfen, ob er läuft, und es "
                                     "später erneut versuchen. (HTTP 503)"},
        {502, "<html><body><h1>502 Bad Gateway</h1></body></html>",
         "Der Server ist gerade nicht bereit. Bitte prüfen, ob er läuft, und es später erneut versuchen. (HTTP 502)"},
        {401, "", "Der Server verweigert den Zugriff. Bitte die Zugangsdaten prüfen. (HTTP 401)"},
        {429, "Too many requests, slow down\n", "Der Server ist gerade überlastet. Bitte es später erneut versuchen. "
                                               "(HTTP 429: Too many requests, slow down)"},
    };
    for (const Case& c : cases) EXPECT_EQ(http_failure_text(c.status, c.body), c.expected) << c.body;
}

TEST(TransportError, FixedOpeningWordsAreFollowedByTheSentenceAndTheDetail) {
    struct Case {
        const char* fixed;
        long status;
        std::string body;
        std::string expected;
    };
    const Case cases[] = {
        // A backend's English validation message is the detail, never the sentence.
        {"Server meldete HTTP 422", 422, R"({"detail": [{"loc": ["body"], "msg": "field required"}]})",
         "Server meldete HTTP 422: Der Server hat die Anfrage abgelehnt. Bitte Serveradresse und Einstellungen "
         "prüfen. (field required)"},
        {"Whisper-Download: HTTP 404", 404, "", "Whisper-Download: HTTP 404: Der Server kennt die angefragte Adresse "
                                           "nicht. Bitte Serveradresse und Namen prüfen."},
        {"HTTP 500", 500, "<html>Internal Server Error</html>",
         "HTTP 500: Auf dem Server ist ein Fehler aufgetreten. Bitte es später erneut versuchen oder den Server neu "
         "starten."},
    };
    for (const Case& c : cases) EXPECT_EQ(http_error_text(c.fixed, c.status, c.body), c.expected) << c.fixed;
    // A sentence of the caller's own keeps the same form; a long detail is cut to its first line.
    EXPECT_EQ(http_error_text("HTTP 503", "Das Modell fehlt.", "Hub nicht erreichbar\nzweite Zeile"),
              "HTTP 503: Das Modell fehlt. (Hub nicht erreichbar)");
}

TEST(TransportError, BodyMessagesAreShortAndSingleLine) {
    const std::string long_detail(500, 'x');
    const std::string message = http_body_message(R"({"detail": ")" + long_detail + R"("})");
    EXPECT_EQ(message, std::string(200, 'x') + "…");
    EXPECT_EQ(http_body_message(R"({"detail": "erste Zeile\nzweite"})"), "erste Zeile");
    // A document nested past the limit is refused, not parsed.
    EXPECT_EQ(http_body_message(std::string(100, '[') + std::string(100, ']')), "");
}

TEST(TransportError, APrefixIsSaidOnce) {
    struct Case {
        const char* prefix;
        const char* message;
        const char* expected;
    };
    const Case cases[] = {
        {"Whisper-Download: ", "Whisper-Download fehlgeschlagen: Server nicht erreichbar",
         "Whisper-Download fehlgeschlagen: Server nicht erreichbar"},
        {"Whisper-Download: ", "Whisper-Download: HTTP 404", "Whisper-Download: HTTP 404"},
        {"Whisper-Download: ", "Datei fehlt", "Whisper-Download: Datei fehlt"},
        {"Fehler: ", "Fehlerhafte Datei", "Fehler: Fehlerhafte Datei"},
    };
    for (const Case& c : cases) EXPECT_EQ(with_prefix_once(c.prefix, c.message), c.expected) << c.message;
}

}  // namespace
