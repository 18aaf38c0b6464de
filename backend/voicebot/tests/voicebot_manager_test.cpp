// The manager's state: log, local address, run signals, audio diagnostics,
// the reader's wiring, and the statistics and transcription of an utterance.
#include "voicebot/voicebot_manager.h"

#include "orvane/common/json_text.h"
#include "scripted_port.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <regex>

namespace orvane::voicebot {
namespace {

using testing::level_frame;
using testing::ScriptedPort;

// The fixture's manager runs on a clock that moves when a test changes now, and its printed lines
// land in printed. Ages, deadlines and phase times can therefore be compared exactly, without
// sleeping.
class Manager : public ::testing::Test {
protected:
    // The callbacks capture the fixture, so a second manager built from these options shares the
    // same clock and the same list of printed lines.
    VoiceBotManagerOptions options() {
        VoiceBotManagerOptions o;
        o.write_line = [this](std::string_view line) { printed.emplace_back(line); };
        o.monotonic = [this] { return now; };
        o.fallback_route_host = "127.0.0.1";
        return o;
    }
    std::shared_ptr<VoiceBotCall> new_call() { return std::make_shared<VoiceBotCall>(std::make_shared<ScriptedPort>()); }
    // The snapshot is compared as text, so the order of the keys and the form of a number (0
    // against 0.0) are part of what the tests hold fixed.
    std::string snapshot() { return orvane::common::py_json_dumps(manager->get_audio_debug()); }
    // Members that edit does not touch keep their defaults, which is why a test can rely on a
    // speech threshold of 400 without setting it.
    std::shared_ptr<VoiceBotConfigModel> config_with(const std::function<void(VoiceBotConfigModel&)>& edit) {
        auto c = std::make_shared<VoiceBotConfigModel>();
        edit(*c);
        return c;
    }

    std::vector<std::string> printed;
    double now = 1000.0;
    // The manager has to stay the last member. Its callbacks use printed and now, which are thus
    // set up before it is built and destroyed after it.
    std::unique_ptr<VoiceBotManager> manager = std::make_unique<VoiceBotManager>(options());
};

TEST_F(Manager, LogKeepsTheNewest500AndPrintsEveryLine) {
    for (int i = 1; i <= 501; ++i) manager->add_log("Zeile " + std::to_string(i), i == 501);
    const auto lines = manager->logs();
    ASSERT_EQ(lines.size(), 500u);
    EXPECT_NE(lines.front().find("] [VoiceBot] Zeile 2"), std::string::npos);
    EXPECT_EQ(printed.size(), 501u);
    // The last eight characters are a space, Zeile, a space and 1. This also shows that the
    // printed line is handed over without a line break at its end.
    EXPECT_EQ(printed.front().substr(printed.front().size() - 8), " Zeile 1");
    const std::regex detail(R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\] \[VoiceBot\] \[DEBUG\] Zeile 501)");
    const std::regex normal(R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\] \[VoiceBot\] Zeile 500)");
    EXPECT_TRUE(std::regex_match(lines.back(), detail)) << lines.back();
    EXPECT_TRUE(std::regex_match(lines[498], normal)) << lines[498];
    manager->add_log("Fehler\nTraceback");
    EXPECT_NE(manager->logs().back().find("Fehler\nTraceback"), std::string::npos) << "one entry";
}

TEST_F(Manager, LocalAddressTowardsThePbx) {
    struct Row {
        std::string host;
        long port;
        std::string fallback;
        std::string ip;
        bool logged;
    };
    const Row rows[] = {
        {"127.0.0.1", 5060, "127.0.0.1", "127.0.0.1", false},
        {"  127.0.0.1\t", 0, "127.0.0.1", "127.0.0.1", false},  // port 0 means 5060
        {"   ", 5060, "127.0.0.1", "127.0.0.1", false},          // blank: the fallback target
        {"127.0.0.1", 70000, "127.0.0.1", "127.0.0.1", true},   // no such port
        {"", 5060, "", "127.0.0.1", true},                       // nothing to route to
    };
    for (const Row& r : rows) {
        // A manager per row starts with an empty log, so one entry in it is enough to show that
        // the lookup failed.
        auto o = options();
        o.fallback_route_host = r.fallback;
        VoiceBotManager m(o);
        m.replace_config(config_with([&](VoiceBotConfigModel& c) {
            c.sipHost = r.host;
            c.sipPort = r.port;
        }));
        printed.clear();
        // The expected address is the same in each row, so it cannot tell a route that was found
        // from the last resort. The log check below separates the two cases.
        EXPECT_EQ(m.local_ip(), r.ip) << r.host;
        EXPECT_EQ(!m.logs().empty(), r.logged) << r.host;
        if (r.logged) {
            EXPECT_NE(m.logs()[0].find("Lokale IP nicht ermittelbar, SIP/RTP nutzt 127.0.0.1."), std::string::npos);
        }
    }
}

