// GDT 6310 records byte for byte against committed golden files per
// character set, the writer's file handling under the GDT lock, and the
// mapping of paths on SMB shares to UNC paths.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include <algorithm>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "core/shell/log_console.h"
#include "core/test_support/registry_test_support.h"
#include "core/test_support/runner_test_support.h"
#include "core/test_support/test_support.h"
#include "orvane/testing/isolated_home.h"
#include "pipelines/gdt_writer.h"

namespace fs = std::filesystem;
using namespace orvane::app;
using orvane::app::test::logContains;
using orvane::app::test::q;
using orvane::app::testsupport::runTask;

namespace {

QByteArray golden(const std::string& name) {
    std::ifstream in(fs::path(ORVANE_GDT_GOLDEN_DIR) / name, std::ios::binary);
    return QByteArray::fromStdString(std::string(std::istreambuf_iterator<char>(in), {}));
}

QByteArray fileBytes(const fs::path& path) {
    QFile file(q(path));
    if (!file.open(QIODevice::ReadOnly)) return {};
    return file.readAll();
}

GdtRecordFields fields(const QString& charset, const QString& patient, const QString& name, const QString& path) {
    return {charset, QStringLiteral("T2MED_PX"), QStringLiteral("GDTIMP"), patient, QStringLiteral("ALLG00"),
            QStringLiteral("Befund Formulare"), name, path, QDate(2026, 12, 31)};
}

TEST(GdtRecord, MatchesTheGoldenFilePerCharacterSet) {
    struct Case {
        std::string golden;
        GdtRecordFields fields;
    };
    const Case cases[] = {
        {"cp437.gdt", fields(QStringLiteral("cp437"), QStringLiteral("12345"),
                             QStringLiteral("Befund_Müller_Übersicht_12.03.2024.pdf"),
                             QStringLiteral("\\\\praxis-nas\\Befunde\\EKG\\Befund_Müller_Übersicht_12.03.2024.pdf"))},
        {"iso8859.gdt", fields(QStringLiteral("ISO-8859-1"), QStringLiteral("Huber_7"),
                               QStringLiteral("Arztbrief_Jäger.pdf"),
                               QStringLiteral("\\\\praxis-nas\\Befunde\\Arztbrief_Jäger.pdf"))},
        // The euro sign is not in ISO 8859-1: those lines fall back to the code-page-437 subset.
        {"iso8859_euro.gdt", fields(QStringLiteral("iso8859-1"), QStringLiteral("4711"),
                                    QStringLiteral("Rechnung_5€_Gebühr.pdf"),
                                    QStringLiteral("C:\\Befunde\\Rechnung_5€_Gebühr.pdf"))},
        {"utf8.gdt", fields(QStringLiteral("utf-8"), QStringLiteral("12345"),
                            QStringLiteral("Befund_Müller_Übersicht_12.03.2024.pdf"),
                            QStringLiteral("\\\\praxis-nas\\Befunde\\EKG\\Befund_Müller_Übersicht_12.03.2024.pdf"))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.golden);
        const QByteArray expected = golden(c.golden);
        ASSERT_FALSE(expected.isEmpty());
        const QByteArray record = buildGdtRecord(c.fields);
        EXPECT_EQ(record, expected);
        // The record length states the file's size, and no line break ends the file.
        EXPECT_EQ(record.mid(record.indexOf("8100") + 4, 6), QByteArray::number(record.size()).rightJustified(6, '0'));
        EXPECT_FALSE(record.endsWith("\r\n"));
    }
}

TEST(GdtRecord, CharacterSetsEncodeUmlautsAndLabelTheRecord) {
    const auto record = [](const char* charset) {
        return buildGdtRecord(fields(QString::fromLatin1(charset), QStringLiteral("1"), QStringLiteral("ä.pdf"),
                                     QStringLiteral("x")));
    };
    const QByteArray cp = record("CP437");
    EXPECT_TRUE(cp.contains(QByteArray("0109206") + "2"));
    EXPECT_TRUE(cp.contains(QByteArray("0106304\x84", 8)));
    const QByteArray utf = record("UTF-8");
    // UTF-8 is labelled "3" as the practice software expects, and the line grows by one byte.
    EXPECT_TRUE(utf.contains("0109206" "3"));
    EXPECT_TRUE(utf.contains("0116304\xc3\xa4"));
    EXPECT_EQ(encodeGdtText(QStringLiteral("Ω"), QStringLiteral("cp437")), QByteArray("?"));
    EXPECT_EQ(encodeGdtText(QStringLiteral("§°"), QStringLiteral("cp437")), QByteArray("\x15\xf8"));
}

TEST(GdtRecord, DateComesFromTheNameElseToday) {
    const QByteArray dated = buildGdtRecord(fields(QStringLiteral("cp437"), QStringLiteral("1"),
                                                   QStringLiteral("EKG 05.01.2025 Kontrolle.pdf"), QStringLiteral("x")));
    EXPECT_TRUE(dated.contains("0176200" "05012025"));
    const QByteArray undated = buildGdtRecord(fields(QStringLiteral("cp437"), QStringLiteral("1"),
                                                     QStringLiteral("EKG 5.1.2025.pdf"), QStringLiteral("x")));
    EXPECT_TRUE(undated.contains("0176200" "31122026"));
}

TEST(GdtRecord, LineLongerThanItsLengthFieldIsRefused) {
    // 990 bytes of content make a line of 999 bytes: the most three digits can state.
    EXPECT_NO_THROW(buildGdtRecord(fields(QStringLiteral("cp437"), QStringLiteral("1"), QStringLiteral("a.pdf"),
                                          QString(992, QLatin1Char('p')))));
    EXPECT_THROW(buildGdtRecord(fields(QStringLiteral("cp437"), QStringLiteral("1"), QStringLiteral("a.pdf"),
                                       QString(993, QLatin1Char('p')))),
                 GdtError);
    EXPECT_THROW(buildGdtRecord(fields(QStringLiteral("utf-8"), QStringLiteral("1"),
                                       QString(496, QChar(0xE4)) + QStringLiteral(".pdf"), QStringLiteral("x"))),
                 GdtError);
}

TEST(GdtFileName, StandardOrTimeStamped) {
    const QDateTime at(QDate(2026, 3, 4), QTime(9, 7, 5, 42));
    EXPECT_EQ(gdtFileName(QStringLiteral("GDTIMP.GDT (Standard)"), at), QStringLiteral("GDTIMP.GDT"));
    EXPECT_EQ(gdtFileName(QStringLiteral("GDTIMP_<Zeitstempel>.GDT"), at), QStringLiteral("GDTIMP_0403260907042.GDT"));
    EXPECT_EQ(gdtFileName(QStringLiteral("Dynamisch"), at), QStringLiteral("GDTIMP_0403260907042.GDT"));
}

TEST(SmbShares, RemotePartsBecomeUncPaths) {
    const std::pair<const char*, const char*> cases[] = {
        {"//praxis-nas/Befunde", "\\\\praxis-nas\\Befunde"},
        {"smb://doc;arzt@praxis-nas._smb._tcp.local./Befunde/EKG", "\\\\praxis-nas\\Befunde\\EKG"},
        {"  //WORKGROUP;user@Server._SMB._TCP.LOCAL/Share%20Eins//Unter  ", "\\\\Server\\Share Eins\\Unter"},
        {"//nas", "\\\\nas"},
    };
    for (const auto& [remote, unc] : cases) EXPECT_EQ(smbRemoteToUnc(QString::fromUtf8(remote)), QString::fromUtf8(unc)) << remote;
}

TEST(SmbShares, OnlyCifsMountsAndTheLongestMountPointWins) {
    const SmbShareMap shares = parseSmbShares(
        "/dev/sda1 / ext4 rw 0 0\n"
        "//nas/Praxis /mnt/praxis cifs rw,vers=3.0 0 0\n"
        "//nas/Praxis/EKG\\040Daten /mnt/praxis/ekg\\040daten cifs rw 0 0\n"
        "nas:/export /mnt/nfs nfs rw 0 0\n");
    ASSERT_EQ(shares.size(), 2u);
    EXPECT_EQ(windowsPathThrough(shares, QStringLiteral("/mnt/praxis/ekg daten/2024/a.pdf")),
              QStringLiteral("\\\\nas\\Praxis\\EKG Daten\\2024\\a.pdf"));
    EXPECT_EQ(windowsPathThrough(shares, QStringLiteral("/mnt/praxis/Briefe")), QStringLiteral("\\\\nas\\Praxis\\Briefe"));
    EXPECT_EQ(windowsPathThrough(shares, QStringLiteral("/mnt/praxis")), QStringLiteral("\\\\nas\\Praxis"));
    EXPECT_EQ(windowsPathThrough(shares, QStringLiteral("/mnt/praxisalt/a")), QStringLiteral("/mnt/praxisalt/a"));
    EXPECT_EQ(windowsPathThrough(shares, QStringLiteral("/mnt/nfs/a")), QStringLiteral("/mnt/nfs/a"));
}

class GdtWriterTest : public orvane::testing::IsolatedHomeTest {
protected:
    void SetUp() override {
        IsolatedHomeTest::SetUp();
        LogConsole::instance().clear();
        gdt = home() / "GDT";
        docs = home() / "praxis" / "Befunde";
        fs::create_directories(docs);
        mounts = home() / "mounts";
        writeMounts("//praxis-nas/Befunde " + (home() / "praxis").string() + " cifs rw 0 0\n");
        setMountTableFileForTesting(q(mounts));
    }
    void TearDown() override {
        setMountTableFileForTesting({});
        IsolatedHomeTest::TearDown();
    }
    void writeMounts(const std::string& text) const { orvane::app::test::writeText(mounts, text); }
    GdtRequest request(const QString& patient = QStringLiteral("12345")) const {
        return {QStringLiteral("GDTIMP.GDT (Standard)"), QStringLiteral("Befund Formulare"), QStringLiteral("T2MED_PX"),
                q(gdt), QStringLiteral("ALLG00"), 0.0, patient, QStringLiteral("EKG_Müller_12.03.2024.pdf"),
                q(docs), QStringLiteral("GDTIMP"), {}, QStringLiteral("cp437")};
    }
    std::vector<std::string> gdtFiles() const {
        std::vector<std::string> names;
        if (!fs::exists(gdt)) return names;
        for (const auto& e : fs::directory_iterator(gdt)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    fs::path gdt, docs, mounts;
};

TEST_F(GdtWriterTest, WritesUnderTheLockWithTheSharePathAndAFreeName) {
    runTask(createGdtFile(request(), {}));
    runTask(createGdtFile(request(QStringLiteral("777")), {}));
    EXPECT_EQ(gdtFiles(), (std::vector<std::string>{"GDTIMP.GDT", "GDTIMP_1.GDT"}));
    const QByteArray first = fileBytes(gdt / "GDTIMP.GDT");
    EXPECT_TRUE(first.endsWith("6305\\\\praxis-nas\\Befunde\\Befunde\\EKG_M\x81ller_12.03.2024.pdf"));
    EXPECT_TRUE(first.contains("30001234"));
    EXPECT_TRUE(fileBytes(gdt / "GDTIMP_1.GDT").contains("3000777"));
    EXPECT_FALSE(gdtLock().isLocked());
    EXPECT_TRUE(logContains(QStringLiteral("[GDT ERFOLG] GDT 'GDTIMP.GDT' für Patient-ID 12345 bereitgestellt.")));
    EXPECT_TRUE(logContains(QStringLiteral("              Pfad (6305): \\\\praxis-nas\\Befunde\\Befunde\\EKG_Müller")));
}

TEST_F(GdtWriterTest, WindowsFolderSettingAndUnmappedFolders) {
    GdtRequest withSetting = request();
    withSetting.windowsFolder = QStringLiteral(" P:/Praxis/EKG ");
    runTask(createGdtFile(withSetting, {}));
    EXPECT_TRUE(fileBytes(gdt / "GDTIMP.GDT").endsWith("6305P:\\Praxis\\EKG\\EKG_M\x81ller_12.03.2024.pdf"));

    // Without a share for the folder the local path stays, written with backslashes.
    writeMounts("");
    runTask(createGdtFile(request(), {}));
    const std::string local = (docs / "EKG_M").string();
    std::string expected = local;
    std::replace(expected.begin(), expected.end(), '/', '\\');
    EXPECT_TRUE(fileBytes(gdt / "GDTIMP_1.GDT").contains(QByteArray::fromStdString(expected)));
}

TEST_F(GdtWriterTest, NothingWithoutFolderPatientOrWhenStopping) {
    GdtRequest noFolder = request();
    noFolder.gdtFolder.clear();
    runTask(createGdtFile(noFolder, {}));
    runTask(createGdtFile(request(QString()), {}));
    runTask(createGdtFile(request(), [] { return true; }));
    EXPECT_TRUE(gdtFiles().empty());
    EXPECT_TRUE(LogConsole::instance().lines().isEmpty());
}

TEST_F(GdtWriterTest, TooLongRecordReachesTheCallerWithoutAFile) {
    GdtRequest tooLong = request();
    tooLong.category = QString(1200, QLatin1Char('k'));
    EXPECT_THROW(runTask(createGdtFile(tooLong, {})), GdtError);
    EXPECT_TRUE(gdtFiles().empty());
    EXPECT_FALSE(gdtLock().isLocked());
}

TEST_F(GdtWriterTest, CoolDownHoldsTheLock) {
    GdtRequest slow = request();
    slow.cooldownSeconds = 0.3;
    bool done = false;
    auto writing = [](GdtRequest r, bool* finished) -> QCoro::Task<> {
        co_await createGdtFile(std::move(r), {});
        *finished = true;
    };
    auto task = writing(slow, &done);
    ASSERT_TRUE(orvane::app::test::spinUntil([&] { return fs::exists(gdt / "GDTIMP.GDT"); }));
    EXPECT_TRUE(gdtLock().isLocked());
    EXPECT_FALSE(done);
    runTask(std::move(task));
    EXPECT_FALSE(gdtLock().isLocked());
}

}  // namespace
