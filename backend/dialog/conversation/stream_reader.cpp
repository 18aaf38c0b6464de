/*
 * Runs one streamed request on the reader's thread and feeds the turn through the round state's
 * event queue. run_stream_reader opens the connection and lends it to the turn through s.res,
 * stream pulls the lines, and handle_line sorts each into log output, tool calls and text. Text is
 * collected in full, but it is queued for speaking only until a tool start has been reported.
 * Locks guard the queue, the collected results, the borrowed connection and the finished flag,
 * because the turn uses them from another thread.
 */
#include "dialog/conversation/stream_reader.h"

#include "dialog/conversation/py_repr.h"
#include "orvane/common/json_limits.h"
#include "orvane/common/unicode_text.h"

#include <cstdio>
#include <memory>

namespace orvane::dialog::conversation {
namespace {

using orvane::common::py_strip;

// Formats a duration given in nanoseconds: 1234000000 becomes "1.23", and a missing, null or zero
// value becomes "0.00". A truthy value that is not a number throws, which ends the stream with an
// error event when called from handle_line.
std::string seconds_text(const Json& chunk, const char* key) {
    double ns = 0.0;
    auto it = chunk.find(key);
    if (it != chunk.end() && py_truthy(*it)) {
        if (!it->is_number()) throw std::runtime_error(std::string(key) + " ist keine Zahl: " + py_repr(*it));
        ns = it->get<double>();
    }
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f", ns / 1e9);
    return buf;
}

std::string count_text(const Json& chunk, const char* key) {
    auto it = chunk.find(key);
    return it == chunk.end() ? "0" : py_str(*it);
}

void put_sentence(RoundState& s, const std::string& sentence) {
    log_line(s.log_fn, "KI-Antwort (Text bereit, vor TTS): " + sentence, true);
    s.events.put({ReaderEvent::Kind::sentence, sentence});
}

// One non-empty line of the body.
void handle_line(RoundState& s, const std::string& raw, std::string& current_sentence) {
    // The parser rejects invalid UTF-8, so bad bytes are replaced first; otherwise one damaged
    // character would cost the whole line.
    const Json chunk = orvane::common::parse_json_or_discarded<Json>(orvane::common::utf8_replace_invalid(raw));
    if (chunk.is_discarded()) return;  // not JSON: skipped without a trace
    if (!chunk.is_object()) throw std::runtime_error("Zeile des KI-Streams ist kein JSON-Objekt");
    // Stands in for a missing "message", so the lookups below need no null check. It is static
    // because msg points to it.
    static const Json kEmpty = Json::object();
    const Json* msg = &kEmpty;
    if (auto m = chunk.find("message"); m != chunk.end()) {
        if (!m->is_object()) throw std::runtime_error("\"message\" des KI-Streams ist kein Objekt");
        msg = &*m;
    }
    if (auto d = chunk.find("done"); d != chunk.end() && py_truthy(*d) && s.log_fn) {
        s.log_fn(metrics_line(chunk), true);
    }
    if (auto tc = msg->find("tool_calls"); tc != msg->end() && py_truthy(*tc)) {
        if (!tc->is_array()) throw std::runtime_error("\"tool_calls\" des KI-Streams ist keine Liste");
        // The callback runs at most once per round, since the flag set after it blocks further
        // calls. Without a callback the flag stays false, and text goes on being queued even when
        // tool calls arrive.
        if (!s.tool_start_triggered() && s.on_tool_start) {
            const Json& first = tc->front();
            if (!first.is_object()) throw std::runtime_error("Tool-Aufruf des KI-Streams ist kein Objekt");
            std::string tool_name;
            if (auto fn = first.find("function"); fn != first.end()) {
                if (!fn->is_object()) throw std::runtime_error("\"function\" des Tool-Aufrufs ist kein Objekt");
                if (auto n = fn->find("name"); n != fn->end()) tool_name = py_str(*n);
            }
            s.on_tool_start(tool_name);
            s.set_tool_start_triggered();
        }
        s.set_tool_calls(*tc);
    }
    auto c = msg->find("content");
    if (c == msg->end() || c->is_null()) return;
    if (!c->is_string()) throw std::runtime_error("\"content\" des KI-Streams ist kein Text");
    const std::string& content = c->get_ref<const std::string&>();
    if (content.empty()) return;
    // Collected before the tool-start check, so the round's full text also holds what is never
    // queued.
    s.append_content(content);
    current_sentence += content;
    if (s.tool_start_triggered()) return;
    if (s.incremental) {
        s.events.put({ReaderEvent::Kind::delta, content});
        // The delta has already been handed over; text left here would be queued a second time as
        // the tail when the stream ends.
        current_sentence.clear();
        return;
    }
    // The buffer may hold several sentences or none. An unfinished one stays in it for the next
    // piece.
    if (auto sentence = take_sentences(current_sentence); sentence && !sentence->empty()) put_sentence(s, *sentence);
}

void stream(RoundState& s, LlmConnection& res) {
    std::string current_sentence;
    try {
        while (auto line = res.next_line()) {
            // Checked after the read, so a line that arrives once the round is stopped is dropped
            // unprocessed.
            if (s.stopped()) break;
            if (line->empty()) continue;
            handle_line(s, *line, current_sentence);
        }
        if (!s.stopped() && !s.tool_start_triggered()) {
            // The last sentence usually has no white space after its full stop, so take_sentences
            // leaves it in the buffer and it is queued here.
            const std::string tail = py_strip(current_sentence);
            if (!tail.empty()) put_sentence(s, tail);
        }
        const RoundState::Collected got = s.collected();
        const std::string full = py_strip(got.content);
        if (s.log_fn && !full.empty() && got.tool_calls.empty()) {
            s.log_fn("KI-Volltext (komplett von Ollama): " + full, true);
        }
    } catch (const std::exception& e) {
        // A stop closes the connection under a blocked read, and the failure that follows is no
        // news to the turn. Otherwise the error event is queued first and run_stream_reader adds
        // done after it.
        if (!s.stopped()) s.events.put({ReaderEvent::Kind::error, e.what()});
    }
}

}  // namespace

void EventQueue::put(ReaderEvent event) {
    {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
    }
    ready_.notify_one();
}

std::optional<ReaderEvent> EventQueue::take(std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    // The predicate is tested before waiting, so an event already queued is returned at once, and
    // a spurious wake-up does not end the wait. Nullopt means only that the time ran out.
    if (!ready_.wait_for(lock, wait, [&] { return !events_.empty(); })) return std::nullopt;
    ReaderEvent e = std::move(events_.front());
    events_.pop_front();
    return e;
}

RoundState::Collected RoundState::collected() const {
    // Returns a copy made under the lock, so the caller's snapshot stays whole while the reader
    // goes on appending.
    std::lock_guard lock(collected_mutex_);
    return collected_;
}

void RoundState::append_content(const std::string& piece) {
    std::lock_guard lock(collected_mutex_);
    collected_.content += piece;
}

void RoundState::set_tool_calls(const Json& calls) {
    std::lock_guard lock(collected_mutex_);
    collected_.tool_calls = calls;
}

void RoundState::set_tool_start_triggered() {
    std::lock_guard lock(collected_mutex_);
    collected_.tool_start_triggered = true;
}

bool RoundState::tool_start_triggered() const {
    std::lock_guard lock(collected_mutex_);
    return collected_.tool_start_triggered;
}

void RoundState::mark_finished() {
    {
        std::lock_guard lock(finished_mutex_);
        finished_ = true;
    }
    finished_cv_.notify_all();
}

bool RoundState::wait_finished(std::chrono::milliseconds limit) {
    std::unique_lock lock(finished_mutex_);
    return finished_cv_.wait_for(lock, limit, [&] { return finished_; });
}

std::optional<std::string> take_sentences(std::string& buffer) {
    std::size_t end_pos = std::string::npos;
    // Searches from the back for the last sentence end. In "Ja. Gut. Bis" the stop at index 7 has
    // one space after it, so end_pos is 9: "Ja. Gut." is returned and "Bis" stays. The stop in
    // "3.50" is no end, since a digit follows it.
    for (std::size_t i = buffer.size(); i-- > 0;) {
        const char ch = buffer[i];
        if (ch != '.' && ch != '!' && ch != '?') continue;
        const std::size_t run = orvane::common::py_space_prefix(std::string_view(buffer).substr(i + 1));
        if (run > 0) {
            end_pos = i + 1 + run;
            break;
        }
    }
    if (end_pos == std::string::npos) return std::nullopt;
    std::string sentence = py_strip(std::string_view(buffer).substr(0, end_pos));
    buffer.erase(0, end_pos);
    return sentence;
}

std::string metrics_line(const Json& chunk) {
    return "Ollama: Prompt " + count_text(chunk, "prompt_eval_count") + " Tokens in " +
           seconds_text(chunk, "prompt_eval_duration") + " s, Antwort " + count_text(chunk, "eval_count") +
           " Tokens in " + seconds_text(chunk, "eval_duration") + " s.";
}

void run_stream_reader(RoundState& s) {
    try {
        std::unique_ptr<LlmConnection> res;
        try {
            res = std::make_unique<LlmConnection>(s.url, s.body, s.limits);
            res->open();
            // Taken only after open(), so a slow connect does not hold the lock. Checking for a
            // stop and publishing the pointer under one lock leaves no gap: an earlier stop is
            // seen here, and a later one finds s.res set.
            std::lock_guard lock(s.res_lock);
            if (s.stopped()) {
                res->close();
                s.mark_finished();
                return;
            }
            s.res = res.get();
        } catch (const std::exception& e) {
            // A failed connect ends the round with http_error alone; no done follows it.
            if (!s.stopped()) s.events.put({ReaderEvent::Kind::http_error, e.what()});
            else s.events.put({ReaderEvent::Kind::done, {}});
            s.mark_finished();
            return;
        }
        stream(s, *res);
        {
            std::lock_guard lock(s.res_lock);
            // Withdrawn under the lock before the connection is closed and destroyed, so the turn
            // cannot call into an object that is going away.
            s.res = nullptr;
        }
        res->close();
        s.events.put({ReaderEvent::Kind::done, {}});
    } catch (...) {
        // Only allocation can fail here; the turn still needs its last event.
        s.events.put({ReaderEvent::Kind::done, {}});
    }
    // Comes after the last event, so once wait_finished returns true here, done is already in the
    // queue.
    s.mark_finished();
}

}  // namespace orvane::dialog::conversation