TEST_F(Manager, EveryRunHasItsOwnStopSignal) {
    const auto first = manager->begin_run(std::make_shared<VoiceBotConfigModel>());
    EXPECT_EQ(manager->run_signal(), first);
    manager->is_running = true;
    // Ending a run sets the signal that begin_run handed out, so a thread still holding first
    // learns that its run is over.
    manager->end_run();
    EXPECT_TRUE(first->is_set());
    EXPECT_FALSE(manager->is_running);
    manager->set_error_message("alt");
    // A new run gets a new signal object. Clearing the old one instead would let a thread of the
    // ended run carry on. Starting also clears the error text left from before.
    const auto second = manager->begin_run(std::make_shared<VoiceBotConfigModel>());
    EXPECT_NE(second, first);
    EXPECT_FALSE(second->is_set());
    EXPECT_TRUE(first->is_set()) << "a new start leaves the old run stopped";
    EXPECT_EQ(manager->error_message(), "");
    // The rows build on each other and must run in this order. The second takes back is_starting
    // before it sets is_running, the third takes back is_running before it sets an error, and the
    // last removes the error, which leaves stopped.
    const std::pair<std::function<void()>, std::string> status_rows[] = {
        {[&] { manager->is_starting = true; }, "starting"},
        {[&] { manager->is_starting = false; manager->is_running = true; }, "running"},
        {[&] { manager->is_running = false; manager->set_error_message("x"); }, "error"},
        {[&] { manager->set_error_message(""); }, "stopped"},
    };
    for (const auto& [set, status] : status_rows) {
        set();
        EXPECT_EQ(manager->status(), status);
    }
}

TEST_F(Manager, ConfigurationIsReplacedWhole) {
    const auto before = manager->config();
    EXPECT_EQ(before->speechThreshold, 400);
    EXPECT_EQ(before->sipUser, "ki_bot");
    EXPECT_EQ(before->outlookTenantId, "common");
    // Closed days are present with an empty list, and the days stay in week order because the text
    // is compared as a whole.
    EXPECT_EQ(orvane::common::py_json_dumps(before->openingHours),
              R"({"mo": ["08:00-12:00", "14:00-17:00"], "di": ["08:00-12:00", "14:00-17:00"], "mi": ["08:00-12:00"], )"
              R"("do": ["08:00-12:00", "14:00-17:00"], "fr": ["08:00-12:00"], "sa": [], "so": []})");
    manager->replace_config(config_with([](VoiceBotConfigModel& c) { c.speechThreshold = 700; }));
    EXPECT_EQ(before->speechThreshold, 400) << "a reader's copy stays as it was";
    EXPECT_EQ(manager->config()->speechThreshold, 700);
    // The clone comes back as a base type, so the cast checks that the derived type survived. A
    // cast to a reference throws on a wrong type and so fails the test.
    const auto copy = manager->config()->clone();
    EXPECT_EQ(dynamic_cast<VoiceBotConfigModel&>(*copy).speechThreshold, 700);
    EXPECT_EQ(copy->model_dump()["speechThreshold"], 700);
}

TEST_F(Manager, DetectionThresholdsFromTheConfiguration) {
    // A frame lasts 20 ms. The quotient is rounded with halves going to the even number and is at
    // least 2: 50 ms is 2.5 frames and gives 2, 70 ms is 3.5 and gives 4, 90 ms is 4.5 and gives
    // 4, and 20 ms is 1 and is raised to 2.
    const std::pair<long, long> rows[] = {{260, 13}, {80, 4}, {2000, 100}, {20, 2}, {30, 2}, {50, 2}, {70, 4}, {90, 4}};
    for (const auto& [ms, frames] : rows) {
        manager->replace_config(config_with([&](VoiceBotConfigModel& c) { c.bargeInMinMs = ms; }));
        EXPECT_EQ(manager->detection_thresholds().min_frames, frames) << ms;
    }
    manager->replace_config(config_with([](VoiceBotConfigModel& c) {
        c.speechThreshold = 300;
        c.bargeInThreshold = 2000;
        c.allowBargeIn = false;
    }));
    // The two levels are independent settings: a speech level of 300 leaves the level for
    // interrupting at 2000, and switching interruption off changes neither.
    const DetectionThresholds t = manager->detection_thresholds();
    EXPECT_EQ(t.speech, 300);
    EXPECT_EQ(t.barge_in, 2000);
    EXPECT_FALSE(t.allow_barge_in);
}

