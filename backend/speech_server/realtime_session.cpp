/*
 * A session receives JSON text events from one WebSocket, collects decoded audio into utterances
 * and sends back transcripts. Events are handled one after another on a strand; engine starts and
 * transcriptions run on the worker executor, so they do not hold the strand. Audio waits in a
 * short prefix until speech is detected, then moves to the main buffer, which a commit, a long
 * enough silence or the speech limit flushes. Beside this loop at most one partial task
 * transcribes a snapshot of the buffer; a flush and the session's end both wait for it.
 */
#include "speech_server/realtime_session.h"

#include "speech_server/app.h"
#include "speech_server/clamp.h"
#include "speech_server/logging.h"
#include "speech_server/realtime_settings.h"
#include "speech_server/whisper_request.h"
#include "orvane/common/json_limits.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/error.hpp>

#include <openssl/rand.h>

#include <array>
#include <chrono>
#include <climits>
#include <cmath>
#include <stdexcept>

namespace asio = boost::asio;
namespace beast = boost::beast;

namespace orvane::speech_server {
namespace {

// The audio rate at most counted for the buffer cap: the cap is a number of
// bytes, so that a client's claimed rate cannot lift it beyond what 48 kHz
// audio takes.
constexpr double kBufferCapRateLimit = 48000;

std::string random_uuid4() {
    std::array<unsigned char, 16> b{};
    if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) throw std::runtime_error("no random bytes for a session id");
    // The high four bits of byte 6 become the version, 4, and the top two bits of byte 8 the
    // variant, binary 10; the rest stays random.
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < b.size(); ++i) {
        // Hyphens before bytes 4, 6, 8 and 10 give the usual groups of 8, 4, 4, 4 and 12 hex
        // digits.
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += hex[b[i] >> 4];
        out += hex[b[i] & 15];
    }
    return out;
}

// Standard base64 as lenient decoders read it: characters outside the
// alphabet are skipped, but the padding must be right.
std::optional<std::string> decode_base64(std::string_view text) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    std::string out;
    out.reserve(text.size() / 4 * 3);
    std::uint32_t bits = 0;
    int count = 0;
    std::size_t pads = 0;
    for (char c : text) {
        if (c == '=') {
            // Padding counts only after two or three characters of a quad; an equals sign anywhere
            // else is skipped like a foreign character. Three characters need one sign, two need
            // two.
            if (count % 4 >= 2) ++pads;
            if (count % 4 >= 2 && pads >= static_cast<std::size_t>(4 - count % 4)) {
                // The quad is complete: what it holds is the end of a block.
                count = 0;
                bits = 0;
                pads = 0;
            }
            continue;
        }
        const int v = value(c);
        if (v < 0) continue;
        // A data character after an incomplete padding takes the quad up again, so the signs
        // counted so far no longer hold.
        pads = 0;
        bits = bits << 6 | static_cast<std::uint32_t>(v);
        ++count;
        // Bytes go out as soon as their eight bits are there. For "QUI=" the values are 16, 20 and
        // 8: after two characters `bits` is 1044, and 1044 >> 4 is 65, "A"; after three it is
        // 66824, and the low byte of 66824 >> 2 is 66, "B". The sign then closes the quad.
        if (count % 4 == 2) out += static_cast<char>(bits >> 4 & 0xff);
        if (count % 4 == 3) out += static_cast<char>(bits >> 2 & 0xff);
        if (count % 4 == 0) {
            out += static_cast<char>(bits & 0xff);
            bits = 0;
        }
    }
    // An open quad means missing padding or a cut text: "QUI" without its sign is refused,
    // although its two bytes are already decoded.
    if (count % 4 != 0) return std::nullopt;
    return out;
}

// A member of an object; null when it is missing. Reading a member of
// anything else is a fault of the event, which ends the session.
const Json& member(const Json& object, const char* key) {
    // Static, because callers get a reference and it must outlive this call.
    static const Json missing = nullptr;
    if (!object.is_object()) throw std::invalid_argument(std::string("expected an object around \"") + key + "\"");
    const auto it = object.find(key);
    return it == object.end() ? missing : *it;
}

// `value` when it is true, else an empty object.
Json object_or_empty(const Json& value) { return json_truthy(value) ? value : Json::object(); }

