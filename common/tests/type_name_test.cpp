#include "orvane/common/type_name.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace orvane::common {
namespace {

TEST(TypeNameInTexts, WritesTheBackendsNamespacesAsTextsKnowThem) {
    const struct {
        const char* demangled;
        const char* text;
    } cases[] = {
        {"orvane::tts::shaping::AudioStreamCancelled", "floment::AudioStreamCancelled"},
        {"orvane::dialog::transcription::Failure", "snippor::Failure"},
        {"orvane::dialog::threads::BackgroundThreads", "dialog::BackgroundThreads"},
        {"orvane::bootstrap::installer::Step", "primvel::Step"},
        {"orvane::bootstrap::Error", "basion::Error"},
        {"std::vector<orvane::voicebot::A, std::allocator<orvane::voicebot::A> >",
         "std::vector<parlon::A, std::allocator<parlon::A> >"},
        {"my::orvane::voicebot::A", "my::orvane::voicebot::A"},
        {"std::runtime_error", "std::runtime_error"},
        {"orvane::common::X", "orvane::common::X"},
    };
    for (const auto& c : cases) EXPECT_EQ(names_in_texts(c.demangled), c.text) << c.demangled;
    EXPECT_EQ(type_name_in_texts(typeid(std::runtime_error)), "std::runtime_error");
}

}  // namespace
}  // namespace orvane::common
