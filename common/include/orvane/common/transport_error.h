#pragma once
// What staff read when a request to another server fails: a German sentence
// that says what to check, followed by the transport's own text in
// parentheses for whoever looks further. Both processes turn their client's
// error (libcurl's code, Qt's network error) into a TransportFailure and an
// HTTP error reply into its status and body, and pass them here, so a host
// that cannot be found reads the same in every screen.
#include <string>
#include <string_view>

namespace orvane::common {

enum class TransportFailure {
    HostNotFound,  // the name did not resolve (also a proxy's)
    Refused,       // nothing listens there, or the connection was reset
    Timeout,       // no answer in time
    Tls,           // the secure connection could not be set up or checked
    BadAddress,    // the address itself is not one the client can use
    Cancelled,     // stopped on purpose
    Other,
};

// The sentence for `kind`, without the technical text.
std::string transport_failure_sentence(TransportFailure kind);

// "<sentence> (<technical>)"; the parentheses are left out when `technical`
// is empty.
std::string transport_failure_text(TransportFailure kind, std::string_view technical);

// The sentence for an HTTP error status (4xx, 5xx), without the technical text.
std::string http_status_sentence(long status);

// The message an error reply's body carries: the string of its "detail",
// "error" or "message" key (also one level down, as in {"error":
// {"message": …}}), or, for a short plain-text body, its first line. Never
// JSON and never markup; "" when the body has nothing readable.
std::string http_body_message(std::string_view body);

// "<sentence> (HTTP <status>: <message>)", or "(HTTP <status>)" when the body
// carries no readable message.
std::string http_failure_text(long status, std::string_view body);

// The one form of an HTTP error whose opening words are fixed (a screen's
// "Server meldete HTTP 422", "Whisper-Download: HTTP 404"): "<fixed>: <sentence>
// (<detail>)", the parentheses left out when there is no detail. The first
// form takes the sentence for the status and the detail from the body.
std::string http_error_text(std::string_view fixed, long status, std::string_view body);
std::string http_error_text(std::string_view fixed, std::string_view sentence, std::string_view detail);

// `message` with `prefix` in front, said once: a message that already starts
// with the prefix (or with the prefix's words before its closing ": ") is
// not prefixed again, so "Whisper-Download: Whisper-Download fehlgeschlagen"
// cannot arise.
std::string with_prefix_once(std::string_view prefix, std::string_view message);

}  // namespace orvane::common