std::optional<std::string> text_or_null(const Json& value, const char* what) {
    if (!json_truthy(value)) return std::nullopt;
    if (!value.is_string()) throw std::invalid_argument(std::string(what) + " must be text");
    return value.get<std::string>();
}

// The integer value of a "rate" as sent: numbers cut toward zero, texts
// read as decimal integers; nullopt for anything else or a rate no int holds.
std::optional<long long> integer_rate(const Json& value) {
    if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
    if (value.is_number_integer()) {
        if (value.is_number_unsigned()) {
            const auto u = value.get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(INT_MAX)) return std::nullopt;
            return static_cast<long long>(u);
        }
        // The parser stores negative integers as signed, so they pass through here; session_update
        // refuses them with its own range test.
        return value.get<std::int64_t>();
    }
    if (value.is_number_float()) {
        const double d = value.get<double>();
        // The range is tested before the cast, as converting a double that the integer type cannot
        // hold is undefined. A rate of 16000.9 comes out as 16000.
        if (!std::isfinite(d) || std::fabs(d) > static_cast<double>(INT_MAX)) return std::nullopt;
        return static_cast<long long>(std::trunc(d));
    }
    if (value.is_string()) {
        const auto parsed = parse_int_text(value.get<std::string>());
        if (parsed.status != IntParse::ok) return std::nullopt;
        return parsed.value;
    }
    return std::nullopt;
}

// Ways a connection ends in ordinary use. guarded_session logs these at debug level and everything
// else as an error.
bool is_disconnect(const boost::system::error_code& code) {
    return code == beast::websocket::error::closed || code == asio::error::eof || code == asio::error::connection_reset ||
           code == asio::error::operation_aborted || code == asio::error::broken_pipe || code == beast::error::timeout ||
           code == asio::error::not_connected;
}

// Events are built outside the coroutines (GCC 12 miscompiles braced JSON
// with string literals inside a coroutine body).
Json simple_event(const char* type) {
    Json e = Json::object();
    e["type"] = type;
    return e;
}
Json session_event(const char* type, const std::string& id) {
    Json e = simple_event(type);
    e["session"] = Json::object();
    e["session"]["id"] = id;
    return e;
}
Json delta_event(const std::string& text) {
    Json e = simple_event("conversation.item.input_audio_transcription.delta");
    e["delta"] = text;
    return e;
}
Json completed_event(const std::string& text) {
    Json e = simple_event("conversation.item.input_audio_transcription.completed");
    e["transcript"] = text;
    return e;
}
Json error_event(std::string_view code, std::string_view message) {
    Json e = simple_event("error");
    e["error"] = Json::object();
    e["error"]["code"] = code;
    e["error"]["message"] = message;
    return e;
}
// The language of a session: the requested one, else the configured default,
// either of them trimmed and lower-cased ("auto": automatic detection), so
// that WHISPER_LANGUAGE=DE goes out as "de" from the first request on.
std::optional<std::string> session_language(const ServerConfig& config, const std::optional<std::string>& requested) {
    // An empty requested language counts as none, so the configured default applies.
    return normalize_language(config, requested && !requested->empty() ? *requested : config.DEFAULT_LANGUAGE);
}

std::string too_large_message(std::int64_t seconds) {
    return "Input audio buffer exceeds " + std::to_string(seconds) + " seconds";
}

// Joins the transcriber and the engine behind the interface the session uses. Both calls are plain
// blocking calls, which is why the session makes them on its worker executor. The engine is held
// by a bare pointer and not owned, so it must outlive this object.
class EngineSpeech : public RealtimeSpeech {
public:
    EngineSpeech(std::shared_ptr<const Transcriber> transcriber, WhisperEngine* engine)
        : transcriber_(std::move(transcriber)), engine_(engine) {}
    void ensure_engine_ready(const Json& vad) override { engine_->ensure_engine_answers(vad); }
    std::string transcribe(const PcmAudio& audio, int sample_rate, const std::optional<std::string>& language,
                           const std::optional<std::string>& prompt, const Json& vad) override {
        // The views point into the blocks of `audio`, whose shared pointers keep them mapped until
        // the call returns.
        const std::vector<std::string_view> pieces = audio.pieces();
        return transcriber_->transcribe_pcm16(pieces, sample_rate, language, prompt, vad);
    }

private:
    std::shared_ptr<const Transcriber> transcriber_;
    WhisperEngine* engine_;
};

}  // namespace

