// Who is calling, from the From and Contact headers as the user agent gives
// them, and the clean-up of what the caller chose to send.
#include "voicebot/caller_number.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>

namespace orvane::voicebot {
namespace {

std::string number_of(const std::string& from, const std::string& contact, std::vector<std::string>* errors = nullptr) {
    const std::map<std::string, std::string, std::less<>> headers{{"From", from}, {"Contact", contact}};
    return caller_number_of(
        [&](std::string_view name) {
            const auto it = headers.find(name);
            return it == headers.end() ? std::string() : it->second;
        },
        [errors](const std::string& m) {
            if (errors) errors->push_back(m);
        });
}

TEST(CallerNumber, FromAndContactTable) {
    struct Row {
        const char* from;
        const char* contact;
        const char* expected;
    };
    const Row rows[] = {
        {"\"Erika Muster\" <sip:0301234567@pbx>;tag=1", "", "Erika Muster (0301234567)"},
        {"<sip:0301234567@pbx>;tag=1", "<sip:999@pbx>", "0301234567"},
        {"\"Erika Muster\" <tel:+4930>", "", "Erika Muster"},
        {"\" Empfang \" <sip:Empfang@pbx>", "", "Empfang"},  // name equal to the number: once
        {"\"Anonymous\" <sip:0301234567@pbx>", "", "0301234567"},
        {"\"unknown\" <sips:pbx>", "<sip:0409876@pbx:5060>", "0409876"},
        {"\"ANONYMOUS\" <sip:anonymous.invalid>", "", "anonymous.invalid"},
        {"\"Erika Muster\" <sips:pbx>", "<sip:0409876@pbx>", "Erika Muster"},  // Contact not read
        {"<sips:0301234567@pbx>", "<tel:+49301234567>", "Unbekannt"},
        {"<tel:+49301234567>", "", "Unbekannt"},
        {"<sip:+49301234567@pbx>", "", "+49301234567"},
        {"<sip:+49 30 123;user=phone@pbx>", "", "+49 30 123;user=phone"},
        {"", "", "Unbekannt"},
        {"", "<sip:0301234567@10.0.0.1:5060>", "0301234567"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.from);
        EXPECT_EQ(number_of(r.from, r.contact), r.expected);
    }
}

TEST(CallerNumber, UnreadableHeaderKeepsWhatWasFound) {
    std::vector<std::string> errors;
    const std::string number = caller_number_of(
        [](std::string_view name) -> std::string {
            if (name == "From") throw std::runtime_error("From nicht lesbar");
            return "<sip:0409876@pbx>";
        },
        [&](const std::string& m) { errors.push_back(m); });
    EXPECT_EQ(number, "Unbekannt");
    EXPECT_EQ(errors, std::vector<std::string>{"From nicht lesbar"});

    // The Contact header fails after the From gave nothing: still unknown.
    errors.clear();
    EXPECT_EQ(caller_number_of(
                  [](std::string_view name) -> std::string {
                      if (name == "Contact") throw std::runtime_error("Contact kaputt");
                      return "\"anonymous\" <sips:x>";
                  },
                  [&](const std::string& m) { errors.push_back(m); }),
              "Unbekannt");
    EXPECT_EQ(errors.size(), 1u);
}

TEST(CallerNumber, ControlCharactersDroppedAndLengthCut) {
    EXPECT_EQ(number_of("\"Eri\x1b[2Jka\r\nX\" <sip:030\x07" "1@pbx>", ""), "Eri[2JkaX (0301)");
    // C1 controls and DEL go too; invalid bytes become U+FFFD.
    EXPECT_EQ(clean_caller_number("a\xc2\x85" "b\x7f" "c\xff"), "abc\xef\xbf\xbd");
    const std::string long_name(150, 'x');
    const std::string shown = number_of("\"" + long_name + "\" <sip:0301234567@pbx>", "");
    EXPECT_EQ(shown, std::string(100, 'x'));
    // Cut on characters, not bytes.
    std::string umlauts;
    for (int i = 0; i < 120; ++i) umlauts += "ä";
    EXPECT_EQ(clean_caller_number(umlauts).size(), 200u);
    // A name of control characters only leaves the number.
    EXPECT_EQ(number_of("\"\x01\x02\" <sip:0301234567@pbx>", ""), "0301234567");
}

}  // namespace
}  // namespace orvane::voicebot
