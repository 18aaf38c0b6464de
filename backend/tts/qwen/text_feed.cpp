#include "tts/qwen/text_feed.h"

#include <chrono>
#include <stdexcept>

#include <spdlog/spdlog.h>

#include "orvane/common/unicode_text.h"

namespace orvane::tts::qwen {

namespace {

constexpr auto POLL = std::chrono::milliseconds(20);

}  // namespace

std::string TextFeed::text() const {
    std::lock_guard lock(_mutex);
    return _text;
}

void TextFeed::push(std::string_view text) {
    if (text.empty()) return;
    std::lock_guard lock(_mutex);
    if (_closed) throw std::runtime_error("TextFeed ist bereits geschlossen.");
    _text.append(text);
    // Leading white space is Unicode white space; the separators are ASCII,
    // so byte positions in the stripped text are exact.
    const std::string_view stripped = std::string_view(_text).substr(orvane::common::py_space_prefix(_text));
    const size_t cut = stripped.find_last_of("\n\t ");
    if (cut != std::string_view::npos && cut > 0) _commit(orvane::common::py_strip(stripped.substr(0, cut)));
}

void TextFeed::close() {
    std::lock_guard lock(_mutex);
    if (!_closed) {
        _commit(orvane::common::py_strip(_text));
        _closed = true;
    }
    _cond.notify_all();
}

std::pair<std::vector<int64_t>, bool> TextFeed::snapshot() const {
    std::lock_guard lock(_mutex);
    return {_ids, _closed};
}

void TextFeed::wait(size_t count, const std::function<bool()>& should_stop) const {
    std::unique_lock lock(_mutex);
    while (_ids.size() < count && !_closed) {
        if (should_stop()) return;
        _cond.wait_for(lock, POLL);
    }
}

void TextFeed::_commit(const std::string& text) {
    if (text.empty()) return;
    const std::vector<int64_t> ids = _encode(text);
    if (ids.size() <= _ids.size()) return;
    // The leading ids are the ones a consumer may have seen; they stay.
    _ids.insert(_ids.end(), ids.begin() + static_cast<std::ptrdiff_t>(_ids.size()), ids.end());
    _cond.notify_all();
}

void TextFeed::_close_as_is() {
    std::lock_guard lock(_mutex);
    _closed = true;
    _cond.notify_all();
}

TextFeedWriter::~TextFeedWriter() {
    if (!feed_) return;
    try {
        feed_->close();
        return;
    } catch (const std::exception& e) {
        spdlog::error("TextFeed: letzter Text nicht kodierbar: {}", e.what());
    } catch (...) {
        spdlog::error("TextFeed: letzter Text nicht kodierbar");
    }
    // The consumer must not wait for ever: end after what is committed.
    feed_->_close_as_is();
}

}  // namespace orvane::tts::qwen