std::shared_ptr<RealtimeSpeech> engine_speech(std::shared_ptr<const Transcriber> transcriber, WhisperEngine* engine) {
    return std::make_shared<EngineSpeech>(std::move(transcriber), engine);
}

// The socket is kept by reference and must stay alive until run() has finished. partial_done_ and
// write_idle_ are timers set to the end of time and used as signals: they do not expire by
// themselves, and cancelling one wakes whoever waits on it. The services must already carry a
// configuration and a budget, since both are used here.
RealtimeSession::RealtimeSession(WebSocketStream& socket, const Request& upgrade, RealtimeServices services)
    : socket_(socket),
      workers_(upgrade.blocking_executor),
      services_(std::move(services)),
      strand_(asio::make_strand(socket.get_executor())),
      session_id_(random_uuid4()),
      language_(session_language(*services_.config, std::nullopt)),
      turn_detection_(services_.config->DEFAULT_REALTIME_TURN_DETECTION),
      engine_vad_(turn_detection_to_engine_vad(*services_.config, turn_detection_)),
      buffer_(services_.budget),
      vad_state_{services_.config->DEFAULT_NOISE_FLOOR},
      partial_sleep_(strand_),
      partial_done_(strand_, asio::steady_timer::time_point::max()),
      write_idle_(strand_, asio::steady_timer::time_point::max()) {}

// The prefix is counted by hand and has to be given back by hand; the blocks of buffer_ return
// their share themselves.
RealtimeSession::~RealtimeSession() { clear_prefix(); }

asio::awaitable<void> RealtimeSession::run() {
    auto self = shared_from_this();
    // The session, the partial task and the timers all use this one strand, so the fields need no
    // lock. `self` keeps the object alive while the session runs.
    co_await asio::co_spawn(strand_, self->guarded_session(), asio::use_awaitable);
}

asio::awaitable<void> RealtimeSession::guarded_session() {
    try {
        const Json created = session_event("session.created", session_id_);
        co_await send(created);
        co_await receive_loop();
    } catch (const boost::system::system_error& e) {
        if (is_disconnect(e.code())) {
            logger()->debug("Realtime websocket disconnected [session_id={}]", session_id_);
        } else {
            logger()->error("Unexpected realtime websocket error [session_id={}]\n{}: {}", session_id_, error_kind_name(e),
                            escape_log_text(e.what()));
        }
    } catch (const std::exception& e) {
        logger()->error("Unexpected realtime websocket error [session_id={}]\n{}: {}", session_id_, error_kind_name(e),
                        escape_log_text(e.what()));
    }
    // Buffered audio goes unheard; the partial task sends nothing more.
    closed_ = true;
    partial_sleep_.cancel();
    // The partial task uses the socket, which the session only refers to, so run() must not return
    // before the task is done. A transcription already under way is waited for to its end.
    co_await wait_for_partial_task();
}

asio::awaitable<void> RealtimeSession::receive_loop() {
    beast::flat_buffer incoming;
    for (;;) {
        incoming.clear();
        beast::error_code ec;
        co_await socket_.async_read(incoming, asio::redirect_error(asio::use_awaitable, ec));
        // The peer's close frame is the disconnect message: the loop just ends.
        if (ec == beast::websocket::error::closed) co_return;
        // Other read errors go to guarded_session, which sorts lost connections from real errors.
        if (ec) throw boost::system::system_error(ec);
        if (!socket_.got_text()) continue;
        const std::string text = beast::buffers_to_string(incoming.data());
        // The next message is not read until this one is fully handled, including any
        // transcription it causes. That is what keeps the buffers unchanged while a flush is
        // suspended.
        co_await handle_text(text);
    }
}

asio::awaitable<void> RealtimeSession::handle_text(const std::string& text) {
    // A message nested deeper than any event is refused like one that is not
    // JSON.
    const Json event = orvane::common::parse_json_or_discarded<Json>(text);
    if (event.is_discarded()) {
        co_await send_realtime_error("invalid_json", "Invalid JSON payload");
        co_return;
    }
    // JSON that is not an object makes member() throw and ends the session. An object without a
    // text type, or with one not listed below, is ignored.
    const Json& type = member(event, "type");
    if (!type.is_string()) co_return;
    const std::string& t = type.get_ref<const std::string&>();
    if (t == "session.update") {
        co_await session_update(event);
    } else if (t == "input_audio_buffer.append") {
        co_await append_audio(event);
    } else if (t == "input_audio_buffer.commit") {
        co_await flush_buffer(true);
    } else if (t == "input_audio_buffer.clear") {
        reset_utterance();
    }
}

