#pragma once
// The parts of a WebDAV multistatus answer (RFC 4918) that the CalDAV client
// reads, taken in one streaming pass over the text: no tree of the document
// is built, so an answer of millions of tiny elements costs no more than the
// texts kept from it. Only the properties asked for are kept.
//
// Names are compared without their namespace prefix, as servers spell the
// prefixes as they like. A text is the concatenation of an element's own
// character data and CDATA sections (not that of nested elements); runs of
// only white space between markup are dropped, CDATA is kept as it stands.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::calendar {

// One wanted property of a propstat's first <prop>.
struct DavProperty {
    std::string name;                     // local name, e.g. "calendar-data"
    std::string text;                     // its own text
    std::vector<std::string> children;    // local names of its child elements, in order
    std::optional<std::string> href;      // text of its first <href> child
    // The text passed the reader's text limit: it was cut there.
    bool truncated = false;
};

struct DavPropstat {
    // No <status>, or one whose text holds " 200".
    bool ok = true;
    std::vector<DavProperty> properties;  // first occurrence of each wanted name
    const DavProperty* find(std::string_view name) const;
};

struct DavResponse {
    std::string href;                     // text of the first <href>, white space trimmed
    std::vector<DavPropstat> propstats;
};

struct MultistatusLimits {
    // Deeper nesting is no WebDAV answer; it would only grow the parser's stack.
    std::size_t max_depth = 256;
    // Longest text kept of one property; the rest is skipped (truncated set).
    std::size_t max_text = std::size_t{4} << 20;
};

// Reads the <response> children of the document's <multistatus> element.
// nullopt for text that is not well-formed XML, a document element of another
// name, nesting past max_depth or a document type that declares entities.
std::optional<std::vector<DavResponse>> read_multistatus(std::string_view xml, const std::vector<std::string>& wanted,
                                                         const MultistatusLimits& limits = {});

}  // namespace orvane::calendar
