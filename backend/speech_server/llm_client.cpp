/*
 * Runs one HTTP exchange with libcurl, either whole or as a stream of blocks. Both ways build a
 * CurlTransfer, whose run_until() drives the multi handle while the callbacks fill `pending` and
 * refresh `last_activity`. upstream_exchange() waits for the end of the body and takes `pending`
 * in one piece; next_block() stops as soon as `pending` holds bytes and leaves the rest for its
 * next call. Time-outs are thrown from inside run_until(), but a transfer that libcurl ends with
 * an error only sets `finished` and `result`, so callers must ask throw_if_failed() afterwards.
 */
#include "speech_server/llm_client.h"

#include "net/body_limit.h"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>

namespace orvane::speech_server {
namespace {

using Clock = std::chrono::steady_clock;

// If the initialisation throws, call_once leaves the flag unset, so the next transfer tries again.
// It must come before curl_easy_init().
void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw UpstreamError("libcurl could not be initialised");
    });
}

// Tenths are cut off, not rounded: 30000 ms gives "30 s", 1500 ms gives "1.5 s" and 1250 ms gives
// "1.2 s".
std::string seconds_text(std::chrono::milliseconds d) {
    const auto ms = d.count();
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms / 1000) + "." + std::to_string(ms % 1000 / 100) + " s";
}

}  // namespace

namespace detail {

// One libcurl transfer, driven by its own multi handle so that the caller
// decides when to wait: until the body has ended, or until some of it is there.
// The call outlives the transfer, which sends its body from where it lies:
// a forwarded chat body may be a few hundred MB.
class CurlTransfer {
public:
    CurlTransfer(const UpstreamCall& call, const UpstreamLimits& limits, bool hold_whole)
        : limits(limits), hold_whole(hold_whole), budget({limits.max_body_bytes, limits.total}) {
        // The destructor does not run for an object whose constructor throws, so handles that
        // configure() had already made are freed here.
        try {
            configure(call);
        } catch (...) {
            release();
            throw;
        }
    }

    ~CurlTransfer() { release(); }

    // The handles have one owner, and libcurl holds `this` as callback data, so the object can be
    // neither copied nor moved.
    CurlTransfer(const CurlTransfer&) = delete;
    CurlTransfer& operator=(const CurlTransfer&) = delete;

    void configure(const UpstreamCall& call) {
        init_curl_once();
        easy = curl_easy_init();
        multi = curl_multi_init();
        if (!easy || !multi) throw UpstreamError("libcurl could not create a transfer");
        // libcurl writes this buffer only when it has an error to describe; failure_text() takes
        // an empty first byte to mean there is no text.
        error_text[0] = '\0';

        // The URL carries just the origin. The path goes separately as the request target, so
        // libcurl sends it verbatim instead of normalising it as part of a URL.
        url = llm_origin(call.parts) + "/";
        target = call.target;
        setopt(CURLOPT_URL, url.c_str());
        setopt(CURLOPT_REQUEST_TARGET, target.c_str());
        setopt(CURLOPT_PROTOCOLS_STR, "http,https");
        // Environment proxies would send the practice's prompts elsewhere.
        setopt(CURLOPT_PROXY, "");
        setopt(CURLOPT_NOSIGNAL, 1L);
        setopt(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
        setopt(CURLOPT_FORBID_REUSE, 1L);
        // A redirect is handed back as the reply, with its 3xx status, rather than taking the
        // request to a host the settings do not name.
        setopt(CURLOPT_FOLLOWLOCATION, 0L);
        setopt(CURLOPT_SSL_VERIFYPEER, 1L);
        setopt(CURLOPT_SSL_VERIFYHOST, 2L);
        if (!limits.ca_file.empty()) setopt(CURLOPT_CAINFO, limits.ca_file.c_str());
        // Covers the connecting phase only; waits for data after that are timed in run_until().
        setopt(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.timeout.count()));
        net::apply_to_curl(easy, budget);
        // A stream reads at most one block at a time and hands each piece on
        // as soon as it is there; a whole body is taken in larger reads.
        setopt(CURLOPT_BUFFERSIZE, hold_whole ? 65536L : 4096L);
        setopt(CURLOPT_ERRORBUFFER, error_text);
        setopt(CURLOPT_WRITEFUNCTION, &CurlTransfer::on_body);
        setopt(CURLOPT_WRITEDATA, this);
        setopt(CURLOPT_HEADERFUNCTION, &CurlTransfer::on_header);
        setopt(CURLOPT_HEADERDATA, this);
        // libcurl calls the progress function only while NOPROGRESS is off.
        setopt(CURLOPT_NOPROGRESS, 0L);
        setopt(CURLOPT_XFERINFOFUNCTION, &CurlTransfer::on_progress);
        setopt(CURLOPT_XFERINFODATA, this);

        if (call.method == "GET") {
            setopt(CURLOPT_HTTPGET, 1L);
        } else if (call.method == "POST") {
            setopt(CURLOPT_POST, 1L);
        } else {
            setopt(CURLOPT_CUSTOMREQUEST, call.method.c_str());
        }
        if (call.body) {
            // libcurl keeps this pointer and does not copy the bytes, so call.body must stay
            // unchanged until the transfer is gone. The explicit size lets the body contain zero
            // bytes.
            setopt(CURLOPT_POSTFIELDS, call.body->data());
            setopt(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.body->size()));
        } else if (call.method == "POST") {
            // A POST without a body states a length of zero instead of leaving the length open.
            setopt(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
        }

        // Only the caller's headers, besides Host, the length and a request
        // for the identity encoding: libcurl's own Accept and Expect go.
        bool has_accept = false;
        for (const auto& [name, value] : call.headers) {
            if (curl_strequal(name.c_str(), "Accept")) has_accept = true;
            // libcurl drops a header whose value is empty, so a pair with an empty value is not
            // sent.
            append_header(name + ": " + value);
        }
        // A name and colon with nothing after it tells libcurl to leave out the header it would
        // add itself.
        if (!has_accept) append_header("Accept:");
        append_header("Expect:");
        append_header("Accept-Encoding: identity");
        setopt(CURLOPT_HTTPHEADER, headers);
    }