asio::awaitable<void> RealtimeSession::session_update(const Json& event) {
    const ServerConfig& config = *services_.config;
    const Json session = object_or_empty(member(event, "session"));
    // member() returns a reference into its argument, and the inner object_or_empty() result lives
    // only until the end of this statement. The value is therefore copied, not bound by reference.
    const Json input = object_or_empty(member(object_or_empty(member(session, "audio")), "input"));
    const Json format = object_or_empty(member(input, "format"));
    const Json transcription = object_or_empty(member(input, "transcription"));
    const Json turn_detection = member(input, "turn_detection");

    // The language is taken from the input, then from its transcription settings, then from the
    // running session, so an update that names none keeps the current one.
    std::optional<std::string> raw_language = text_or_null(member(input, "language"), "language");
    if (!raw_language) raw_language = text_or_null(member(transcription, "language"), "language");
    if (!raw_language) raw_language = language_;
    language_ = session_language(config, raw_language);

    // Unlike the language, the prompt is not carried over: an update without one clears it.
    prompt_ = text_or_null(member(input, "prompt"), "prompt");
    if (!prompt_) prompt_ = text_or_null(member(transcription, "prompt"), "prompt");

    turn_detection_ = normalize_turn_detection(config, turn_detection);
    // Derived again with each update, so that the engine gets the same turn settings as the
    // detection in append_audio.
    engine_vad_ = turn_detection_to_engine_vad(config, turn_detection_);

    const Json& rate = member(format, "rate");
    if (!format.contains("rate")) {
        // The current rate stays.
    } else if (const auto requested = integer_rate(rate); requested && *requested > 0 && *requested <= INT_MAX) {
        // Reached only for 1 to INT_MAX, so the cast loses nothing. A zero, negative or unreadable
        // rate leaves the current one in place and sends no error.
        sample_rate_ = static_cast<int>(*requested);
    }

    // A configuration other than the running one restarts the whisper server,
    // which every other client shares: in the restart's time, while the
    // running server goes on serving, so the update waits only when no
    // server answers.
    std::optional<std::string> failure;
    // Captures copies, because the job runs on a worker thread and must not touch the session's
    // fields there.
    auto start_engine = [speech = services_.speech, vad = engine_vad_]() -> asio::awaitable<void> {
        speech->ensure_engine_ready(vad);
        co_return;
    };
    try {
        co_await asio::co_spawn(workers_, std::move(start_engine), asio::use_awaitable);
    } catch (const std::exception& e) {
        // The text is kept and sent after the handler, since co_await is not allowed inside a
        // catch block. The other failure variables in these coroutines are there for the same
        // reason.
        failure = e.what();
    }
    // The new settings are already in force here; a failed start only puts an error event in the
    // place of session.updated.
    if (failure) {
        co_await send_realtime_error("engine_start_failed", *failure);
        co_return;
    }
    const Json updated = session_event("session.updated", session_id_);
    co_await send(updated);
}

