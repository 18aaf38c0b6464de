/*
 * Tests the file helpers: cleaning and cutting names, log tags, path claims, waiting until a file
 * is complete, moving, and the clean-ups. The waiting tests run on FakeTime, whose clock moves
 * only when the waiter sleeps, so two minutes of waiting cost no real time. The move and clean-up
 * tests work on real files in a temporary folder; setAge() backdates them where a rule depends on
 * age. Moves between file systems need a tmpfs mount and are skipped where mounting is not
 * allowed.
 */
#include "core/files/filesystem_helpers.h"

#include <gtest/gtest.h>

#include "core/test_support/registry_test_support.h"

#include <sys/mount.h>
#include <unistd.h>

#include <QCoro/QCoroTask>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "core/shell/log_console.h"
#include "orvane/testing/isolated_home.h"

namespace fs = std::filesystem;
using namespace orvane::app;
using namespace std::chrono_literals;
using namespace orvane::app::testsupport;
using orvane::testing::IsolatedHomeTest;
using orvane::testing::TempDir;

namespace {

// Moves the file's modification time into the past. The clean-ups take no injected clock, so the
// file has to look old instead.
void setAge(const fs::path& p, std::chrono::seconds age) {
    fs::last_write_time(p, fs::file_time_type::clock::now() - age);
}

}  // namespace

// ----- names ---------------------------------------------------------------

