#pragma once
// The streamed chat reader of one request round. It posts the round's request,
// reads the NDJSON answer line by line on its own thread, collects the answer
// text and tool calls, cuts the text into speakable pieces and hands them to
// the LLM turn as events. The round state is shared (not borrowed): the turn
// waits for its reader only a bounded time, so a reader may still write here
// after the turn has moved on.
#include "dialog/conversation/dialog_callbacks.h"
#include "dialog/conversation/llm_http.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

namespace orvane::dialog::conversation {

struct ReaderEvent {
    enum class Kind { sentence, delta, http_error, error, done };
    Kind kind;
    std::string value;  // the text, or the error's message
};

// Unbounded first-in first-out queue: the reader puts, the turn takes.
class EventQueue {
public:
    void put(ReaderEvent event);
    std::optional<ReaderEvent> take(std::chrono::milliseconds wait);

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<ReaderEvent> events_;
};

struct RoundState {
    // Set before the reader starts, then only read.
    std::string url;
    std::string body;
    bool incremental = false;
    LogFn log_fn;
    ToolStartFn on_tool_start;
    CancelCheck cancel_event;
    HttpLimits limits;

    EventQueue events;
    std::atomic<bool> reader_stop{false};

    // The open response while the reader reads it; the turn closes it to end
    // a blocked read.
    std::mutex res_lock;
    LlmConnection* res = nullptr;

    // reader_stop first, then the caller's cancellation.
    bool stopped() const { return reader_stop.load() || (cancel_event && cancel_event()); }

    // What the reader collected so far.
    struct Collected {
        std::string content;
        Json tool_calls = Json::array();
        bool tool_start_triggered = false;
    };
    Collected collected() const;

    // True once the reader has returned; waits at most `limit`.
    bool wait_finished(std::chrono::milliseconds limit);

    // Used by the reader only.
    void append_content(const std::string& piece);
    void set_tool_calls(const Json& calls);
    void set_tool_start_triggered();
    bool tool_start_triggered() const;
    void mark_finished();

private:
    mutable std::mutex collected_mutex_;
    Collected collected_;
    std::mutex finished_mutex_;
    std::condition_variable finished_cv_;
    bool finished_ = false;
};

// The reader thread's body. Reports only through `state`; catches everything.
void run_stream_reader(RoundState& state);

// Sentence splitting of the buffered text: when it holds at least one end of
// a sentence (".", "!" or "?" followed by white space), returns everything up
// to the white space after the last one, stripped, and keeps the rest in
// `buffer`; otherwise returns nullopt and leaves `buffer` alone.
std::optional<std::string> take_sentences(std::string& buffer);

// "Ollama: Prompt P Tokens in PS s, Antwort E Tokens in ES s." of a last chunk.
std::string metrics_line(const Json& chunk);

}  // namespace orvane::dialog::conversation