asio::awaitable<void> RealtimeSession::append_audio(const Json& event) {
    const Json& audio = member(event, "audio");
    if (!json_truthy(audio)) co_return;
    std::optional<std::string> chunk;
    // Audio that is not text leaves `chunk` unset and is answered like bad base64.
    if (audio.is_string()) chunk = decode_base64(audio.get_ref<const std::string&>());
    if (!chunk) {
        co_await send_realtime_error("invalid_audio", "Audio payload is not base64");
        co_return;
    }

    // With detection switched off the client marks the turns itself: everything is buffered until
    // it commits. A setting without the "enabled" key counts as switched on.
    if (!json_truthy(member(turn_detection_, "enabled")) && turn_detection_.contains("enabled")) {
        // Only the first audio into an empty buffer starts an utterance; later chunks just extend
        // it.
        if (!chunk->empty() && buffer_.empty()) {
            const Json started = simple_event("input_audio_buffer.speech_started");
            co_await send(started);
            speech_active_ = true;
        }
        co_await append_to_buffer(*chunk);
        co_return;
    }

    // A missing or non-numeric setting reads as 0.
    auto setting = [this](const char* key) -> double {
        const auto it = turn_detection_.find(key);
        return it != turn_detection_.end() && it->is_number() ? it->get<double>() : 0.0;
    };
    // The padding kept before speech may not exceed what the main buffer could take.
    const std::int64_t prefix_bytes =
        std::min(bytes_for_duration_ms(sample_rate_, setting("prefix_padding_ms")), buffer_cap_bytes());
    const ChunkSpeech speech = detect_chunk_speech(*chunk, sample_rate_, turn_detection_, vad_state_, speech_active_);

    if (speech.is_speech) {
        if (!speech_active_) {
            if (!prefix_buffer_.empty()) {
                // The prefix is moved out and its share of the budget released before the main
                // buffer reserves blocks for the same bytes, so they are not counted twice. It is
                // appended ahead of the chunk, which keeps the audio in order.
                const std::string prefix = std::exchange(prefix_buffer_, std::string());
                clear_prefix();
                if (!co_await append_to_buffer(prefix)) co_return;
            }
            const Json started = simple_event("input_audio_buffer.speech_started");
            co_await send(started);
            speech_active_ = true;
            speech_duration_ms_ = 0.0;
            silence_duration_ms_ = 0.0;
        }
        if (!co_await append_to_buffer(*chunk)) co_return;
        speech_duration_ms_ += speech.duration_ms;
        // Silence must be unbroken to end a turn, so each speech chunk starts the count again.
        silence_duration_ms_ = 0.0;
        const std::int64_t minimum_partial_bytes =
            bytes_for_duration_ms(sample_rate_, static_cast<double>(services_.config->REALTIME_PARTIAL_MIN_AUDIO_MS));
        // A chunk arriving while a partial sleeps or transcribes starts no second one; the next
        // chunk of speech after it ends may do so.
        if (static_cast<std::int64_t>(buffer_.size()) >= minimum_partial_bytes && !partial_running_) start_partial_task();
        const double max_speech_ms = setting("max_speech_duration_s") * 1000.0;
        // A limit of 0 means none. Only speech chunks count toward it: at 30 seconds, chunks of 20
        // ms flush on the 1500th.
        if (max_speech_ms != 0 && speech_duration_ms_ >= max_speech_ms) co_await flush_buffer(false);
    } else if (speech_active_) {
        // Silence inside an utterance is buffered too, so pauses keep their place in the audio.
        if (!co_await append_to_buffer(*chunk)) co_return;
        silence_duration_ms_ += speech.duration_ms;
        // The padding is added to the silence asked for: 500 ms and 300 ms need 800 ms, which
        // silent chunks of 100 ms reach on the eighth in a row.
        const double required_silence_ms = setting("silence_duration_ms") + setting("prefix_padding_ms");
        if (silence_duration_ms_ >= required_silence_ms) {
            if (speech_duration_ms_ >= setting("min_speech_duration_ms")) {
                co_await flush_buffer(false);
            } else {
                reset_utterance();  // too short to be a turn
            }
        }
    } else if (!append_to_prefix(*chunk, prefix_bytes)) {
        // append_to_prefix has already reset the utterance, so only the report is left to do.
        const std::string message = over_budget();
        co_await send_realtime_error("input_audio_buffer_too_large", message);
    }
}

std::int64_t RealtimeSession::buffer_cap_bytes() const {
    // The cap follows the session's rate up to the limit: a rate of 16000 counts as it is, one of
    // 96000 as 48000.
    const double rate = std::min<double>(sample_rate_, kBufferCapRateLimit);
    return bytes_for_duration_ms(rate, static_cast<double>(services_.config->REALTIME_MAX_BUFFER_SECONDS) * 1000.0);
}

// On false the utterance is already dropped and the client told, so callers simply return. The
// view must stay valid until the coroutine ends.
asio::awaitable<bool> RealtimeSession::append_to_buffer(std::string_view chunk) {
    std::optional<std::string> message;
    if (static_cast<std::int64_t>(buffer_.size() + chunk.size()) > buffer_cap_bytes()) {
        logger()->info("Realtime input buffer dropped past {} seconds [session_id={}]", services_.config->REALTIME_MAX_BUFFER_SECONDS,
                       session_id_);
        message = too_large_message(services_.config->REALTIME_MAX_BUFFER_SECONDS);
    } else if (!buffer_.append(chunk)) {
        message = over_budget();
    }
    if (!message) co_return true;
    // A failed append may have stored part of the chunk; the reset drops that too, and frees the
    // memory before the send can suspend.
    reset_utterance();
    co_await send_realtime_error("input_audio_buffer_too_large", *message);
    co_return false;
}