TEST_F(Manager, SnapshotBeforeAnyCallAndOfANewRecord) {
    EXPECT_EQ(snapshot(), R"({"phase": "idle"})");
    auto call = new_call();
    // The first request for a call's record creates it and makes it the one the snapshot shows.
    // Its phase time is 0 because the clock has not moved since.
    manager->debug_for_call(*call);
    EXPECT_EQ(snapshot(),
              R"({"phase": "idle", "rtp_tracking": false, "rtp_packets": 0, "rms": 0, "threshold": 400, "signal": false, )"
              R"("recorded_seconds": 0.0, "last_packet_age_seconds": null, "rtp_receiving": false, "phase_seconds": 0, )"
              R"("silence_remaining_seconds": null})");
    // A new run drops the current record, so the snapshot shrinks back to the phase alone and
    // shows nothing of the last run's call.
    manager->begin_run(std::make_shared<VoiceBotConfigModel>());
    EXPECT_EQ(snapshot(), R"({"phase": "idle"})");
}

TEST_F(Manager, SnapshotAgesAndDeadlines) {
    // The times are offsets from now: packet_ago and phase_ago lie in the past, deadline_in in the
    // future unless negative. The strings are the JSON text expected for them.
    struct Row {
        std::optional<double> packet_ago;
        std::optional<double> deadline_in;
        double phase_ago;
        std::string age, receiving, phase, silence;
    };
    // An age of exactly 1.0 still counts as receiving, and 1.5 does not. A deadline passed by 0.3
    // s and a phase that starts 1 s in the future both give 0, not a negative number. Halves round
    // to even, so 0.125 becomes 0.12. Without a packet the age is null and receiving is false.
    const Row rows[] = {
        {0.4, std::nullopt, 2.345, "0.4", "true", "2.35", "null"},
        {1.0, 0.5, 0.0, "1.0", "true", "0", "0.5"},
        {1.5, -0.3, 0.125, "1.5", "false", "0.12", "0"},
        {0.0, 0.0, -1.0, "0", "true", "0", "0"},
        {std::nullopt, 0.666, 10.0, "null", "false", "10.0", "0.67"},
    };
    auto call = new_call();
    manager->debug_for_call(*call);
    for (const Row& r : rows) {
        manager->edit_audio_debug(*call, [&](AudioDebugRecord& d) {
            d.last_packet_at = r.packet_ago ? std::optional<double>(now - *r.packet_ago) : std::nullopt;
            d.speech_deadline = r.deadline_in ? std::optional<double>(now + *r.deadline_in) : std::nullopt;
            d.phase_started_at = now - r.phase_ago;
        });
        const std::string s = snapshot();
        // The closing brace in the expected text ties these four members to the end of the
        // snapshot, so a partly matching number such as 0.5 against 0.55 cannot pass.
        EXPECT_NE(s.find("\"last_packet_age_seconds\": " + r.age + ", \"rtp_receiving\": " + r.receiving +
                         ", \"phase_seconds\": " + r.phase + ", \"silence_remaining_seconds\": " + r.silence + "}"),
                  std::string::npos)
            << s;
    }
}

