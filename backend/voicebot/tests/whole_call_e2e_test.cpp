// The whole bot end to end, wired as in production: kamailio as the PBX
// (testing/kamailio/), the speech server's engine with fake-whisper-server
// as its whisper binary, fake-llm as the language-model server, the
// streaming engine on a tiny random-weight snapshot, termine.db in the test
// HOME, and a sipp caller through the PBX whose audio is this test's own
// PCMU socket sending espeak-ng speech at a 20 ms pace.
#include "caller_media.h"
#include "whole_call_rig.h"

#include "voicebot/debug_socket.h"
#include "voicebot/voicebot_manager.h"

#include "backend_launcher.h"
#include "orvane/common/sqlite.h"
#include "orvane/testing/fake_llm.h"
#include "orvane/testing/isolated_home.h"
#include "orvane/testing/loopback_port.h"
#include "orvane/testing/tts_fixtures.h"
#include "speech_server/app.h"
#include "telephony/udp_socket.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>

namespace orvane::voicebot {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using voicebot::testing::CallerMedia;
using voicebot::testing::KamailioPbx;
using voicebot::testing::Received;
using telephony::testing::PeerProcess;

constexpr const char* kTranscript = "Ich hätte gern morgen um zehn Uhr einen Termin.";
constexpr const char* kCaller = "0301234567";

// A port counts as free if it can be bound on loopback. The socket is closed again at once, so the
// answer holds for that moment and another process may still take the port. If no socket can be
// opened, the bind fails and the port counts as taken.
bool tcp_port_free(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// A port free for UDP and TCP, and the next one for TCP (baresip also
// listens on TCP at its SIP port and on TLS at the next one).
int free_port_for_baresip() {
    // The bound of 65000 keeps p + 1 inside the range of port numbers. After 50 attempts the last
    // line settles for a port checked for UDP alone.
    for (int i = 0; i < 50; ++i) {
        const int p = telephony::testing::free_udp_port();
        if (p < 65000 && tcp_port_free(p) && tcp_port_free(p + 1)) return p;
    }
    return telephony::testing::free_udp_port();
}

int free_tcp_port() {
    // The candidates come from the UDP helper and are then checked for TCP. If none fits in 50
    // attempts the result is 0, which is not a usable port.
    for (int i = 0; i < 50; ++i) {
        const int p = telephony::testing::free_udp_port();
        if (tcp_port_free(p)) return p;
    }
    return 0;
}

// One command to baresip's ctrl_tcp module (a netstring of JSON).
bool baresip_command(int port, const std::string& command) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (ok) {
        // The command is inserted as it is, so it must not contain quotes or backslashes. For
        // hangup the JSON is 44 bytes long and the frame reads 44:{...}, with the comma as its end
        // mark.
        const std::string json = R"({"command":")" + command + R"(","params":"","token":"t"})";
        const std::string frame = std::to_string(json.size()) + ":" + json + ",";
        ok = ::send(fd, frame.data(), frame.size(), 0) == static_cast<ssize_t>(frame.size());
        // Waiting for a reply keeps the connection open until baresip has answered or closed it.
        // The reply is not looked at: true means that the command was sent in full, not that it
        // was carried out.
        char reply[256];
        (void)::recv(fd, reply, sizeof reply, 0);
    }
    ::close(fd);
    return ok;
}

std::size_t thread_count() {
    // Linux lists each thread of the process as one entry in this directory, the calling thread
    // included.
    return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator()));
}