TEST(FormatFilename, CleansNamesAsTheTargetFoldersExpect) {
    // The expected names are exact, quirks included. A run of one separator shrinks to a single
    // one, but the mixed run in "a-_-b" leaves "_-". Separators are trimmed at the ends of the
    // whole name only, so the closing bracket in "(März).pdf" stays as "-" before the dot. A
    // reference with an unknown name such as "&foo;" vanishes together with its name, while "&#0;"
    // and the lone surrogate 55296 (0xD800) act as separators.
    const struct {
        const char* raw;
        const char* expected;
    } cases[] = {
        {" Dr. Müller &amp; Söhne – Arztbrief ", "Dr.-Mueller-und-Soehne-Arztbrief"},
        {"Befund & Labor (März).pdf", "Befund-und-Labor-Maerz-.pdf"},
        {"a-_-b", "a_-b"},
        {"&#55296;x&#0;y", "x-y"},
        {"Größe ÄÖÜ äöü ß", "Groesse-AeOeUe-aeoeue-ss"},
        {"&Auml;rztin &szlig;&uuml;&szlig;", "Aerztin-ssuess"},
        {"Brief 📄 an 👩‍⚕️ Praxis", "Brief-an-Praxis"},
        {"a/b\\c:d*e?f\"g<h>i|j", "a-b-c-d-e-f-g-h-i-j"},
        {"--__Befund__--", "Befund"},
        {"x___y---z", "x_y-z"},
        {"Bericht_-_2024", "Bericht_2024"},
        {"&#x41;&#66;&#X43;", "AB-und-X43"},        // upper-case X is no hexadecimal reference
        {"&#x110000;&#99999999999999999999999;", ""},  // out of range: blanks, then nothing is left
        {"&foo; &lt;b&gt;", "b"},
        {"&#38;amp;", "und-amp"},                    // a decoded "&" is spelled out, not decoded again
        {"Κάρτα Ωμέγα Καρδιολογία 2024", "Κάρτα-Ωμέγα-Καρδιολογία-2024"},
        {"\xEF\xBB\xBF Name\t\n", "Name"},           // BOM and white space trimmed
        {"Löwe\u00A0Zahn", "Loewe-Zahn"},
        {"***", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(formatFilename(QString::fromUtf8(c.raw)).toStdString(), c.expected) << "raw: " << c.raw;
    }
}

TEST(FormatFilename, CutsLengthInUtf16UnitsWithoutSplittingACharacter) {
    const QString ascii = QString(200, u'a');
    const QString umlauts = QString(200, u'é');  // one unit each
    // 129 units, then an emoji of two units, then four more: 135 in all. A plain cut at 130 would
    // fall between the emoji's two halves, so the result is one unit shorter than allowed.
    QString emojiAtEdge = QString(129, u'b') + QString::fromUtf8("😀") + "tail";
    const struct {
        QString name;
        int max;
        qsizetype expectedSize;
    } cases[] = {
        {ascii, 130, 130},
        {QString(130, u'a'), 130, 130},
        {umlauts, 130, 130},
        {emojiAtEdge, 130, 129},  // the emoji's first half would have been unit 130
        {emojiAtEdge, 131, 131},  // the whole emoji fits
        {QStringLiteral("kurz"), 130, 4},
    };
    for (const auto& c : cases) {
        const QString cut = truncateFilename(c.name, c.max);
        EXPECT_EQ(cut.size(), c.expectedSize) << c.name.toStdString();
        EXPECT_TRUE(c.name.startsWith(cut));
        // Fails only for a non-empty result that ends in the first half of a surrogate pair; an
        // empty one never reaches back().
        EXPECT_FALSE(cut.isEmpty() == false && cut.back().isHighSurrogate());
    }
}

TEST(GetTag, NamesTheWorkerAndTheFile) {
    // The worker number is printed one lower than it is passed: 1 gives Worker-0 and 3 gives
    // Worker-2. Without a number the tag says Main, and without a path the bar is left out too.
    EXPECT_EQ(getTag(), "[Main]");
    EXPECT_EQ(getTag("/x/y/Scan 1.pdf"), "[Main | Scan 1.pdf]");
    EXPECT_EQ(getTag("/in/Befund.pdf", 1), "[Worker-0 | Befund.pdf]");
    EXPECT_EQ(getTag({}, 3), "[Worker-2]");
}

TEST(ActiveProcessingPaths, ClaimsAreNormalisedAndExclusive) {
    // "." and "Sub/.." are resolved and the case is folded. The spelling with a double slash below
    // therefore leads to the same key, and its claim is refused.
    const QString key = ProcessingPaths::keyFor("/In/./Sub/../Scan.PDF");
    EXPECT_EQ(key, "/in/scan.pdf");
    ProcessingPaths paths;
    EXPECT_TRUE(paths.add(key));
    EXPECT_FALSE(paths.add(ProcessingPaths::keyFor("/in//scan.pdf")));
    paths.remove(key);
    EXPECT_FALSE(paths.contains(key));
    // Each call must answer the same object, or a claim made through one call would not be seen
    // through another.
    EXPECT_EQ(&activeProcessingPaths(), &activeProcessingPaths());
}

// ----- waiting for a complete file -----------------------------------------

namespace {

// Time moves only when the waiter sleeps; `onSleep` sees the new time.
struct FakeTime {
    // Starts at the epoch, so t.time_since_epoch() is the time waited so far.
    CompletionWaitTiming::Clock::time_point t{};
    std::function<void(std::chrono::milliseconds sinceStart)> onSleep;
    int sleeps = 0;

    // The callbacks hold a pointer to this object, so it must stay in place until the wait is
    // over. Assigning a new FakeTime between two waits is fine, because wait() asks for a new
    // timing each time.
    CompletionWaitTiming timing() {
        CompletionWaitTiming w;
        w.now = [this] { return t; };
        w.sleep = [this](std::chrono::milliseconds d) { return advance(this, d); };
        return w;
    }
    // A static coroutine that takes self as a parameter: parameters are kept in the coroutine
    // frame, while the captures of a coroutine lambda would live only as long as the lambda
    // object.
    static QCoro::Task<> advance(FakeTime* self, std::chrono::milliseconds d) {
        // The clock moves before the hook runs, so whatever the hook does to the file happens at
        // the end of the sleep, just before the waiter looks again.
        self->t += d;
        ++self->sleeps;
        if (self->onSleep) self->onSleep(std::chrono::duration_cast<std::chrono::milliseconds>(self->t.time_since_epoch()));
        co_return;
    }
};

// Counts over the whole log, which outlives a single wait; a test that uses it clears the log
// first.
int transferLines() {
    int n = 0;
    for (const QString& l : logNotifier().lines()) n += l.contains("[TRANSFER] Datei wird noch übertragen") ? 1 : 0;
    return n;
}

}  // namespace

class WaitForFileCompletion : public IsolatedHomeTest {
protected:
    TempDir dir;
    fs::path file = dir / "Scan.pdf";
    FakeTime time;
    std::optional<int> worker;
    // Runs one complete wait on the fake clock. Unless a test passes its own stop query, the wait
    // is never stopped from outside.
    bool wait(StopQuery stop = [] { return false; }) {
        return runTask(waitForFileCompletion(qpath(file), std::move(stop), time.timing(), worker));
    }
};

TEST_F(WaitForFileCompletion, GrowingThenStableFileCompletesAboutThreeSecondsAfterTheLastChange) {
    logNotifier().clear();
    writeFile(file, "x");
    std::chrono::milliseconds lastChange{};
    time.onSleep = [&](std::chrono::milliseconds now) {
        if (now <= 40s) {
            // The temporary stream is closed at the end of the statement, so the new size is on
            // disk before the next poll.
            std::ofstream(file, std::ios::app) << std::string(2048, 'x');
            lastChange = now;
        }
    };
    worker = 2;
    EXPECT_TRUE(wait());
    const auto done = time.t.time_since_epoch();
    // Growth ends at 40 s at the latest. Completion takes six further equal readings 500 ms apart,
    // which is 3 s; the upper bound leaves room for one more second.
    EXPECT_GE(done, lastChange + 3s);
    EXPECT_LE(done, lastChange + 4s);
    EXPECT_GE(transferLines(), 2);  // 40 s of growth: a line at most every 15 s
    EXPECT_LE(transferLines(), 3);
    // Each progress line must carry the tag of the worker and the file; worker 2 shows up as
    // Worker-1.
    EXPECT_EQ(logNotifier().lines().filter(QStringLiteral("[Worker-1 | Scan.pdf] [TRANSFER]")).size(), transferLines());
}

TEST_F(WaitForFileCompletion, LimitWhileStillGrowingIsNotComplete) {
    writeFile(file, "x");
    // The file grows in every sleep, so no two readings are equal and only the time limit can end
    // the wait.
    time.onSleep = [&](std::chrono::milliseconds) { std::ofstream(file, std::ios::app) << "more"; };
    EXPECT_FALSE(wait());
    EXPECT_GE(time.t.time_since_epoch(), 120s);
    // The limit is noticed between sleeps, so the clock may pass 120 s a little, but by less than
    // a second.
    EXPECT_LT(time.t.time_since_epoch(), 121s);
}

TEST_F(WaitForFileCompletion, EmptyVanishedMissingAndStoppedFilesAreNotComplete) {
    writeFile(file, "");
    EXPECT_FALSE(wait());  // size 0 for the whole limit
    EXPECT_GE(time.t.time_since_epoch(), 120s);

    time = FakeTime{};
    writeFile(file, "content");
    time.onSleep = [&](std::chrono::milliseconds now) {
        // Compares with == and so relies on the polls landing exactly on 1 s, as steps of 500 ms
        // do.
        if (now == 1s) fs::remove(file);
    };
    EXPECT_FALSE(wait());  // vanished: polled until the limit, then false
    EXPECT_GE(time.t.time_since_epoch(), 120s);

    time = FakeTime{};
    // The file is still gone from the part above. One that is missing from the start is given up
    // after a single retry, unlike one that was seen and then vanished.
    EXPECT_FALSE(wait());  // never created: one retry 500 ms later
    EXPECT_EQ(time.sleeps, 1);

    time = FakeTime{};
    writeFile(file, "content");
    int asked = 0;
    // The query says no twice and yes the third time. Three calls in total show that the waiter
    // stops at the first yes, well before the stable file could count as complete.
    EXPECT_FALSE(wait([&] { return ++asked > 2; }));
    EXPECT_EQ(asked, 3);
}

TEST_F(WaitForFileCompletion, FileThatAppearsLateAndIsStableCompletes) {
    // The file turns up during the single retry that a missing file gets. It is read first at 500
    // ms, then six more times from 1000 to 3500 ms, so the sum below comes to 3500 ms.
    time.onSleep = [&](std::chrono::milliseconds now) {
        if (now == 500ms) writeFile(file, "späte Datei");
    };
    EXPECT_TRUE(wait());
    EXPECT_EQ(time.t.time_since_epoch(), 500ms + 7 * 500ms - 500ms);  // first reading + six equal ones
}

// ----- moving ----------------------------------------------------------------

class MoveFileSafely : public IsolatedHomeTest {
protected:
    TempDir dir;
    void move(const fs::path& from, const fs::path& to) { runTask(moveFileSafely(qpath(from), qpath(to))); }
    // Answers the text of the FileSystemError, or "no error" when the move succeeds, so that a
    // wrong outcome shows up in the comparison. Other exceptions pass through and fail the test.
    std::string moveError(const fs::path& from, const fs::path& to) {
        try {
            move(from, to);
        } catch (const FileSystemError& e) {
            return e.what();
        }
        return "no error";
    }
};

TEST_F(MoveFileSafely, MovesWithinAFolderTreeAndCreatesTheTargetFolder) {
    writeFile(dir / "a.pdf", "Inhalt");
    move(dir / "a.pdf", dir / "neu" / "tief" / "b.pdf");
    EXPECT_FALSE(fs::exists(dir / "a.pdf"));
    EXPECT_EQ(readFile(dir / "neu" / "tief" / "b.pdf"), "Inhalt");

    writeFile(dir / "c.pdf", "neu");
    writeFile(dir / "d.pdf", "alt");
    move(dir / "c.pdf", dir / "d.pdf");  // an existing target is replaced
    EXPECT_EQ(readFile(dir / "d.pdf"), "neu");

    // The same file under another spelling. Treating the two paths as different files could delete
    // the only copy, for instance by copying and then removing the source.
    move(dir / "d.pdf", dir / "." / "d.pdf");  // onto itself: nothing happens
    EXPECT_EQ(readFile(dir / "d.pdf"), "neu");
}

TEST_F(MoveFileSafely, ReportsMissingSourceAndMissingTargetFolderInGerman) {
    EXPECT_EQ(moveError(dir / "weg.pdf", dir / "x.pdf"),
              "Quelldatei fehlt (bereits verarbeitet?): '" + (dir / "weg.pdf").string() + "'");
    writeFile(dir / "a.pdf", "Inhalt");
    // A plain file takes the place of the target folder, so the folder cannot be created, and the
    // source must stay untouched.
    writeFile(dir / "datei", "kein Ordner");
    EXPECT_EQ(moveError(dir / "a.pdf", dir / "datei" / "x.pdf"),
              "Ziel-Ordner fehlt: '" + (dir / "datei").string() + "'");
    EXPECT_EQ(readFile(dir / "a.pdf"), "Inhalt");
}

namespace {

// A tmpfs of its own is another file system: rename() across it fails with
// EXDEV, which is what a network share or a second disk does.
class TmpfsMount {
public:
    TmpfsMount(const fs::path& at, const std::string& size) : at_(at) {
        fs::create_directories(at);
        mounted_ = ::mount("tmpfs", at.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
        // Saved at once, since later calls may overwrite errno; the tests print it as the reason
        // for skipping.
        if (!mounted_) error_ = std::strerror(errno);
    }
    ~TmpfsMount() {
        // Detaching works even while something in the mount is still open. The object is local to
        // the test body, so it is unmounted before the fixture's TempDir goes away.
        if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    const std::string& error() const { return error_; }

private:
    fs::path at_;
    bool mounted_ = false;
    std::string error_;
};

}  // namespace

TEST_F(MoveFileSafely, AcrossFileSystemsCopiesCompletelyThenDeletesTheSource) {
    TmpfsMount other(dir / "tmpfs", "8m");
    if (!other.mounted()) GTEST_SKIP() << "tmpfs cannot be mounted here (" << other.error() << ")";
    // The extra 17 bytes leave a partial last block for any copy buffer of a power of two from 32
    // bytes up. The pattern repeats every 251 bytes, which does not line up with such buffers, so
    // a lost, doubled or swapped block changes the content.
    std::string content(3 * 1024 * 1024 + 17, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31 % 251);
    writeFile(dir / "tmpfs" / "Befund.pdf", content);

    move(dir / "tmpfs" / "Befund.pdf", dir / "ziel" / "Befund.pdf");
    EXPECT_FALSE(fs::exists(dir / "tmpfs" / "Befund.pdf"));
    EXPECT_EQ(readFile(dir / "ziel" / "Befund.pdf"), content);

    // And back onto the tmpfs.
    move(dir / "ziel" / "Befund.pdf", dir / "tmpfs" / "zurueck.pdf");
    EXPECT_EQ(readFile(dir / "tmpfs" / "zurueck.pdf"), content);
    EXPECT_FALSE(fs::exists(dir / "ziel" / "Befund.pdf"));
}

TEST_F(MoveFileSafely, AFailedCopyKeepsTheSourceAndTheOldTarget) {
    // 3 MiB cannot fit into 1 MiB, so the copy breaks off part-way with the disk full. The old
    // target can survive that only if the new bytes do not go straight into it.
    TmpfsMount small(dir / "klein", "1m");
    if (!small.mounted()) GTEST_SKIP() << "tmpfs cannot be mounted here (" << small.error() << ")";
    const std::string big(3 * 1024 * 1024, 'B');
    writeFile(dir / "gross.pdf", big);
    writeFile(dir / "klein" / "ziel.pdf", "alt");

    const std::string error = moveError(dir / "gross.pdf", dir / "klein" / "ziel.pdf");
    // rfind with position 0 tests for a prefix; what follows it is not fixed here.
    EXPECT_EQ(error.rfind("Fehler beim Verschieben: ", 0), 0u) << error;
    EXPECT_EQ(readFile(dir / "gross.pdf"), big);  // nothing lost
    EXPECT_EQ(readFile(dir / "klein" / "ziel.pdf"), "alt");
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir / "klein")) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"ziel.pdf"});  // no temporary file stays behind
}