TEST_F(Manager, RecordsBelongToTheirCall) {
    auto first = new_call(), second = new_call();
    // The handle is kept to show further down that asking again for the same call returns the same
    // record, not a fresh one with its counters at zero.
    const auto record = manager->debug_for_call(*first);
    manager->edit_audio_debug(*first, [](AudioDebugRecord& d) {
        d.rtp_packets = 7;
        d.recorded_seconds = 2.5;
        d.rms = 900;
        d.signal = true;
        d.speech_deadline = 5.0;
    });
    // The record took its threshold of 400 when it was created. The second call's record is
    // created after this change and therefore starts with 650.
    manager->replace_config(config_with([](VoiceBotConfigModel& c) { c.speechThreshold = 650; }));
    EXPECT_EQ(manager->debug_for_call(*first), record);
    EXPECT_EQ(manager->audio_debug_of(*first).threshold, 400) << "follows the next frame, not the configuration";
    now += 3;
    // A phase change clears what describes the moment, namely level, signal and speech deadline,
    // and restarts the phase time. The packet count and the recorded seconds belong to the whole
    // call and stay.
    manager->set_audio_phase(*first, "thinking");
    const AudioDebugRecord d = manager->audio_debug_of(*first);
    EXPECT_EQ(d.phase, "thinking");
    EXPECT_EQ(d.rms, 0);
    EXPECT_FALSE(d.signal);
    EXPECT_FALSE(d.speech_deadline);
    EXPECT_EQ(d.recorded_seconds, 2.5);
    EXPECT_EQ(d.rtp_packets, 7);
    EXPECT_EQ(d.phase_started_at, now);
    // Creating the second record moves the snapshot to it. The first stays reachable through its
    // own call.
    manager->debug_for_call(*second);
    EXPECT_NE(snapshot().find("\"threshold\": 650"), std::string::npos) << "the second call's record";
    EXPECT_EQ(manager->audio_debug_of(*first).phase, "thinking");
    manager->end_run();
    EXPECT_NE(snapshot().find(R"("phase": "stopped")"), std::string::npos);
    EXPECT_EQ(manager->audio_debug_of(*first).phase, "thinking") << "only the current record is marked";
}