// The fixture builds the surroundings of a call but does not start the bot. Each test calls
// start() itself, so it can first change the model's answers or the configuration.
class WholeCall : public orvane::testing::IsolatedHomeTest {
protected:
    void SetUp() override {
        IsolatedHomeTest::SetUp();
        // The skip comes before the members are built. GoogleTest still runs TearDown afterwards,
        // which is why that method checks its pointers before using them.
        if (!voicebot::testing::sip_peers_available() || !telephony::testing::on_path("espeak-ng") ||
            !telephony::testing::on_path("sox")) {
            GTEST_SKIP() << "kamailio, sipp, espeak-ng oder sox fehlt";
        }
        pbx = std::make_unique<KamailioPbx>(home() / "pbx", "ki_bot", "geheim");

        // The caller's words: German speech as 8 kHz µ-law (speech.wav, speech.ul).
        ASSERT_NO_THROW(voicebot::testing::espeak_ulaw(home(), "speech", kTranscript));

        // The date has to be set before booking_call() is used below, because that method puts it
        // into the model's answer.
        slot_date = voicebot::testing::next_weekday();
        const Json booking = booking_call();
        // The chat answers are handed out in turn: a short text for the request that warms the
        // model up, then the booking as a tool call, then a closing sentence. The first must stay,
        // or the warm-up would use up the booking before the caller has spoken.
        llm = std::make_unique<orvane::testing::FakeLlm>(
            home() / "fake-llm",
            Json{{"routes",
                  {{"GET /api/tags", {{"json", {{"models", Json::array({{{"name", "qwen2.5:7b"}}})}}}}},
                   {"POST /api/chat",
                    Json::array({{{"ollama_chat", {{"steps", Json::array({"Gern."})}}}},
                                 {{"ollama_chat", {{"steps", Json::array({{{"content", ""}, {"tool_calls", Json::array({booking})}}})}}}},
                                 {{"ollama_chat", {{"steps", Json::array({"Ihr Termin ist eingetragen."})}}}}})}}}});

        // The snapshot goes into the folder that config() gives as the path of the speech model,
        // so it has to be on disk before the bot starts.
        tts_fixtures::write_qwen_fixture(home() / "qwen", tts_fixtures::qwen_fixture(7, tts_fixtures::qwen_small_shape(), tts_fixtures::SteerEos::Never), 1);

        VoiceBotManagerOptions o;
        o.preview_directory = home() / "previews";
        // A port picked at run time keeps the bot from colliding with a SIP program already
        // running on the machine.
        o.sip_worker.local_sip_port = telephony::testing::free_udp_port();
        manager = std::make_shared<VoiceBotManager>(std::move(o));

        // The speech server hands the manager its transcription, as in the backend.
        app = voicebot::testing::speech_server_saying(home(), manager, kTranscript);
    }
    void TearDown() override {
        // The order matters. The bot stops first, while the PBX still runs to take its sign-off
        // and the speech server still exists for a transcription in progress. The PBX goes last,
        // once nothing talks to it.
        if (manager) manager->stop();
        if (app) app->on_shutdown();
        app.reset();
        manager.reset();
        llm.reset();
        pbx.reset();
        IsolatedHomeTest::TearDown();
    }

    // The configuration reads the PBX port and the model server's address, so it can be built only
    // after SetUp. A new object comes back each time, so a test may change its own.
    std::shared_ptr<VoiceBotConfigModel> config() const {
        auto c = std::make_shared<VoiceBotConfigModel>();
        c->ttsModel = std::string(tts::frontend::QWEN_MODELS[1]);
        // The path entry makes the bot load the small snapshot under the real model's name.
        c->ttsModelPaths[c->ttsModel] = (home() / "qwen").string();
        c->sipHost = "127.0.0.1";
        c->sipPort = pbx->port();
        c->sipUser = "ki_bot";
        c->sipPassword = "geheim";
        c->llmUrl = llm->url();
        c->appointmentDbPath = (home() / "termine.db").string();
        c->greetingText = "Praxis Sonnenschein, guten Tag.";
        c->successText = "Vielen Dank, auf Wiederhören.";
        return c;
    }
    // The model's booking of `slot_date` at 10:00.
    Json booking_call() const {
        // A braced list of pairs with text keys becomes a JSON object, so the number of braces
        // matters here. The arguments are passed as an object, not as JSON inside a string.
        return {{"function",
                 {{"name", "book_appointment"},
                  {"arguments",
                   {{"date", slot_date},
                    {"time", "10:00"},
                    {"patient_name", "Erika Muster"},
                    {"patient_birthdate", "01.01.1980"},
                    {"reason", "Kontrolle"}}}}}};
    }
    // The condition is tested before the time, so one that already holds returns at once. It runs
    // on the test's own thread every 10 ms and should be cheap and free of side effects that
    // cannot be repeated.
    bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }
    // Log lines begin with a timestamp, so the text is compared with the end of the line. A line
    // that goes on after the text does not count.
    bool logged(const std::string& line) const {
        for (const auto& l : manager->logs()) {
            if (l.size() >= line.size() && l.compare(l.size() - line.size(), line.size(), line) == 0) return true;
        }
        return false;
    }
    std::string log_text() const {
        std::string all;
        for (const auto& l : manager->logs()) all += l + "\n";
        return all;
    }

    std::unique_ptr<KamailioPbx> pbx;
    std::unique_ptr<orvane::testing::FakeLlm> llm;
    std::shared_ptr<VoiceBotManager> manager;
    std::unique_ptr<speech_server::SpeechServerApp> app;
    std::string slot_date;
};