    // The easy handle has to leave the multi handle before either is cleaned up, and the header
    // list is freed last because the easy handle still points to it. Clearing the pointers makes a
    // second call do nothing.
    void release() {
        if (added) curl_multi_remove_handle(multi, easy);
        if (easy) curl_easy_cleanup(easy);
        if (multi) curl_multi_cleanup(multi);
        if (headers) curl_slist_free_all(headers);
        added = false;
        easy = nullptr;
        multi = nullptr;
        headers = nullptr;
    }

    // curl_easy_setopt is variadic and reads its argument by the option's kind, so T must match
    // exactly: long for numbers and switches (hence 1L), curl_off_t for the _LARGE options,
    // otherwise a pointer.
    template <class T>
    void setopt(CURLoption option, T value) {
        if (const CURLcode rc = curl_easy_setopt(easy, option, value); rc != CURLE_OK) {
            throw UpstreamError(std::string("libcurl refused an option: ") + curl_easy_strerror(rc));
        }
    }

    void append_header(const std::string& line) {
        // A failed append returns null and leaves the old list intact, so `headers` changes only
        // on success and release() can still free the list.
        curl_slist* next = curl_slist_append(headers, line.c_str());
        if (!next) throw UpstreamError("libcurl could not hold a request header");
        headers = next;
    }

    static size_t on_body(char* data, size_t size, size_t count, void* self_ptr) {
        auto* self = static_cast<CurlTransfer*>(self_ptr);
        const std::size_t n = size * count;
        self->last_activity = Clock::now();
        if (!self->budget.admit(n)) return 0;  // ends the transfer with a write error
        self->pending.append(data, n);
        return n;
    }

    // Header content is ignored; its arrival merely counts as a sign of life.
    static size_t on_header(char*, size_t size, size_t count, void* self_ptr) {
        static_cast<CurlTransfer*>(self_ptr)->last_activity = Clock::now();
        return size * count;
    }

    // Counts upload progress as activity too, so a large request body that is still being sent
    // does not run into the idle time-out. Unchanged counters must not refresh the clock, since
    // libcurl also calls this while nothing moves.
    static int on_progress(void* self_ptr, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
        auto* self = static_cast<CurlTransfer*>(self_ptr);
        if (dlnow != self->seen_down || ulnow != self->seen_up) {
            self->seen_down = dlnow;
            self->seen_up = ulnow;
            self->last_activity = Clock::now();
        }
        return 0;
    }

