/*
 * Reads a WebDAV multistatus answer in one streaming pass of expat and keeps the wanted properties
 * of each response. The callbacks place themselves by `depth_` and a set of flags: on_start opens
 * a level and may point `target_` at the string to fill, on_text appends to it, and on_end closes
 * both. A malformed document, a wrong root, nesting past the limit or an entity declaration yields
 * nullopt, not a partial result.
 */
#include "calendar/multistatus_reader.h"

#include <expat.h>

#include <algorithm>
#include <memory>

namespace orvane::calendar {
namespace {

// The levels of the elements the reader looks at, counted from the document
// element (1).
enum Level : std::size_t { kMultistatus = 1, kResponse, kInResponse, kInPropstat, kInProp, kInProperty };

// The parser runs without namespace handling, so names arrive as written: "d:href" and "href" both
// give "href". The namespace itself is not compared.
std::string_view local_name(const char* name) {
    std::string_view n(name);
    if (const auto colon = n.find(':'); colon != std::string_view::npos) n.remove_prefix(colon + 1);
    return n;
}

bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string trimmed(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// Good for one read: counters and flags are not reset, and the result is moved out. Expat holds
// `this` as user data, so the object must stay in place while parsing.
class Reader {
public:
    Reader(const std::vector<std::string>& wanted, const MultistatusLimits& limits) : wanted_(wanted), limits_(limits) {}

    std::optional<std::vector<DavResponse>> read(std::string_view xml) {
        std::unique_ptr<XML_ParserStruct, decltype(&XML_ParserFree)> parser(XML_ParserCreate(nullptr), &XML_ParserFree);
        if (!parser) return std::nullopt;
        parser_ = parser.get();
        XML_SetUserData(parser_, this);
        XML_SetElementHandler(parser_, &Reader::on_start, &Reader::on_end);
        XML_SetCharacterDataHandler(parser_, &Reader::on_text);
        XML_SetCdataSectionHandler(parser_, &Reader::on_cdata_start, &Reader::on_cdata_end);
        XML_SetCommentHandler(parser_, &Reader::on_comment);
        XML_SetProcessingInstructionHandler(parser_, &Reader::on_instruction);
        // An entity declared in the document could expand a small answer
        // into gigabytes; WebDAV answers declare none.
        XML_SetEntityDeclHandler(parser_, &Reader::on_entity_declaration);
        // XML_Parse takes an int length, so the text goes in pieces of 1 MiB: 2.5 MiB make three
        // calls, the third marked as last. An empty text is still sent once, and expat reports it
        // as an error.
        constexpr std::size_t kStep = std::size_t{1} << 20;
        do {
            const std::size_t n = std::min(kStep, xml.size());
            const bool last = n == xml.size();
            if (XML_Parse(parser_, xml.data(), static_cast<int>(n), last ? XML_TRUE : XML_FALSE) != XML_STATUS_OK) {
                return std::nullopt;
            }
            xml.remove_prefix(n);
        } while (!xml.empty());
        if (failed_ || !root_seen_) return std::nullopt;
        return std::move(responses_);
    }

private:
    static Reader& self(void* data) { return *static_cast<Reader*>(data); }

    void fail() {
        failed_ = true;
        // Makes the running XML_Parse return an error, which read turns into nullopt. Expat may
        // still make a callback after this.
        XML_StopParser(parser_, XML_FALSE);
    }

    // Text goes to `target` while the element at `depth` is the innermost
    // open one.
    void capture(std::string* target, bool* truncated = nullptr) {
        // A new capture replaces the old one. The string may lie in a vector element, so that
        // vector must not grow while it is the target; siblings are appended only after on_end has
        // let go of it.
        target_ = target;
        target_depth_ = depth_;
        truncated_ = truncated;
        run_start_ = target->size();
        run_cdata_ = false;
    }

    // Ends the current run of text: one of only white space goes, unless it
    // was a CDATA section.
    void end_run() {
        // Indentation between tags goes, but spaces around real text stay: a run of one line feed
        // and two spaces is cut off, " a b " is kept whole.
        if (target_ && !run_cdata_ &&
            std::all_of(target_->begin() + static_cast<std::ptrdiff_t>(run_start_), target_->end(), is_xml_space)) {
            target_->resize(run_start_);
        }
        if (target_) run_start_ = target_->size();
        run_cdata_ = false;
    }

    static void XMLCALL on_start(void* data, const XML_Char* raw_name, const XML_Char**) {
        Reader& r = self(data);
        // Must come before capture, which resets where the run starts.
        r.end_run();
        // Raised before the limit is tested, so that an on_end following the stop lowers a level
        // that was counted.
        ++r.depth_;
        if (r.depth_ > r.limits_.max_depth) return r.fail();
        const std::string_view name = local_name(raw_name);
        switch (r.depth_) {
            case kMultistatus:
                if (name != "multistatus") return r.fail();
                r.root_seen_ = true;
                break;
            case kResponse:
                // For any other element the flag is false, and the deeper cases pass over its
                // content.
                r.in_response_ = name == "response";
                if (r.in_response_) {
                    r.responses_.emplace_back();
                    r.response_href_seen_ = false;
                }
                break;
            case kInResponse:
                if (!r.in_response_) break;
                if (name == "href" && !r.response_href_seen_) {
                    r.response_href_seen_ = true;
                    r.capture(&r.responses_.back().href);
                } else if (name == "propstat") {
                    r.in_propstat_ = true;
                    r.status_seen_ = r.prop_seen_ = false;
                    r.status_.clear();
                    r.responses_.back().propstats.emplace_back();
                }
                break;
            case kInPropstat:
                if (!r.in_propstat_) break;
                if (name == "status" && !r.status_seen_) {
                    r.status_seen_ = true;
                    r.capture(&r.status_);
                } else if (name == "prop" && !r.prop_seen_) {
                    r.prop_seen_ = r.in_prop_ = true;
                }
                break;
            case kInProp: {
                if (!r.in_prop_) break;
                DavPropstat& ps = r.responses_.back().propstats.back();
                const bool wanted = std::find(r.wanted_.begin(), r.wanted_.end(), name) != r.wanted_.end();
                // Within one propstat the first of two equal names wins; another propstat may hold
                // the name again.
                if (!wanted || ps.find(name)) break;
                ps.properties.push_back(DavProperty{std::string(name), {}, {}, std::nullopt, false});
                r.in_property_ = true;
                DavProperty& p = ps.properties.back();
                r.capture(&p.text, &p.truncated);
                break;
            }
            case kInProperty: {
                if (!r.in_property_) break;
                DavProperty& p = r.responses_.back().propstats.back().properties.back();
                p.children.emplace_back(name);
                if (name == "href" && !p.href) {
                    p.href.emplace();
                    // Takes over from `p.text` for the rest of the property, since on_end leaves
                    // no target when the href closes.
                    r.capture(&*p.href);
                }
                break;
            }
            default: break;
        }
    }

    static void XMLCALL on_end(void* data, const XML_Char*) {
        Reader& r = self(data);
        r.end_run();
        if (r.target_ && r.target_depth_ == r.depth_) {
            // Only the response's own href is trimmed; one inside a property stays as collected.
            if (r.depth_ == kInResponse && r.in_response_ && r.target_ == &r.responses_.back().href) {
                *r.target_ = trimmed(*r.target_);
            }
            // "HTTP/1.1 200 OK" contains " 200" and sets ok; "HTTP/1.1 404 Not Found" does not.
            if (r.target_ == &r.status_) r.responses_.back().propstats.back().ok = r.status_.find(" 200") != std::string::npos;
            r.target_ = nullptr;
        }
        // `depth_` still names the closing element here, so it is lowered only afterwards.
        switch (r.depth_) {
            case kResponse: r.in_response_ = false; break;
            case kInResponse: r.in_propstat_ = false; break;
            case kInPropstat: r.in_prop_ = false; break;
            case kInProp: r.in_property_ = false; break;
            default: break;
        }
        --r.depth_;
    }

    static void XMLCALL on_text(void* data, const XML_Char* text, int length) {
        Reader& r = self(data);
        // Text inside a child is deeper than the target and is dropped: "ab", a child holding
        // "cd", then "ef" give "abef".
        if (!r.target_ || r.depth_ != r.target_depth_) return;
        std::size_t n = static_cast<std::size_t>(length);
        // Expat may deliver one text in pieces, so the limit counts what is already stored. With
        // max_text 10 and 8 bytes stored, a piece of 5 adds 2 and sets the flag, if the target has
        // one. The min keeps the unsigned subtraction from wrapping.
        const std::size_t room = r.limits_.max_text - std::min(r.limits_.max_text, r.target_->size());
        if (n > room) {
            n = room;
            if (r.truncated_) *r.truncated_ = true;
        }
        r.target_->append(text, n);
    }

    static void XMLCALL on_cdata_start(void* data) {
        Reader& r = self(data);
        // Goes first because end_run clears the flag set next.
        r.end_run();
        r.run_cdata_ = true;
    }
    static void XMLCALL on_cdata_end(void* data) {
        Reader& r = self(data);
        // Keeps the section's text even if it is all white space; what follows is judged as its
        // own run.
        if (r.target_) r.run_start_ = r.target_->size();
        r.run_cdata_ = false;
    }
    static void XMLCALL on_comment(void* data, const XML_Char*) { self(data).end_run(); }
    static void XMLCALL on_instruction(void* data, const XML_Char*, const XML_Char*) { self(data).end_run(); }
    static void XMLCALL on_entity_declaration(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                                              const XML_Char*, const XML_Char*, const XML_Char*) {
        self(data).fail();
    }

    // Held by reference: the caller's list must outlive the reader.
    const std::vector<std::string>& wanted_;
    const MultistatusLimits limits_;
    XML_Parser parser_ = nullptr;
    std::vector<DavResponse> responses_;
    std::size_t depth_ = 0;
    bool failed_ = false;
    bool root_seen_ = false;
    bool in_response_ = false, response_href_seen_ = false;
    bool in_propstat_ = false, status_seen_ = false, prop_seen_ = false;
    bool in_prop_ = false, in_property_ = false;
    std::string status_;
    std::string* target_ = nullptr;
    std::size_t target_depth_ = 0;
    bool* truncated_ = nullptr;
    std::size_t run_start_ = 0;
    bool run_cdata_ = false;
};

}  // namespace

// The pointer leads into `properties` and may dangle once that vector changes; null means the name
// is absent.
const DavProperty* DavPropstat::find(std::string_view name) const {
    for (const DavProperty& p : properties)
        if (p.name == name) return &p;
    return nullptr;
}

std::optional<std::vector<DavResponse>> read_multistatus(std::string_view xml, const std::vector<std::string>& wanted,
                                                         const MultistatusLimits& limits) {
    return Reader(wanted, limits).read(xml);
}

}  // namespace orvane::calendar