TEST_F(WholeCall, SippCallerBooksAndTheBotHangsUpWithDigest) {
    ASSERT_TRUE(manager->start(config()));
    // A true result means that the start was accepted. Loading the model and registering go on
    // afterwards, so the status has to be waited for before a call is placed.
    ASSERT_TRUE(wait_until([&] { return manager->status() == "running"; }, 60s)) << log_text();

    // The socket has to exist before sipp starts, because its port goes into the call offer as the
    // place to send audio to.
    CallerMedia media;
    PeerProcess caller(voicebot::testing::sipp_caller_speaking(*pbx, "ki_bot", media.port()), home() / "caller.out");
    // The caller waits until the bot listens. Words sent earlier would fall into the greeting and
    // might not be taken as the caller's turn.
    ASSERT_TRUE(wait_until([&] { return manager->get_audio_debug()["phase"] == "listening"; }, 30s))
        << telephony::testing::read_text(home() / "caller.out") << log_text();
    media.speak(telephony::testing::read_text(home() / "speech.ul"));

    // sipp exits with 0 when its scenario has run to the end, so this one check covers the call
    // from the offer to the hang-up.
    ASSERT_EQ(caller.wait(80), 0) << telephony::testing::read_text(home() / "caller.out") << log_text();
    EXPECT_TRUE(logged("Patient: " + std::string(kTranscript))) << log_text();
    // The PBX answers the first BYE with 401 and a challenge. This line shows that the bot
    // repeated the request with its credentials instead of leaving the call open at the PBX.
    EXPECT_TRUE(logged("SIP-BYE erhielt 401; authentifizierter BYE wurde erneut gesendet.")) << log_text();

    orvane::common::sqlite::Database db(home() / "termine.db");
    // The status picks out rows written by the bot. Phone and start time are matched as parts of
    // the column, so the test does not fix the format around them.
    auto row = db.prepare("SELECT patient_phone, start_time FROM termine WHERE status = 'booked_by_voicebot'");
    ASSERT_TRUE(row.step());
    EXPECT_NE(row.columnText(0).find(kCaller), std::string::npos);
    EXPECT_NE(row.columnText(1).find(slot_date), std::string::npos);

    // The bot's RTP: PCMU, sequence +1 and timestamp +160 per packet, paced
    // at 20 ms (p99 within 2 ms), with voiced reply audio.
    const std::vector<Received> packets = media.received();
    // More than 50 packets are more than one second of audio, and they guarantee at least 50 gaps,
    // so the index into gaps further down stays valid.
    ASSERT_GT(packets.size(), 50u);
    std::vector<double> gaps;
    bool voiced = false;
    for (std::size_t i = 0; i < packets.size(); ++i) {
        // Payload type 0 is PCMU in the standard RTP profile.
        EXPECT_EQ(packets[i].payload_type, 0);
        voiced = voiced || packets[i].voiced;
        if (i == 0) continue;
        // The cast keeps the check right when the 16-bit number wraps: from 65535 to 0 the
        // difference is -65535, which becomes 1. The timestamp step of 160 is 20 ms at 8000
        // samples a second.
        EXPECT_EQ(static_cast<std::uint16_t>(packets[i].seq - packets[i - 1].seq), 1);
        EXPECT_EQ(packets[i].timestamp - packets[i - 1].timestamp, 160u);
        gaps.push_back((packets[i].at_seconds - packets[i - 1].at_seconds) * 1000.0);
    }
    EXPECT_TRUE(voiced);
    // Sorting by distance from 20 ms puts early and late packets on the same scale. With 200 gaps
    // the value read below is at index 198, so the two worst are the last entries and one of them
    // is left out.
    std::sort(gaps.begin(), gaps.end(), [](double a, double b) { return std::abs(a - 20) < std::abs(b - 20); });
    // The 2 ms goal holds on an idle machine; on a loaded one the transmit
    // tick is scheduled late now and then, hence the generous bound here.
    const double p99_deviation = std::abs(gaps[gaps.size() * 99 / 100] - 20.0);
    RecordProperty("rtp_interval_p99_deviation_ms", std::to_string(p99_deviation));
    std::printf("RTP-Abstand: p99-Abweichung von 20 ms = %.2f ms (%zu Pakete)\n", p99_deviation, packets.size());
    EXPECT_LE(p99_deviation, 6.0);

    manager->stop();
    // The sign-off may be logged after stop() has returned, so it is waited for.
    EXPECT_TRUE(wait_until([&] { return logged("SIP-Client abgemeldet."); }, 2s));
}

