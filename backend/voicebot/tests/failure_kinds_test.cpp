// Kind names of failures, whatever C++ exception carries them.
#include "voicebot/failure_kinds.h"

#include "voicebot/request_records.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace orvane::voicebot {
namespace {

// Caught by reference to the base class, so the real type is still there for failure_kind::of to
// look at. A callable that throws nothing yields a text that matches no kind, and the expectation
// fails with it.
template <class F>
std::string kind_thrown(F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return failure_kind::of(e);
    }
    return "nothing thrown";
}

// Both the type and the error code matter: a missing file gets a name of its own, while a denied
// permission falls back to "OSError". The config row fails because a speechThreshold of 0 is
// rejected on reading.
TEST(FailureKinds, NameTheFailureNotTheClass) {
    EXPECT_EQ(kind_thrown([] { throw failure_kind::named(failure_kind::kUnicodeDecode, "x"); }), "UnicodeDecodeError");
    EXPECT_EQ(kind_thrown([] { read_voice_bot_config(nlohmann::ordered_json{{"speechThreshold", 0}}); }), "ValidationError");
    EXPECT_EQ(kind_thrown([] { const auto j = nlohmann::json::parse("{"); (void)j; }), "JSONDecodeError");
    EXPECT_EQ(kind_thrown([] { const auto n = std::filesystem::file_size("/nonexistent/orvane-file"); (void)n; }), "FileNotFoundError");
    EXPECT_EQ(kind_thrown([] { throw std::system_error(std::make_error_code(std::errc::permission_denied)); }), "OSError");
    EXPECT_EQ(kind_thrown([] { throw std::invalid_argument("bad"); }), "ValueError");
    EXPECT_EQ(kind_thrown([] { throw std::runtime_error("late"); }), "RuntimeError");
    EXPECT_EQ(failure_kind::text_of(std::runtime_error("late")), "RuntimeError: late");
}

}  // namespace
}  // namespace orvane::voicebot