std::string RealtimeSession::over_budget() const {
    logger()->info("Realtime input buffer dropped: the audio budget of all sessions is used up [session_id={}]", session_id_);
    // The limit is given in whole units of 1024 * 1024 bytes: 268435456 reads as 256 MB.
    return "Input audio buffers of all sessions exceed " + std::to_string(services_.budget->limit() / (1024 * 1024)) + " MB";
}

bool RealtimeSession::append_to_prefix(std::string_view chunk, std::int64_t limit) {
    if (chunk.empty() || limit <= 0) return true;
    // Only growth is reserved. With a limit of 9600, 8000 bytes held and reserved and a chunk of
    // 3200, `after` is 9600 and 1600 more are reserved; once the prefix is full, further chunks
    // reserve nothing.
    const std::uint64_t after = std::min<std::uint64_t>(prefix_buffer_.size() + chunk.size(), static_cast<std::uint64_t>(limit));
    if (after > prefix_reserved_) {
        if (!services_.budget->reserve(after - prefix_reserved_)) {
            reset_utterance();
            return false;
        }
        prefix_reserved_ = after;
    }
    append_with_limit(prefix_buffer_, chunk, limit);
    return true;
}

void RealtimeSession::clear_prefix() {
    prefix_buffer_.clear();
    prefix_buffer_.shrink_to_fit();
    // The exchange sets the reserved count to zero, so calling this again releases nothing twice.
    services_.budget->release(std::exchange(prefix_reserved_, 0));
}

// Ends the utterance but keeps the session's settings. A partial task is not stopped here: it has
// its own snapshot, whose blocks stay counted until it lets go.
void RealtimeSession::reset_utterance() {
    buffer_.clear();
    clear_prefix();
    speech_active_ = false;
    speech_duration_ms_ = 0.0;
    silence_duration_ms_ = 0.0;
}

// `force` is set for a client's commit and lets audio held only as padding be transcribed; the
// flushes of the detection pass false.
asio::awaitable<std::string> RealtimeSession::flush_buffer(bool force) {
    // A partial still in its sleep would only be replaced by this transcript
    // at once: it is called off. One that already transcribes is waited for,
    // so that its delta still comes before anything of the flush.
    if (partial_running_ && partial_sleeping_) {
        // The flag is what makes the partial quit: it ignores how its sleep ended, so the cancel
        // alone would only make it transcribe sooner.
        partial_called_off_ = true;
        partial_sleep_.cancel();
    }
    co_await wait_for_partial_task();
    // Failed partial transcriptions are swallowed in the task itself; what arrives here is mostly
    // a failed send, and rethrowing it ends the session.
    if (partial_error_) std::rethrow_exception(std::exchange(partial_error_, nullptr));
    const bool any_audio = !buffer_.empty() || (force && !prefix_buffer_.empty());
    if (!any_audio) {
        co_await send_realtime_error("input_audio_buffer_commit_empty", "Input audio buffer is empty");
        co_return std::string();
    }
    if (speech_active_) {
        const Json stopped = simple_event("input_audio_buffer.speech_stopped");
        co_await send(stopped);
    }
    // The buffer goes to the transcription as it is; only a commit of the
    // padding alone copies that (short) audio.
    PcmAudio audio;
    if (!buffer_.empty()) {
        audio = buffer_.take();
    } else {
        // The copy takes whole blocks while the prefix is still reserved: 9600 bytes of padding
        // need another 65536 for the moment.
        PcmBuffer prefix(services_.budget);
        if (!prefix.append(prefix_buffer_)) {
            const std::string message = over_budget();
            co_await send_realtime_error("input_audio_buffer_too_large", message);
            reset_utterance();
            co_return std::string();
        }
        audio = prefix.take();
    }
    std::string transcript;
    std::optional<std::string> failure;
    try {
        transcript = co_await transcribe(audio);
    } catch (const std::exception& e) {
        logger()->error("Realtime transcription failed\n{}: {}", error_kind_name(e), escape_log_text(e.what()));
        failure = e.what();
    }
    // After a failure the transcript is empty, so no delta follows, but the completed event is
    // still sent and closes the turn for the client.
    if (failure) co_await send_realtime_error("transcription_failed", *failure);
    if (!transcript.empty()) {
        const Json delta = delta_event(transcript);
        co_await send(delta);
    }
    const Json completed = completed_event(transcript);
    co_await send(completed);
    reset_utterance();
    co_return transcript;
}