// The caller says "Hallo?" while the booking waits for a calendar that
// another writer holds. Released at the barge-in, the booking commits and
// the caller hears the goodbye and the bot's BYE; held past the booking's
// lock wait, the refusal reaches the model as the tool's result before the
// caller's new words, and the model's second booking is the only row.
TEST_F(WholeCall, CallerTalkingWhileTheBookingWaitsForTheCalendarLosesNothing) {
    struct Case {
        const char* what;
        bool release_at_barge_in;  // else: once the model is asked again
        std::vector<std::string> next_roles;  // of the request after the booking; empty: none
    };
    // In the longer list, index 3 is the assistant's booking request and index 4 the tool's
    // refusal. The caller's new words stand at the end, so the model reads the failed booking
    // before it answers them.
    const std::vector<Case> cases = {
        {"lock released at the barge-in", true, {}},
        {"lock held past the booking's wait", false,
         {"system", "assistant", "user", "assistant", "tool", "assistant", "user"}},
    };
    ASSERT_NO_THROW(voicebot::testing::espeak_ulaw(home(), "hallo", "Hallo?"));
    // The same booking is reused as a scripted answer in both cases, with the same date and time,
    // so a booking made twice would show up in the row count.
    const Json books = {{"ollama_chat", {{"steps", Json::array({{{"content", ""}, {"tool_calls", Json::array({booking_call()})}}})}}}};
    // One running bot serves both cases. Requests and log lines pile up across them, which is why
    // each case below measures from its own starting point.
    ASSERT_TRUE(manager->start(config()));
    ASSERT_TRUE(wait_until([&] { return manager->status() == "running"; }, 60s)) << log_text();

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Pre-warm, then the booking, then (asked again) the booking once more.
        llm->set_routes(Json{{"GET /api/tags", {{"json", {{"models", Json::array({{{"name", "qwen2.5:7b"}}})}}}}},
                             {"POST /api/chat", Json::array({{{"ollama_chat", {{"steps", Json::array({"Gern."})}}}}, books})}});
        // The count starts after the new script is set. Within a case, request 1 is the warm-up,
        // request 2 brings the booking and request 3 means that the model was asked again.
        const std::size_t chats_before = llm->requests_to("/api/chat").size();
        const auto chats = [&] { return llm->requests_to("/api/chat").size() - chats_before; };
        // Without this mark the second case would find the log lines of the first and go on before
        // its own events have happened.
        const std::size_t logs_before = manager->logs().size();
        const auto logged_since = [&](const std::string& part) {
            const std::vector<std::string> all = manager->logs();
            for (std::size_t i = std::min(logs_before, all.size()); i < all.size(); ++i)
                if (all[i].find(part) != std::string::npos) return true;
            return false;
        };

        CallerMedia media;
        PeerProcess caller(voicebot::testing::sipp_caller_speaking(*pbx, "ki_bot", media.port()), home() / "caller.out");
        ASSERT_TRUE(wait_until([&] { return manager->get_audio_debug()["phase"] == "listening"; }, 30s))
            << telephony::testing::read_text(home() / "caller.out") << log_text();
        // The practice's database screen, say, writes while the caller books.
        orvane::common::sqlite::Database writer(home() / "termine.db", orvane::common::sqlite::Database::Mode::ReadWrite);
        // Rows of the case before are removed, so the count at the end is this case's own. This
        // runs before the transaction and is committed by itself.
        writer.exec("DELETE FROM termine");
        // BEGIN IMMEDIATE takes SQLite's write lock at once, not at the first write. It is taken
        // before the caller speaks, so the booking is certain to find the calendar locked.
        writer.exec("BEGIN IMMEDIATE");
        bool held = true;
        media.speak(telephony::testing::read_text(home() / "speech.ul"));

        // This line marks the point where the model's booking has arrived. Speaking before it
        // would add to the caller's first turn instead of interrupting the booking.
        ASSERT_TRUE(wait_until([&] { return logged_since("-> KI bestätigt Buchung!"); }, 30s)) << log_text();
        media.speak(telephony::testing::read_text(home() / "hallo.ul"));
        ASSERT_TRUE(wait_until([&] { return logged_since("Zwischendurch Gesprochenes während Verarbeitung erkannt"); }, 10s))
            << log_text();
        if (c.release_at_barge_in) {
            // The lock is released while the booking is still waiting for it, so the booking goes
            // through on its first attempt and the interruption must not undo it.
            writer.exec("COMMIT");
            held = false;
        }
        // The call ends with the bot's BYE, or the model is asked again.
        std::optional<int> exit_code;
        ASSERT_TRUE(wait_until(
            [&] {
                // A wait of 0 asks whether sipp has ended without blocking. The code is kept once
                // it is there, so the process is not asked again after its end.
                if (!exit_code) exit_code = caller.wait(0);
                return exit_code || chats() >= 3;
            },
            40s))
            << log_text();
        // In the second case the lock has outlasted the first booking by now. It must go before
        // the model's second booking writes, or that one would be refused as well.
        if (held) {
            writer.exec("COMMIT");
            held = false;
        }
        const std::vector<Json> requests = llm->requests_to("/api/chat");
        if (c.next_roles.empty()) {
            // A finished booking leads straight to the goodbye. A third request would mean that
            // the caller's interjection had restarted the conversation.
            EXPECT_EQ(chats(), 2u) << "the model was asked again after the booking";
        } else {
            ASSERT_GE(chats(), 3u);
            // The index skips the requests of earlier cases and this case's warm-up and booking.
            // The body was recorded as text and has to be parsed a second time.
            const Json messages = Json::parse(requests[chats_before + 2]["body"].get<std::string>())["messages"];
            std::vector<std::string> roles;
            for (const Json& m : messages) roles.push_back(m["role"]);
            EXPECT_EQ(roles, c.next_roles) << messages.dump(1);
            // The role check above does not stop the test, so the length is checked before fixed
            // positions are read.
            if (messages.size() == c.next_roles.size()) {
                EXPECT_EQ(messages[3]["tool_calls"][0]["function"]["name"], "book_appointment");
                // SQLite's own message reaches the model inside the tool's result, so the model
                // can tell that the booking failed and try again.
                EXPECT_EQ(messages[4]["content"], "Datenbankfehler bei Buchung: database is locked");
            }
        }
        // In the second case the caller is still on the line at this point, and the call has to
        // end in the regular way after the repeated booking.
        if (!exit_code) exit_code = caller.wait(60);
        EXPECT_EQ(exit_code, 0) << telephony::testing::read_text(home() / "caller.out") << log_text();
        EXPECT_TRUE(logged_since("KI: Vielen Dank, auf Wiederhören.")) << log_text();
        auto rows = writer.prepare("SELECT count(*) FROM termine WHERE status = 'booked_by_voicebot'");
        ASSERT_TRUE(rows.step());
        // One row means that the booking was neither lost to the interruption nor written twice.
        EXPECT_EQ(rows.columnInt(0), 1);
        // The call has to be gone before the next case begins, or the old call could still take
        // part in the next one's waits and counts.
        ASSERT_TRUE(wait_until([&] { return manager->active_calls() == 0; }, 10s));
    }
}