    // Runs the transfer until `enough()` holds or it has ended. Throws on a
    // time-out; a failed end is left for throw_if_failed().
    template <class Pred>
    void run_until(Pred enough) {
        // The first call starts the transfer and the idle clock; later calls resume the same
        // transfer.
        if (!added) {
            if (curl_multi_add_handle(multi, easy) != CURLM_OK) throw UpstreamError("libcurl could not start a transfer");
            added = true;
            last_activity = Clock::now();
        }
        while (!finished && !enough()) {
            int running = 0;
            // Performing comes before the idle check, so bytes that arrived between two calls
            // refresh the clock before it is judged.
            if (const CURLMcode mc = curl_multi_perform(multi, &running); mc != CURLM_OK) {
                throw UpstreamError(std::string("libcurl transfer failed: ") + curl_multi_strerror(mc));
            }
            int queued = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
                if (msg->msg == CURLMSG_DONE) {
                    finished = true;
                    result = msg->data.result;
                }
            }
            // Checked again before waiting, because the perform step may just have delivered the
            // bytes; polling first could hold them back for up to a second.
            if (finished || enough()) break;
            if (budget.expired()) throw UpstreamError(failure_text());
            const auto idle = Clock::now() - last_activity;
            if (idle >= limits.timeout) {
                throw UpstreamError("timed out: the language-model server sent nothing for " + seconds_text(limits.timeout));
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limits.timeout - idle);
            // With a 30000 ms time-out and 29400 ms idle, the wait is 600 ms. The upper bound of
            // 1000 brings the loop back to the total limit about once a second; the lower bound of
            // 1 avoids spinning when less than a millisecond is left.
            const int wait_ms = static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 1, 1000));
            if (const CURLMcode mc = curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr); mc != CURLM_OK) {
                throw UpstreamError(std::string("libcurl transfer failed: ") + curl_multi_strerror(mc));
            }
        }
    }

    // Passes silently while the transfer is still running, so it means something only after
    // run_until() has returned.
    void throw_if_failed() const {
        if (finished && result != CURLE_OK) throw UpstreamError(failure_text());
    }

    std::string failure_text() const {
        // The budget is asked first: when on_body() refuses a block, libcurl itself reports just a
        // write error, which does not tell the cause.
        if (budget.exceeded() == net::BodyBudget::Exceeded::size) {
            return "The language-model server's answer exceeds the limit of " + net::size_text(limits.max_body_bytes) +
                   (limits.size_setting ? std::string(" (") + limits.size_setting + ")" : std::string());
        }
        if (budget.exceeded() == net::BodyBudget::Exceeded::time ||
            (result == CURLE_OPERATION_TIMEDOUT && budget.remaining().count() == 0)) {
            return "timed out: the language-model server's answer took longer than " + seconds_text(limits.total);
        }
        // libcurl timed out although total time was left, so it was the shorter limit that ran
        // out.
        if (result == CURLE_OPERATION_TIMEDOUT) {
            return "timed out: the language-model server sent nothing for " + seconds_text(limits.timeout);
        }
        return error_text[0] ? std::string(error_text) : std::string(curl_easy_strerror(result));
    }

    // Stays 0 when no response line has been received.
    unsigned status() const {
        long code = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
        return static_cast<unsigned>(code);
    }

    UpstreamLimits limits;
    bool hold_whole;
    net::BodyBudget budget;
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
    curl_slist* headers = nullptr;
    std::string url, target;
    char error_text[CURL_ERROR_SIZE];
    bool added = false;
    bool finished = false;
    CURLcode result = CURLE_OK;
    // Body bytes received but not yet handed to the caller.
    std::string pending;
    curl_off_t seen_down = 0, seen_up = 0;
    Clock::time_point last_activity = Clock::now();
};

}  // namespace detail

UpstreamReply upstream_exchange(const UpstreamCall& call, const UpstreamLimits& limits) {
    detail::CurlTransfer transfer(call, limits, /*hold_whole=*/true);
    // The predicate never holds, so this returns only once the transfer has ended.
    transfer.run_until([] { return false; });
    transfer.throw_if_failed();
    return UpstreamReply{transfer.status(), std::move(transfer.pending)};
}

// A block size of 0 is raised to 1; with 0, next_block() would return empty blocks without ever
// draining `pending`.
UpstreamStream::UpstreamStream(UpstreamCall call, UpstreamLimits limits, std::size_t max_block)
    : call_(std::move(call)), limits_(std::move(limits)), max_block_(std::max<std::size_t>(1, max_block)) {}

// Defined here because unique_ptr needs the complete CurlTransfer type to delete it.
UpstreamStream::~UpstreamStream() = default;

std::optional<std::string> UpstreamStream::next_block() {
    // The transfer sends the body straight from call_, which is declared before transfer_ and
    // therefore destroyed after it.
    if (!transfer_) transfer_ = std::make_unique<detail::CurlTransfer>(call_, limits_, /*hold_whole=*/false);
    detail::CurlTransfer& t = *transfer_;
    t.run_until([&t] { return !t.pending.empty(); });
    // Bytes that came before a failure are handed out before the failure.
    if (t.pending.empty()) {
        t.throw_if_failed();
        return std::nullopt;
    }
    // With 6000 bytes pending and a block size of 4096, this call returns 4096 bytes and the next
    // one the other 1904 without touching the network.
    const std::size_t n = std::min(t.pending.size(), max_block_);
    std::string block = t.pending.substr(0, n);
    t.pending.erase(0, n);
    return block;
}

}  // namespace orvane::speech_server
