/*
 * Sorts libcurl result codes into the few failure kinds that have a sentence of their own, and
 * joins that sentence with a technical detail.
 */
#include "net/curl_failure.h"

#include <curl/curl.h>

namespace orvane::net {

common::TransportFailure curl_failure_kind(int curl_code) {
    using common::TransportFailure;
    switch (static_cast<CURLcode>(curl_code)) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return TransportFailure::HostNotFound;
        // Also takes in connections that were made and then broke or brought no reply, not just
        // refused ones.
        case CURLE_COULDNT_CONNECT:
        case CURLE_GOT_NOTHING:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
            return TransportFailure::Refused;
        case CURLE_OPERATION_TIMEDOUT:
            return TransportFailure::Timeout;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_USE_SSL_FAILED:
            return TransportFailure::Tls;
        case CURLE_URL_MALFORMAT:
        case CURLE_UNSUPPORTED_PROTOCOL:
            return TransportFailure::BadAddress;
        case CURLE_ABORTED_BY_CALLBACK:
            return TransportFailure::Cancelled;
        // Codes without a group land here, CURLE_WRITE_ERROR among them, so a caller that knows
        // why its write callback stopped must report that itself first.
        default:
            return TransportFailure::Other;
    }
}

std::string curl_failure_text(int curl_code, std::string_view error_buffer) {
    // Only a view: it borrows the caller's buffer or curl's own constant string, and is used
    // before either can go away.
    const std::string_view technical =
        error_buffer.empty() ? std::string_view(curl_easy_strerror(static_cast<CURLcode>(curl_code))) : error_buffer;
    return common::transport_failure_text(curl_failure_kind(curl_code), technical);
}

}  // namespace orvane::net
