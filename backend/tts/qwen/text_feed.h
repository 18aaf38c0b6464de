#pragma once
// Thread-safe text buffer that turns growing language-model text into
// stable Qwen token ids. Only the text up to the last separator (line feed,
// tab, space) is encoded, since the last word may still grow; ids once
// committed never change, the list only grows at its end.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvane::tts::qwen {

class TextFeed {
public:
    using Encoder = std::function<std::vector<int64_t>(const std::string&)>;

    explicit TextFeed(Encoder encode) : _encode(std::move(encode)) {}

    // The raw text pushed so far.
    std::string text() const;
    // Appends a piece and commits the stable part. Throws std::runtime_error
    // "TextFeed ist bereits geschlossen." after close; encoder errors
    // propagate with the text already appended.
    void push(std::string_view text);
    // Commits all text, marks the feed closed and wakes every waiter. Twice
    // is harmless; on an encoder error the feed stays open.
    void close();
    // A copy of the committed ids and whether the feed is closed.
    std::pair<std::vector<int64_t>, bool> snapshot() const;
    // Returns once `count` ids are committed, the feed is closed or
    // `should_stop` (asked with the feed's lock held, every 0.02 s) says so.
    void wait(size_t count, const std::function<bool()>& should_stop) const;

private:
    friend class TextFeedWriter;
    void _commit(const std::string& text);
    // Closed with what is committed, for when the final commit failed.
    void _close_as_is();

    Encoder _encode;
    // Re-entrant, so a predicate or encoder that reads text() cannot deadlock.
    mutable std::recursive_mutex _mutex;
    mutable std::condition_variable_any _cond;
    std::string _text;
    std::vector<int64_t> _ids;
    bool _closed = false;
};

// The producer's hold on a feed: destroying it closes the feed, so a producer
// that fails or forgets to close ends the speech after the text pushed so far
// instead of holding the synthesis thread.
class TextFeedWriter {
public:
    explicit TextFeedWriter(std::shared_ptr<TextFeed> feed) : feed_(std::move(feed)) {}
    ~TextFeedWriter();
    TextFeedWriter(const TextFeedWriter&) = delete;
    TextFeedWriter& operator=(const TextFeedWriter&) = delete;
    TextFeedWriter(TextFeedWriter&&) noexcept = default;
    TextFeedWriter& operator=(TextFeedWriter&&) = delete;

    void push(std::string_view text) { feed_->push(text); }
    void close() { feed_->close(); }
    TextFeed& feed() { return *feed_; }

private:
    std::shared_ptr<TextFeed> feed_;
};

}  // namespace orvane::tts::qwen
