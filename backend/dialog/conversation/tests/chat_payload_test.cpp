/*
 * Checks the request sent to /api/chat down to its bytes, then the pre-warm call that posts such a
 * request and returns the prompt time in seconds. Golden files hold the expected bodies, and the
 * fixture's fake server supplies the replies and records what it received. The later tests cover
 * failures: error status, unreadable answers, silence, and answers that exceed a size or time
 * bound.
 */
#include "dialog/conversation/chat_payload.h"
#include "dialog/conversation/prewarm.h"

#include "dialog_fixture.h"

#include <fstream>
#include <sstream>

namespace orvane::dialog::conversation::test {
namespace {

// Reads in binary mode so that the comparison is byte for byte. A file that cannot be opened gives
// an empty string, which then fails the comparison with a real body.
std::string golden(const std::string& name) {
    std::ifstream in(std::string(CONVERSATION_GOLDEN_DIR) + "/" + name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The umlauts, the line break and the emoji take the serializer through its escaping; plain ASCII
// text would not show a difference there.
const Json kHistory = Json::array({Json{{"role", "system"}, {"content", "Du bist die Telefonassistenz der Praxis Müller.\n"}},
                                   Json{{"role", "user"}, {"content", "Hallo, ich hätte gern einen Termin 😀"}}});

class ChatPayloadTest : public DialogTest {};

TEST_F(ChatPayloadTest, BodyIsWhatPythonsJsonDumpsWrites) {
    EXPECT_EQ(chat_body(chat_payload("llama3.1:8b", 0.7, kHistory)), golden("chat_body.json"));
}

// A default that is replaced keeps its place and a new option goes to the end: num_ctx 8192 stays
// second although it was passed first, and top_k follows. The temperature among the extra options
// wins over the 0.2 argument.
TEST_F(ChatPayloadTest, OptionsKeepTheirOrderAndMayReplaceTheDefaults) {
    const Json plain = chat_payload("m", 0.2, Json::array());
    EXPECT_EQ(plain["options"].dump(), R"({"temperature":0.2,"num_ctx":4096})");
    const Json extra = chat_payload("m", 0.2, Json::array(), Json{{"num_ctx", 8192}, {"top_k", 5}, {"temperature", 1.0}});
    EXPECT_EQ(extra["options"].dump(), R"({"temperature":1.0,"num_ctx":8192,"top_k":5})");
    std::vector<std::string> keys;
    // The order of the keys is part of the bytes sent, so it is checked as a list and not as a
    // set.
    for (const auto& [k, v] : plain.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"model", "messages", "stream", "think", "tools", "keep_alive", "options"}));
}

TEST_F(ChatPayloadTest, AddressHasOneSlashBeforeApi) {
    for (const char* base : {"http://h:1", "http://h:1/", "http://h:1///"}) EXPECT_EQ(chat_url(base), "http://h:1/api/chat");
}

TEST_F(ChatPayloadTest, PrewarmSendsTheDocumentedBytesAndReturnsPromptSeconds) {
    // The replies are used up in order, one per call below. The server reports nanoseconds, so
    // 2.5e9 becomes 2.5; a missing, null or zero duration gives 0.0 and no error.
    script_chat(Json::array({Json{{"json", {{"done", true}, {"prompt_eval_duration", 2.5e9}}}},
                             Json{{"json", {{"done", true}}}},
                             Json{{"json", {{"prompt_eval_duration", nullptr}}}},
                             Json{{"json", {{"prompt_eval_duration", 0}}}}}));
    const Json first_message = Json::array({kHistory[0]});
    // The calls differ in their trailing slashes, yet the same target is expected for all of them.
    EXPECT_DOUBLE_EQ(prewarm_llm(llm().url() + "//", "llama3.1:8b", 0.7, first_message), 2.5);
    EXPECT_DOUBLE_EQ(prewarm_llm(llm().url(), "llama3.1:8b", 0.7, first_message), 0.0);
    EXPECT_DOUBLE_EQ(prewarm_llm(llm().url() + "/", "llama3.1:8b", 0.7, first_message), 0.0);
    EXPECT_DOUBLE_EQ(prewarm_llm(llm().url(), "llama3.1:8b", 0.7, first_message), 0.0);
    const auto requests = llm().requests();
    ASSERT_EQ(requests.size(), 4u);
    for (const auto& r : requests) {
        EXPECT_EQ(r["target"], "/api/chat");
        EXPECT_EQ(r["body"], golden("prewarm_body.json"));
    }
    bool json_type = false;
    for (const auto& h : requests[0]["headers"]) {
        if (h[0] == "Content-Type" && h[1] == "application/json") json_type = true;
        // With an Expect header a client may hold the body back until the server sends an interim
        // answer, which would delay the request.
        EXPECT_NE(h[0], "Expect");
    }
    EXPECT_TRUE(json_type);
}

TEST_F(ChatPayloadTest, PrewarmRaisesEveryFailure) {
    // One reply per call: an error status, a body that is no JSON, a duration that is text, and
    // silence.
    script_chat(Json::array({Json{{"status", 404}, {"json", {{"error", "model not found"}}}},
                             Json{{"body", "kein json"}},
                             Json{{"json", {{"prompt_eval_duration", "viel"}}}},
                             Json{{"hang", true}}}));
    const Json history = Json::array({kHistory[0]});
    // Caught by hand because the kind and the start of the message are checked, not just the type.
    try {
        prewarm_llm(llm().url(), "m", 0.7, history);
        FAIL() << "404 accepted";
    } catch (const LlmHttpError& e) {
        EXPECT_EQ(e.kind(), LlmHttpError::Kind::status);
        EXPECT_EQ(std::string(e.what()).rfind("Der Server kennt die angefragte Adresse nicht.", 0), 0u) << e.what();
    }
    EXPECT_THROW(prewarm_llm(llm().url(), "m", 0.7, history), std::runtime_error);
    EXPECT_THROW(prewarm_llm(llm().url(), "m", 0.7, history), std::runtime_error);
    HttpLimits short_idle;
    // Shortens the wait for a byte, so the hanging reply ends the call after about 300 ms.
    short_idle.idle = std::chrono::milliseconds(300);
    try {
        prewarm_llm(llm().url(), "m", 0.7, history, short_idle);
        FAIL() << "silent server accepted";
    } catch (const LlmHttpError& e) {
        EXPECT_EQ(e.kind(), LlmHttpError::Kind::timeout);
    }
    // Nothing listens on port 1 of the loopback.
    EXPECT_THROW(prewarm_llm("http://127.0.0.1:1", "m", 0.7, history), LlmHttpError);
}

TEST_F(ChatPayloadTest, APrewarmAnswerThatNeverEndsOrTricklesEndsAtItsBound) {
    const Json history = Json::array({kHistory[0]});
    // The text is what follows the address in the error message, and the kind tells a size bound
    // (broken) from a time bound (timeout).
    struct Case {
        const char* name;
        Json reply;
        LlmHttpError::Kind kind;
        std::string text;
    } cases[] = {
        {"endless", Json{{"endless", true}}, LlmHttpError::Kind::broken, " ist größer als 4 MiB; abgebrochen."},
        // Never idle for the 2 minutes the pre-warm waits for a byte.
        {"trickling", Json{{"endless", {{"text", " "}, {"pause_ms", 20}}}}, LlmHttpError::Kind::timeout,
         " dauerte länger als 400 ms; abgebrochen."},
        {"silent", Json{{"hang", true}}, LlmHttpError::Kind::timeout, " dauerte länger als 400 ms; abgebrochen."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        script_chat(c.reply);
        // The endless case keeps these limits as they are, so the 4 MiB in its message comes from
        // them. The other two get a total of 400 ms, which has to end the call even while bytes
        // keep arriving.
        HttpLimits limits = kPrewarmLimits;
        if (c.kind == LlmHttpError::Kind::timeout) limits.body.total = std::chrono::milliseconds(400);
        const auto start = std::chrono::steady_clock::now();
        try {
            prewarm_llm(llm().url(), "m", 0.7, history, limits);
            ADD_FAILURE() << "accepted";
        } catch (const LlmHttpError& e) {
            EXPECT_EQ(e.kind(), c.kind) << e.what();
            // The whole message is compared, so it must name the full request address and the
            // bound that was hit.
            EXPECT_EQ(std::string(e.what()), "Antwort von " + llm().url("/api/chat") + c.text);
        }
        // Ended by the bound, not by a later time-out.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    }
}

}  // namespace
}  // namespace orvane::dialog::conversation::test