void RealtimeSession::start_partial_task() {
    // Set before the spawn, so that the task counts as running even before its coroutine has
    // started.
    partial_running_ = true;
    partial_sleeping_ = true;
    partial_called_off_ = false;
    partial_error_ = nullptr;
    auto self = shared_from_this();
    // The snapshot is taken now, so audio that arrives during the sleep is not in this partial.
    // `self` in the handler keeps the session alive until the task has reported back.
    asio::co_spawn(strand_, transcribe_live_buffer(buffer_.snapshot()), [self](std::exception_ptr error) {
        self->partial_running_ = false;
        self->partial_sleeping_ = false;
        self->partial_error_ = error;
        self->partial_done_.cancel();
    });
}

asio::awaitable<void> RealtimeSession::wait_for_partial_task() {
    // The flag decides, not the wake-up: the wait normally ends with a cancel error, which is
    // ignored. A task that has already finished is not waited for.
    while (partial_running_) {
        beast::error_code ec;
        co_await partial_done_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
}

asio::awaitable<void> RealtimeSession::transcribe_live_buffer(PcmAudio audio) {
    partial_sleep_.expires_after(std::chrono::milliseconds(services_.config->REALTIME_PARTIAL_INTERVAL_MS));
    beast::error_code ec;
    co_await partial_sleep_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    partial_sleeping_ = false;
    // The state may have changed during the sleep: the session may have ended, a flush called this
    // off or the utterance been dropped.
    if (closed_ || partial_called_off_ || !speech_active_ || audio.empty()) co_return;
    std::string text;
    try {
        text = co_await transcribe(audio);
    } catch (const std::exception& e) {
        // A failed partial costs the client only an early text, so it is logged and not reported.
        logger()->debug("Realtime live transcription failed: {}", escape_log_text(e.what()));
        co_return;
    }
    // Tested again, because the session may have ended while the worker was transcribing.
    if (closed_ || text.empty()) co_return;
    const Json delta = delta_event(text);
    co_await send(delta);
}

asio::awaitable<std::string> RealtimeSession::transcribe(const PcmAudio& audio) {
    auto speech = services_.speech;
    // The settings are copied on the strand before the job leaves it, as a session.update may
    // change them while a partial is being transcribed. Copying `audio` only shares its blocks.
    const int rate = sample_rate_;
    auto language = language_;
    auto prompt = prompt_;
    const Json vad = engine_vad_;
    auto job = [speech, audio, rate, language, prompt, vad]() -> asio::awaitable<std::string> {
        co_return speech->transcribe(audio, rate, language, prompt, vad);
    };
    std::string text = co_await asio::co_spawn(workers_, std::move(job), asio::use_awaitable);
    co_return text;
}

asio::awaitable<void> RealtimeSession::send(const Json& event) {
    // Invalid UTF-8 in a transcript or message is replaced; the default handler would throw.
    const std::string text = event.dump(-1, ' ', false, Json::error_handler_t::replace);
    // The stream allows one write at a time, and both the partial task and the event loop send.
    // Cancelling write_idle_ wakes all waiters; the first takes the flag and the rest wait again.
    while (writing_) {
        beast::error_code ec;
        co_await write_idle_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    writing_ = true;
    beast::error_code ec;
    socket_.text(true);
    co_await socket_.async_write(asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
    // Cleared and signalled before the error is thrown, or the waiting senders would hang after a
    // failed write.
    writing_ = false;
    write_idle_.cancel();
    if (ec) throw boost::system::system_error(ec);
}

// A failed send is only logged here, so reporting an error does not itself end the session.
asio::awaitable<void> RealtimeSession::send_realtime_error(std::string_view code, std::string_view message) {
    std::optional<std::string> failure;
    try {
        const Json error = error_event(code, message);
        co_await send(error);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure) logger()->debug("Failed to send websocket error event: {}", *failure);
}

}  // namespace orvane::speech_server