TEST_F(WholeCall, MediaThroughARelayIsLatchedTranscribedAndAnsweredThere) {
    ASSERT_TRUE(manager->start(config()));
    ASSERT_TRUE(wait_until([&] { return manager->status() == "running"; }, 60s)) << log_text();

    // The SDP names `announced`, which never sends; the caller's audio comes
    // from a relay on another address.
    telephony::testing::LoopbackPeer announced;
    // Linux treats the whole 127 range as loopback, so a second address is available without
    // setup. It has to differ from the announced one, or there would be no change of source to
    // notice.
    CallerMedia relay("127.0.0.2");
    PeerProcess caller(voicebot::testing::sipp_caller_speaking(*pbx, "ki_bot", announced.port()), home() / "caller.out");
    ASSERT_TRUE(wait_until([&] { return manager->get_audio_debug()["phase"] == "listening"; }, 30s))
        << telephony::testing::read_text(home() / "caller.out") << log_text();
    // The bot's media port: where its packets to the announced address come from.
    std::optional<std::pair<telephony::Bytes, telephony::UdpAddress>> first;
    // Each attempt waits up to 10 ms for a packet and stores it inside the condition. The sender's
    // address of the first one is the bot's media address, which the test cannot know beforehand.
    ASSERT_TRUE(wait_until([&] { return announced.socket.wait_readable(0.01) && (first = announced.socket.receive(2048)); }, 5s));
    // The relay learned nothing from the call setup, since the offer names the other socket, so it
    // has to be told where to send.
    relay.send_to(first->second);
    // 1.5 s of silence first: the bot latches after a second.
    relay.speak(std::string(12000, '\xff') + telephony::testing::read_text(home() / "speech.ul"));

    ASSERT_EQ(caller.wait(80), 0) << telephony::testing::read_text(home() / "caller.out") << log_text();
    // The expected text stops after the address because the relay's port differs from run to run.
    EXPECT_NE(log_text().find("Symmetrisches RTP: von 127.0.0.1 kam nichts; Empfang und Sendung laufen ab jetzt über ('127.0.0.2', "),
              std::string::npos)
        << log_text();
    // The words were sent from the relay alone, so this line proves that the bot listened to the
    // new source.
    EXPECT_TRUE(logged("Patient: " + std::string(kTranscript))) << log_text();
    const std::vector<Received> packets = relay.received();
    // Receiving from the relay would not be enough: voiced packets here show that the bot's own
    // audio moved to that address too.
    EXPECT_TRUE(std::any_of(packets.begin(), packets.end(), [](const Received& r) { return r.voiced; }))
        << "no reply reached the relay";
}

