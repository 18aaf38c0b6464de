// Reading time windows as typed and pasted, the formatter of the time
// fields, and the level meter of the microphone test.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cmath>
#include <cstdint>
#include <vector>

#include "ui/opening_hours_input.h"
#include "ui/speech_level_meter.h"

// Runs tables of typed or pasted text through the opening-hours functions and synthetic 16-bit
// samples through the level meter, without opening a window. The row's text or name is streamed
// into the table assertions, so a failure tells which row broke. The reader and the problem finder
// get much the same texts because they must agree: what one leaves out, the other has to explain.
// The printer here sits in the global namespace beside QString, where GoogleTest finds it by
// argument-dependent lookup and shows compared strings in quotes.
inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

namespace orvane::app::ui {
namespace {

// Packs samples as 16-bit PCM, low byte first. Going through the unsigned type keeps the shift
// free of sign bits: -1000 becomes 0xFC18 and is stored as 18 FC. Callers must stay within -32768
// to 32767, or the narrowing changes the value.
QByteArray pcm(const std::vector<int>& samples) {
    QByteArray out;
    for (int s : samples) {
        const auto v = static_cast<std::uint16_t>(static_cast<std::int16_t>(s));
        out.append(static_cast<char>(v & 0xff));
        out.append(static_cast<char>(v >> 8));
    }
    return out;
}

// Duplicates are recognised after normalising, so "8-12" and "08:00 - 12:00" count as one window.
// A window whose end is not after its start, or whose times do not exist, yields nothing here.
TEST(OpeningHoursInput, WindowsAreReadFromFreeText) {
    const struct {
        const char* text;
        QStringList windows;
    } cases[] = {
        {"08:00 - 12:00", {"08:00-12:00"}},
        {"0800-1200", {"08:00-12:00"}},
        {"8 bis 12", {"08:00-12:00"}},
        {"8-12, 14-17", {"08:00-12:00", "14:00-17:00"}},
        {"8:00 To 12:00", {"08:00-12:00"}},
        {"Mo 7:30 BIS 9:15 und 14 to 18:30", {"07:30-09:15", "14:00-18:30"}},
        {"8-12, 08:00 - 12:00, 14-17", {"08:00-12:00", "14:00-17:00"}},  // the same window once
        {"14-17, 8-12", {"14:00-17:00", "08:00-12:00"}},                // order of appearance
        {"12-8", {}},
        {"08:00-08:00", {}},
        {"25:00-26:00", {}},
        {"7:30bis12", {}},  // the 12 does not stand alone as a word
        {"", {}},
        {"keine Zeiten", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parseIntervalsFromText(QString::fromUtf8(c.text)), c.windows) << c.text;
    }
    // Digits of other scripts are no times.
    EXPECT_EQ(parseIntervalsFromText(QStringLiteral("٠٨:٠٠-١٢:٠٠")), QStringList());
}

// Empty braces stand for no time at all, not for an empty string. One or two digits are an hour
// and four are hour and minute, so "0830" works while "123" is refused.
TEST(OpeningHoursInput, TimesAreNormalised) {
    const struct {
        const char* text;
        std::optional<QString> time;
    } cases[] = {
        {"8:05", "08:05"}, {" 23:59 ", "23:59"}, {"0830", "08:30"}, {"7", "07:00"},   {"00", "00:00"},
        {"24:00", {}},     {"12:60", {}},        {"2400", {}},      {"123", {}},      {"8:5", {}},
        {"24", {}},        {"", {}},             {"08.30", {}},     {"8 Uhr", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(normalizeTimeString(QString::fromUtf8(c.text)), c.time) << c.text;
}

// No value means that the text can be applied. The quoted part is the text as typed, and an
// impossible time is named before the order is judged: "25:00-26:00" complains of 25:00 although
// its end lies after its start.
TEST(OpeningHoursInput, TextThatCannotBeTakenSaysWhy) {
    const QString none = QStringLiteral("Keine Uhrzeit von–bis erkannt. Bitte z.B. '08:00' bis '12:00' angeben.");
    const struct {
        const char* text;
        std::optional<QString> problem;
    } cases[] = {
        {"08:00 - 12:00", std::nullopt},
        {"8-12, 14-17", std::nullopt},
        {"8-12, 8-12", std::nullopt},
        {"12-8", QStringLiteral("„12-8“: Das Ende muss nach dem Beginn liegen.")},
        {"08:00-08:00", QStringLiteral("„08:00-08:00“: Das Ende muss nach dem Beginn liegen.")},
        {"25:00-26:00", QStringLiteral("„25:00“ ist keine gültige Uhrzeit (00:00 bis 23:59).")},
        {"08:00-12:75", QStringLiteral("„12:75“ ist keine gültige Uhrzeit (00:00 bis 23:59).")},
        // One unreadable part is not dropped silently behind a readable one.
        {"8-12, 17 bis 14", QStringLiteral("„17 bis 14“: Das Ende muss nach dem Beginn liegen.")},
        {"7:30bis12", none},
        {"08:00-", none},
        {"keine Zeiten", none},
    };
    for (const auto& c : cases) EXPECT_EQ(intervalTextProblem(QString::fromUtf8(c.text)), c.problem) << c.text;
}

TEST(OpeningHoursInput, OverlappingWindowsArePairedAndTouchingOnesAreNot) {
    using Pairs = std::vector<std::pair<QString, QString>>;
    EXPECT_EQ(overlappingWindows({"08:00-12:00", "12:00-14:00"}), Pairs{});
    // Only neighbours pair up here: 11:30 lies before 12:00 and 13:00 before 14:00, while the
    // first window ends an hour before the third begins.
    EXPECT_EQ(overlappingWindows({"08:00-12:00", "11:30-14:00", "13:00-17:00"}),
              (Pairs{{"08:00-12:00", "11:30-14:00"}, {"11:30-14:00", "13:00-17:00"}}));
    // One window inside another.
    EXPECT_EQ(overlappingWindows({"08:00-18:00", "09:00-10:00"}), (Pairs{{"08:00-18:00", "09:00-10:00"}}));
    EXPECT_EQ(overlappingWindows({}), Pairs{});
}

TEST(OpeningHoursInput, FormatterCompletesTypedTimes) {
    // Each key typed into an emptied field, and what the field shows after it.
    const struct {
        const char* keys;
        QStringList shown;
    } cases[] = {
        {"0830", {"0", "08", "08:3", "08:30"}},
        {"95", {"9", "23"}},
        {"1275", {"1", "12", "12:7", "12:59"}},
        {"2960", {"2", "23", "23:6", "23:59"}},
        {"8a:", {"8", "8", "8"}},
        {"123456", {"1", "12", "12:3", "12:34", "12:34", "12:34"}},
    };
    for (const auto& c : cases) {
        QString field;
        QStringList seen;
        for (const char key : QByteArray(c.keys)) {
            // The formatted text is fed back in, as a real field would do it. For "2960" the 29 is
            // capped to 23, the third digit brings the colon, and the minutes 60 are capped to 59.
            field = TimeInputFormatter::formatEditUpdate(field, field + QLatin1Char(key));
            seen << field;
        }
        EXPECT_EQ(seen, c.shown) << c.keys;
    }
    // Deleting is never changed; a shorter replacement neither.
    EXPECT_EQ(TimeInputFormatter::formatEditUpdate(QStringLiteral("08:30"), QStringLiteral("08:3")), "08:3");
    // Two characters replacing five count as deleting, so even the letter stays.
    EXPECT_EQ(TimeInputFormatter::formatEditUpdate(QStringLiteral("08:30"), QStringLiteral("9x")), "9x");
    EXPECT_EQ(TimeInputFormatter::formatEditUpdate(QString(), QStringLiteral("abc")), "");
}

// The samples make up exactly one window of 320, hence the empty buffer afterwards. At full scale
// the mean is -0.5 and the RMS 32767.5; the level must still stay at 32767, the top of the 16-bit
// range.
TEST(SpeechLevelMeter, LevelIsTheRmsAroundTheWindowMean) {
    const struct {
        const char* what;
        std::vector<int> samples;
        int level;
    } cases[] = {
        {"offset only", std::vector<int>(320, 1234), 0},
        {"negative offset only", std::vector<int>(320, -777), 0},
        {"alternating 1000", [] {
             std::vector<int> s;
             for (int i = 0; i < 320; ++i) s.push_back(i % 2 ? -1000 : 1000);
             return s;
         }(), 1000},
        {"alternating 1000 over an offset of 5000", [] {
             std::vector<int> s;
             for (int i = 0; i < 320; ++i) s.push_back(i % 2 ? 4000 : 6000);
             return s;
         }(), 1000},
        {"full scale", [] {
             std::vector<int> s;
             for (int i = 0; i < 320; ++i) s.push_back(i % 2 ? -32768 : 32767);
             return s;
         }(), 32767},
    };
    for (const auto& c : cases) {
        SpeechLevelMeter meter;
        EXPECT_EQ(meter.add(pcm(c.samples)), c.level) << c.what;
        EXPECT_EQ(meter.buffered(), 0) << c.what;
    }
}

TEST(SpeechLevelMeter, ChunksOfAnySizeKeepTheirRemainder) {
    std::vector<int> loud;
    for (int i = 0; i < 320 * 3; ++i) loud.push_back(i % 2 ? -1000 : 1000);
    const QByteArray bytes = pcm(loud);
    SpeechLevelMeter meter;
    // A window is 640 bytes, so this cut falls inside the last sample. The meter has to hold
    // single bytes, not whole samples, for the next byte to complete it.
    EXPECT_EQ(meter.add(bytes.first(639)), std::nullopt);
    EXPECT_EQ(meter.buffered(), 639);
    EXPECT_EQ(meter.add(bytes.sliced(639, 1)), 1000);
    EXPECT_EQ(meter.buffered(), 0);
    // Two windows and a bit in one chunk: the last window's level, the bit kept.
    std::vector<int> mixed(320, 0);
    for (int i = 0; i < 320; ++i) mixed.push_back(i % 2 ? -400 : 400);
    mixed.push_back(7);
    // 641 samples are 1282 bytes: a silent window, one at 400 and one sample left over. The answer
    // is neither the first window's 0 nor an average of both.
    EXPECT_EQ(meter.add(pcm(mixed)), 400);
    EXPECT_EQ(meter.buffered(), 2);
    // Without a newly completed window there is no level, and the earlier 400 is not repeated.
    EXPECT_EQ(meter.add(QByteArray()), std::nullopt);
}

}  // namespace
}  // namespace orvane::app::ui
