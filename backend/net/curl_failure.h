#pragma once
// libcurl's failures in the words staff read (see transport_error.h): the
// German sentence for the kind of failure, curl's own text in parentheses.
#include <string>
#include <string_view>

#include "orvane/common/transport_error.h"

namespace orvane::net {

// The kind of a CURLcode (passed as its number, so callers need not see curl).
common::TransportFailure curl_failure_kind(int curl_code);

// "<sentence> (<technical>)", the technical text being the error buffer's
// when it holds one, else curl_easy_strerror's.
std::string curl_failure_text(int curl_code, std::string_view error_buffer);

}  // namespace orvane::net