TEST_F(WholeCall, BaresipCallerHangsUpDuringAStalledLongAnswer) {
    if (!telephony::testing::on_path("baresip")) GTEST_SKIP() << "baresip fehlt";
    // The language model stalls 2.5 s (the think text plays) before a long answer.
    llm->set_routes(Json{
        {"GET /api/tags", {{"json", {{"models", Json::array({{{"name", "qwen2.5:7b"}}})}}}}},
        {"POST /api/chat",
         Json::array({{{"ollama_chat", {{"steps", Json::array({"Gern."})}}}},
                      {{"ollama_chat",
                        {{"steps", Json::array({{{"content", "Gern erkläre ich Ihnen unsere Sprechzeiten ausführlich. "}, {"pause_ms", 2500}},
                                                "Montags sind wir von acht bis zwölf Uhr da. ",
                                                "Dienstags von acht bis zwölf und von vierzehn bis achtzehn Uhr. ",
                                                "Mittwochs nur vormittags, und donnerstags wieder ganztags. "})}}}}})}});
    // The change stays in this test, as config() returned an object of its own. The think text
    // fills the pause while the model is silent.
    auto cfg = config();
    cfg->thinkText = "Einen Moment bitte.";
    ASSERT_TRUE(manager->start(cfg));
    ASSERT_TRUE(wait_until([&] { return manager->status() == "running"; }, 60s)) << log_text();

    const fs::path dir = home() / "baresip";
    // The folders must exist before sox and the file streams below write into them, as an output
    // stream does not create missing folders.
    fs::create_directories(dir / "cfg");
    fs::create_directories(dir / "dump");
    // Silence after the words: baresip ends the call when its file ends.
    PeerProcess sox({"sox", (home() / "speech.wav").string(), "-r", "16000", "-c", "1", "-b", "16",
                     (dir / "caller.wav").string(), "pad", "0", "40"},
                    dir / "sox.out");
    // sox has to be finished before baresip opens the file. The 40 s of silence it adds keep the
    // caller on the line during the answer.
    ASSERT_EQ(sox.wait(30), 0);
    // Three ports are needed: one for SIP, one for audio and one for the control connection that
    // later sends the hang-up.
    const int sip_port = free_port_for_baresip();
    const int rtp_port = telephony::testing::free_udp_port();
    const int ctrl_port = free_tcp_port();
    // The stream is a temporary, so the file is written and closed at the end of the statement and
    // complete when baresip starts.
    std::ofstream(dir / "cfg" / "config")
        << "sip_listen 127.0.0.1:" << sip_port << "\n"
        << "sip_trans_def udp\nnet_interface 127.0.0.1\n"
        << "audio_player aubridge,nowhere\naudio_alert aubridge,nowhere\n"
        << "audio_source aufile," << (dir / "caller.wav").string() << "\n"
        << "ausrc_srate 16000\nauplay_srate 16000\nausrc_channels 1\nauplay_channels 1\n"
        << "rtp_ports " << rtp_port << "-" << rtp_port + 1 << "\n"
        << "module_path /usr/lib/baresip/modules\n"
        << "module g722.so\nmodule aufile.so\nmodule aubridge.so\nmodule sndfile.so\nmodule account.so\n"
        << "module menu.so\nmodule ctrl_tcp.so\nctrl_tcp_listen 127.0.0.1:" << ctrl_port << "\n"
        << "snd_path " << (dir / "dump").string() << "\n";
    // With regint=0 baresip does not register and simply dials. G722 is the one codec offered, so
    // this call runs on 16 kHz audio, unlike the PCMU calls of the sipp tests.
    std::ofstream(dir / "cfg" / "accounts") << "<sip:0309876543@127.0.0.1>;regint=0;audio_codecs=G722\n";
    // The count is taken with the bot running and no call yet, so what comes on top belongs to the
    // call and has to be gone after it.
    const std::size_t threads_before = thread_count();
    PeerProcess caller({"baresip", "-f", (dir / "cfg").string(), "-e",
                        "/dial sip:ki_bot@127.0.0.1:" + std::to_string(pbx->port()), "-n", "127.0.0.1"},
                       dir / "baresip.out");

    // Hang up while the long answer plays.
    ASSERT_TRUE(wait_until([&] { return logged("Patient: " + std::string(kTranscript)); }, 60s))
        << log_text() << telephony::testing::read_text(dir / "baresip.out");
    // The transcript was waited for first, so this phase belongs to the reply and not to the
    // greeting. The hang-up then meets a bot that is sending audio.
    ASSERT_TRUE(wait_until([&] { return manager->get_audio_debug()["phase"] == "playing"; }, 20s)) << log_text();
    ASSERT_TRUE(baresip_command(ctrl_port, "hangup")) << telephony::testing::read_text(dir / "baresip.out");

    // Just the start of the line is compared, because the status in the brackets is not what this
    // test is about.
    ASSERT_TRUE(wait_until(
        [&] {
            for (const auto& l : manager->logs()) {
                if (l.find("] Anruf beendet (Status: ") != std::string::npos) return true;
            }
            return false;
        },
        20s))
        << log_text();
    EXPECT_TRUE(wait_until([&] { return manager->get_audio_debug()["phase"] == "ended"; }, 5s));
    EXPECT_TRUE(wait_until([&] { return manager->active_calls() == 0; }, 5s));
    // The caller ended the call: the bot sends no BYE of its own.
    const std::string log = log_text();
    // The traced message would begin with BYE right after the address line. The bot's answer to
    // the caller's BYE begins with SIP/2.0 and does not match.
    EXPECT_EQ(log.find(std::string(kSipTraceSent) + " (('127.0.0.1', " + std::to_string(pbx->port()) + ")):\nBYE"),
              std::string::npos)
        << log;
    EXPECT_FALSE(logged("SIP-BYE erhielt 401; authentifizierter BYE wurde erneut gesendet."));
    caller.end();
    // Threads of the call may end a little after it is reported as over, so the count is polled.
    // Fewer than before is fine; a lasting surplus means that the call left a thread behind.
    EXPECT_TRUE(wait_until([&] { return thread_count() <= threads_before; }, 10s)) << thread_count() << " > " << threads_before;

    // The time runs from the request to the logged sign-off, not just to the return of stop(). The
    // wait may take 2 s, so a slow sign-off fails at the stricter bound below with the line
    // already logged.
    const auto before_stop = std::chrono::steady_clock::now();
    manager->stop();
    ASSERT_TRUE(wait_until([&] { return logged("SIP-Client abgemeldet."); }, 2s));
    EXPECT_LT(std::chrono::steady_clock::now() - before_stop, 1500ms);
}

}  // namespace
}  // namespace orvane::voicebot
