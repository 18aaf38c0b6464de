#pragma once
// The name of a C++ type as texts show it (an exception without a message,
// an error line of the running transcription). Those texts have named the
// backend's types by the words its modules were once called (`floment::`,
// `sprell::`, ...) and logs and stored error texts keep them, so the
// namespaces of today are written with those words.
#include <string>
#include <string_view>
#include <typeinfo>

namespace orvane::common {

// The demangled name of `type`, its namespaces written as texts know them;
// the raw name when it cannot be demangled.
std::string type_name_in_texts(const std::type_info& type);

// `demangled` with the namespaces of today written as texts know them.
std::string names_in_texts(std::string_view demangled);

}  // namespace orvane::common
