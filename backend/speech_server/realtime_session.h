#pragma once
// One connection of the realtime transcription WebSocket: the client's
// settings, its audio buffers, energy-based turn detection, a partial
// transcript while the speaker talks and one final transcript per utterance.
//
// Everything of a session runs on one strand over the connection's I/O
// thread, so its state needs no lock; each transcription and engine start
// runs on the worker pool while the session waits, so a slow whisper answer
// holds up neither other sessions nor the status routes. Besides the receive
// loop there is at most one partial-transcript task, a timer coroutine that
// the session cancels and awaits before it ends. A flush calls off a partial
// task that still sleeps (its transcript would be replaced at once) and
// waits for one that already transcribes.
//
// Audio is kept as received, at the client's rate, in blocks counted against
// one budget for all sessions; each session's buffer is capped at
// REALTIME_MAX_BUFFER_SECONDS as at 48 kHz, whatever rate the client claims.
#include "speech_server/config.h"
#include "speech_server/http/router.h"
#include "speech_server/realtime_audio.h"
#include "speech_server/speech_gate.h"
#include "speech_server/transcription.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::speech_server {

// What a session asks of the engine, on worker threads, several sessions at
// once: the one whisper engine in the server, a scripted one in tests.
class RealtimeSpeech {
public:
    virtual ~RealtimeSpeech() = default;
    // Returns once the engine answers; a restart for `vad` may follow in its
    // time (see WhisperEngine::ensure_engine_answers). Throws when it cannot start.
    virtual void ensure_engine_ready(const Json& vad) = 0;
    // The transcript ("" when nothing was recognised); throws on any failure.
    virtual std::string transcribe(const PcmAudio& audio, int sample_rate, const std::optional<std::string>& language,
                                   const std::optional<std::string>& prompt, const Json& vad) = 0;
};

// The whisper engine through `transcriber` and `engine`.
std::shared_ptr<RealtimeSpeech> engine_speech(std::shared_ptr<const Transcriber> transcriber, WhisperEngine* engine);

// What a session works with; the application outlives every session.
// `speech` and `budget` are made by add_realtime_route when not given: the
// engine through `transcriber` and `engine`, and kRealtimeAudioBudgetBytes.
struct RealtimeServices {
    const ServerConfig* config = nullptr;
    std::shared_ptr<const Transcriber> transcriber;
    WhisperEngine* engine = nullptr;
    std::shared_ptr<RealtimeSpeech> speech;
    std::shared_ptr<RealtimeAudioBudget> budget;
};

class RealtimeSession : public std::enable_shared_from_this<RealtimeSession> {
public:
    RealtimeSession(WebSocketStream& socket, const Request& upgrade, RealtimeServices services);
    ~RealtimeSession();
    RealtimeSession(const RealtimeSession&) = delete;
    RealtimeSession& operator=(const RealtimeSession&) = delete;

    // The whole session, from "session.created" to the end of the receive
    // loop; awaits the partial task before it returns.
    boost::asio::awaitable<void> run();

    const std::string& id() const { return session_id_; }

private:
    using Strand = boost::asio::strand<boost::asio::any_io_executor>;

    boost::asio::awaitable<void> guarded_session();
    boost::asio::awaitable<void> receive_loop();
    boost::asio::awaitable<void> handle_text(const std::string& text);
    boost::asio::awaitable<void> session_update(const Json& event);
    boost::asio::awaitable<void> append_audio(const Json& event);
    boost::asio::awaitable<std::string> flush_buffer(bool force);
    boost::asio::awaitable<void> transcribe_live_buffer(PcmAudio audio);
    void start_partial_task();
    boost::asio::awaitable<void> wait_for_partial_task();
    void reset_utterance();
    // Appends to `buffer_` within the session's cap and the budget of all
    // sessions; past either the utterance is dropped and the error sent.
    // False when it was dropped.
    boost::asio::awaitable<bool> append_to_buffer(std::string_view chunk);
    // `prefix_buffer_` keeps the newest `limit` bytes, counted in the budget.
    bool append_to_prefix(std::string_view chunk, std::int64_t limit);
    void clear_prefix();
    // Logs that the budget of all sessions is used up; the error's message.
    std::string over_budget() const;
    std::int64_t buffer_cap_bytes() const;

    boost::asio::awaitable<void> send(const Json& event);
    // Never throws: a failed send is logged and dropped. (Views and named
    // values only: GCC 12 destroys temporaries in an awaited call twice.)
    boost::asio::awaitable<void> send_realtime_error(std::string_view code, std::string_view message);
    // The transcription of `audio` with the settings of this moment, on the worker pool.
    boost::asio::awaitable<std::string> transcribe(const PcmAudio& audio);

    WebSocketStream& socket_;
    boost::asio::any_io_executor workers_;
    RealtimeServices services_;
    Strand strand_;
    const std::string session_id_;

    std::optional<std::string> language_;
    std::optional<std::string> prompt_;
    int sample_rate_ = 24000;
    Json turn_detection_;
    Json engine_vad_;
    PcmBuffer buffer_;
    std::string prefix_buffer_;
    std::uint64_t prefix_reserved_ = 0;  // of the budget, for prefix_buffer_
    bool speech_active_ = false;
    double speech_duration_ms_ = 0.0;
    double silence_duration_ms_ = 0.0;
    SpeechGateState vad_state_;

    // The partial-transcript task: its sleep, whether it runs, whether a
    // flush called it off during its sleep, a failure it ended with, and the
    // timer that wakes whoever waits for its end.
    boost::asio::steady_timer partial_sleep_;
    boost::asio::steady_timer partial_done_;
    bool partial_running_ = false;
    bool partial_sleeping_ = false;
    bool partial_called_off_ = false;
    std::exception_ptr partial_error_;
    bool closed_ = false;  // nothing is sent once set

    // Writes one frame at a time; a second writer waits on `write_idle_`.
    bool writing_ = false;
    boost::asio::steady_timer write_idle_;
};

}  // namespace orvane::speech_server