TEST_F(Manager, ReaderWiringFeedsDiagnosticsAndReportsBargeIn) {
    auto port = std::make_shared<ScriptedPort>();
    auto call = std::make_shared<VoiceBotCall>(port);
    manager->debug_for_call(*call);
    auto reader = manager->make_call_audio_input(call);
    EXPECT_EQ(reader->rate(), 8000);
    // Thirteen frames of 20 ms are 260 ms of loud input, enough here for an interruption. The
    // level of 1500 is measured against 1000 and not against the speech threshold of 400, as the
    // snapshot below shows.
    port->add_levels(std::vector<long>(13, 1500), true);
    while (port->left() > 0) ASSERT_TRUE(reader->process_one_frame());
    EXPECT_NE(snapshot().find(R"("rms": 1500, "threshold": 1000, "signal": true)"), std::string::npos) << snapshot();
    // The interruption discards the port's pending output once, not once per loud frame.
    EXPECT_EQ(port->discards.load(), 1);
    ASSERT_FALSE(manager->logs().empty());
    EXPECT_NE(manager->logs().back().find(
                  "[DEBUG] Unterbrechung (Barge-In) während Sprachausgabe erkannt (RMS 1500 > 1000)."),
              std::string::npos);
    // With false as the last argument the report describes speech during processing. It writes its
    // own log line and leaves the output alone, so the discard count stays at 1.
    manager->report_barge_in(*call, 450, 400, false);
    EXPECT_NE(manager->logs().back().find("[DEBUG] Zwischendurch Gesprochenes während Verarbeitung erkannt (RMS 450 > 400)."),
              std::string::npos);
    EXPECT_EQ(port->discards.load(), 1);

    // A reader ended by an error says so once in the log.
    port->fail_reads_with("Verbindung weg");
    // The failing port is read by a second reader for the same call. This one runs through
    // start(), not frame by frame from the test, so its log line has to be polled for, up to 200
    // times 5 ms or about one second.
    reader = manager->make_call_audio_input(call);
    reader->start();
    for (int i = 0; i < 200 && manager->logs().back().find("beendet") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The reader is stopped before the lines are counted, so a second message written while
    // stopping would be counted too.
    reader->stop();
    int ended = 0;
    for (const auto& l : manager->logs()) ended += l.find("] [VoiceBot] Audioeingang des Anrufs beendet: Verbindung weg") != std::string::npos;
    EXPECT_EQ(ended, 1);
}

// Each sample becomes two bytes in the machine's own byte order.
std::string pcm(const std::vector<std::int16_t>& s) {
    std::string out(s.size() * 2, '\0');
    std::memcpy(out.data(), s.data(), out.size());
    return out;
}

TEST_F(Manager, TranscriptionAudioStatistics) {
    // A frame from level_frame has 160 samples or 320 bytes, so 50 frames are one second at 8000
    // Hz.
    auto frames = [](int n, long level) {
        std::string out;
        for (int i = 0; i < n; ++i) out += level_frame(level);
        return out;
    };
    std::vector<std::int16_t> sine, offset_sine;
    // One second of a sine with a period of 80 samples, which is 100 Hz. Its RMS is 3000 divided
    // by the root of 2, about 2121. The second signal is the same wave lifted by 1000.
    for (int i = 0; i < 8000; ++i) {
        const auto v = static_cast<std::int16_t>(std::lround(3000 * std::sin(2 * std::numbers::pi * i / 80.0)));
        sine.push_back(v);
        offset_sine.push_back(static_cast<std::int16_t>(v + 1000));
    }
    // Three frames of 320 bytes and 25 more samples give 1010 bytes or 505 samples. The odd count
    // leaves one sample of 800 without its opposite, so the mean is 800 / 505, about 1.58, printed
    // as 2. The peak is measured from that mean: 801.58, printed as 802.
    std::string loud_1010 = frames(3, 800) + level_frame(800, 25);
    struct Row {
        std::string audio;
        int rate;
        std::string line;
    };
    // The mean is taken off before RMS and peak are computed, so the lifted sine still shows 2121
    // and 3000. A level equal to the threshold does not count as above it. For 0, 0, -1 the mean
    // is -0.33 and prints as -0, and the peak of 0.67 prints as 1. Ten frames are 1600 samples,
    // which at 16000 Hz last 0.10 s.
    const Row rows[] = {
        {frames(50, 500), 8000, "Whisper-Eingang: 1.00 s, 8000 Hz PCM16 mono; RMS 500, Spitze 500, DC 0; 1.00 s über Schwelle 400."},
        {frames(50, 400), 8000, "Whisper-Eingang: 1.00 s, 8000 Hz PCM16 mono; RMS 400, Spitze 400, DC 0; 0.00 s über Schwelle 400."},
        {loud_1010, 8000, "Whisper-Eingang: 0.06 s, 8000 Hz PCM16 mono; RMS 800, Spitze 802, DC 2; 0.06 s über Schwelle 400."},
        {pcm(sine), 8000, "Whisper-Eingang: 1.00 s, 8000 Hz PCM16 mono; RMS 2121, Spitze 3000, DC 0; 1.00 s über Schwelle 400."},
        {pcm(offset_sine), 8000, "Whisper-Eingang: 1.00 s, 8000 Hz PCM16 mono; RMS 2121, Spitze 3000, DC 1000; 1.00 s über Schwelle 400."},
        {pcm({0, 0, -1}), 16000, "Whisper-Eingang: 0.00 s, 16000 Hz PCM16 mono; RMS 0, Spitze 1, DC -0; 0.00 s über Schwelle 400."},
        {frames(10, 500), 16000, "Whisper-Eingang: 0.10 s, 16000 Hz PCM16 mono; RMS 500, Spitze 500, DC 0; 0.10 s über Schwelle 400."},
    };
    ASSERT_EQ(loud_1010.size(), 1010u);
    for (const Row& r : rows) {
        manager->log_transcription_audio(r.audio, r.rate);
        const std::string line = manager->logs().back();
        EXPECT_NE(line.find("[DEBUG] " + r.line + " Keine Audiodaten gespeichert."), std::string::npos) << line;
    }
}

// The recognizer notes its arguments as one string per request and answers with spaces around the
// text, so a caller that trims the answer or changes an argument is noticed.
class RecordingRecognizer : public SpeechRecognizer {
public:
    std::string transcribe_pcm16(std::string_view audio, int rate, const std::string& language,
                                 const std::string& prompt) override {
        // The request is noted before the empty-audio check throws, so a failed request appears in
        // the list as well.
        calls.push_back(std::to_string(audio.size()) + "/" + std::to_string(rate) + "/" + language + "/[" + prompt + "]");
        if (audio.empty()) throw std::runtime_error("Whisper-Server antwortet nicht.");
        return "  Guten Tag ";
    }
    std::vector<std::string> calls;
};

TEST_F(Manager, TranscriptionGoesToTheRecognizerUnchanged) {
    auto recognizer = std::make_shared<RecordingRecognizer>();
    auto o = options();
    o.recognizer = recognizer;
    VoiceBotManager m(o);
    EXPECT_EQ(m.transcribe_audio(std::string(640, '\0'), 16000, "de"), "  Guten Tag ");
    // Empty audio is passed on like any other, and the recognizer's exception reaches the caller
    // instead of turning into an empty text.
    EXPECT_THROW(m.transcribe_audio("", 8000, "en"), std::runtime_error);
    EXPECT_EQ(recognizer->calls, (std::vector<std::string>{"640/16000/de/[]", "0/8000/en/[]"}));
    // Without a recognizer the manager throws too, so a missing one cannot be mistaken for
    // silence.
    EXPECT_THROW(manager->transcribe_audio("ab", 8000, "de"), std::runtime_error) << "no recognizer";
}

}  // namespace
}  // namespace orvane::voicebot