// ----- clean-ups ---------------------------------------------------------------

class CleanUps : public IsolatedHomeTest {
protected:
    TempDir dir;
    // Sorted, because a directory iterator promises no order.
    std::vector<std::string> names(const fs::path& d) {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(d)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST_F(CleanUps, FolderMetadataKeepsSideFilesOfPresentPdfsAndDropsOldOrphans) {
    for (const char* n : {"a.pdf", "a.json", "b.pdf.meta", "c.txt", "d.PDF", "d.xml", "e.pdf.json",
                          "scan_ocr_temp.pdf", "notiz.docx", "f.PDF.diag"}) {
        writeFile(dir / n, "x");
    }
    setAge(dir / "a.json", 1h);
    setAge(dir / "b.pdf.meta", 10min);
    setAge(dir / "c.txt", 1min);
    setAge(dir / "d.xml", 1h);
    setAge(dir / "e.pdf.json", 1h);
    setAge(dir / "notiz.docx", 1h);
    setAge(dir / "f.PDF.diag", 1h);
    // a.json and d.xml stay although they are an hour old, because a.pdf and d.PDF are present;
    // the case of the extension does not matter. c.txt is an orphan but only one minute old, and
    // notiz.docx is no side file. The orphans b.pdf.meta, e.pdf.json and f.PDF.diag go, and
    // scan_ocr_temp.pdf goes even though it is new.
    runTask(cleanupFolderMetadata(qpath(dir.path()), "Dokuorganizer"));
    EXPECT_EQ(names(dir.path()),
              (std::vector<std::string>{"a.json", "a.pdf", "c.txt", "d.PDF", "d.xml", "notiz.docx"}));

    // The same orphan that stayed at one minute goes at six, so the age limit lies between the
    // two.
    setAge(dir / "c.txt", 6min);
    runTask(cleanupFolderMetadata(qpath(dir.path()), "Dokuorganizer"));
    EXPECT_FALSE(fs::exists(dir / "c.txt"));
}

TEST_F(CleanUps, AudioFoldersLoseOnlyOldJson) {
    for (const char* n : {"alt.json", "neu.json", "alt.txt", "aufnahme.mp3"}) writeFile(dir / n, "x");
    setAge(dir / "alt.json", 6min);
    setAge(dir / "alt.txt", 6min);
    // With this second argument only .json files are candidates: alt.txt is just as old as
    // alt.json and stays.
    runTask(cleanupFolderMetadata(qpath(dir.path()), "Callisk"));
    EXPECT_EQ(names(dir.path()), (std::vector<std::string>{"alt.txt", "aufnahme.mp3", "neu.json"}));
    runTask(cleanupFolderMetadata(qpath(dir / "fehlt"), "Callisk"));  // missing folder: nothing happens
}

TEST_F(CleanUps, AudioFoldersKeepTranscriptsAndTheMetadataOfWaitingRecordings) {
    writeFile(dir / "anruf.m4a", "x");
    writeFile(dir / "voicemail.mp3", "x");
    writeFile(dir / "anruf.json", R"({"subject": "Anruf"})");                       // named like a recording
    writeFile(dir / "mail_4711.json", R"({"attachment": "voicemail.mp3"})");        // names a recording
    writeFile(dir / "mail_4712.json", R"({"attachment": "weg.mp3"})");              // its recording is gone
    writeFile(dir / "voicemail_1.json", R"({"sourceFile": "/x/voicemail.mp3", "text": "t", "model": "whisper-cpp"})");
    // Not valid JSON. It must neither stop the run nor be kept, so it goes like any other old
    // orphan.
    writeFile(dir / "kaputt.json", "{");
    for (const char* n : {"anruf.json", "mail_4711.json", "mail_4712.json", "voicemail_1.json", "kaputt.json"}) {
        setAge(dir / n, 1h);
    }
    runTask(cleanupFolderMetadata(qpath(dir.path()), "Callisk"));
    // Being an hour old, each .json file needs a reason to stay: the name of a recording, an
    // attachment that is present, or the content of a transcript. voicemail_1.json has the last,
    // although its sourceFile points to another folder.
    EXPECT_EQ(names(dir.path()), (std::vector<std::string>{"anruf.json", "anruf.m4a", "mail_4711.json", "voicemail.mp3",
                                                           "voicemail_1.json"}));
}

TEST_F(CleanUps, AccompanyingMetadataOfADocument) {
    for (const char* n : {"Brief.pdf", "Brief.pdf.meta", "Brief.meta", "Brief.json", "Brief.xml", "Brief.txt",
                          "Brief.log", "Brief.tmp", "Brief.diag", "Brief.pdf.json", "Brief.pdf.diag", "Brief2.json"}) {
        writeFile(dir / n, "x");
    }
    // Removes the side files named after the stem, such as Brief.json, and Brief.pdf.meta.
    // Brief.pdf.json and Brief.pdf.diag stay, as does Brief2.json, which merely starts with the
    // same letters.
    runTask(deleteAccompanyingMetadata(qpath(dir / "Brief.pdf")));
    EXPECT_EQ(names(dir.path()),
              (std::vector<std::string>{"Brief.pdf", "Brief.pdf.diag", "Brief.pdf.json", "Brief2.json"}));

    // A transcript written beside its recording stays.
    writeFile(dir / "Anruf.mp3", "x");
    writeFile(dir / "Anruf.json", "{}");
    writeFile(dir / "Anruf.mp3.meta", "{}");
    // The second argument lists files to keep. Its path is spelled with "/./", so the comparison
    // has to work on normalised paths.
    runTask(deleteAccompanyingMetadata(qpath(dir / "Anruf.mp3"), {qpath(dir / "." / "Anruf.json")}));
    EXPECT_TRUE(fs::exists(dir / "Anruf.json"));
    EXPECT_FALSE(fs::exists(dir / "Anruf.mp3.meta"));
}

TEST_F(CleanUps, RetentionDeletesOldAudioAndSideFilesButNeverPdfs) {
    fs::create_directories(dir / "in");
    fs::create_directories(dir / "out");
    for (const char* n : {"in/alt.wav", "in/alt.pdf", "in/neu.mp3", "out/alt.eml", "out/alt.txt", "in/.kesto_keepalive"}) {
        writeFile(dir / n, "x");
    }
    // 101 days is just over the limit of 100 used below, and the 99 days of neu.mp3 just under it.
    for (const char* n : {"in/alt.wav", "in/alt.pdf", "out/alt.eml", "out/alt.txt", "in/.kesto_keepalive"}) {
        setAge(dir / n, 101 * 24h);
    }
    setAge(dir / "in/neu.mp3", 99 * 24h);
    // The second entry names the same source folder again and has an empty target; neither may
    // disturb the run.
    nlohmann::ordered_json settings = {
        {"konfigurationen", {{{"pfad", (dir / "in").string()}, {"ziel_pfad", (dir / "out").string()}},
                             {{"pfad", (dir / "in").string()}, {"ziel_pfad", ""}}}}};
    auto never = [] { return false; };

    // Zero switches the deletion off. The runs that must delete nothing come first, each leaving
    // all four files in place for the next.
    settings["loesche_nach_tagen"] = 0;
    runTask(deleteOldFilesGlobal(settings, never));
    EXPECT_EQ(names(dir / "in").size(), 4u);

    // A number given as text is refused with an exception and not converted, and nothing is
    // deleted before that.
    settings["loesche_nach_tagen"] = "100";
    EXPECT_THROW(runTask(deleteOldFilesGlobal(settings, never)), std::invalid_argument);
    EXPECT_EQ(names(dir / "in").size(), 4u);

    settings["loesche_nach_tagen"] = 100;
    runTask(deleteOldFilesGlobal(settings, [] { return true; }));  // stopped before the first folder
    EXPECT_EQ(names(dir / "in").size(), 4u);

    settings.erase("loesche_nach_tagen");  // absent means 100
    runTask(deleteOldFilesGlobal(settings, never));
    // Of the files over the limit, alt.wav and alt.eml go. The PDF, the keep-alive file and
    // alt.txt stay despite their age.
    EXPECT_EQ(names(dir / "in"), (std::vector<std::string>{".kesto_keepalive", "alt.pdf", "neu.mp3"}));
    EXPECT_EQ(names(dir / "out"), (std::vector<std::string>{"alt.txt"}));
}
