#include <gtest/gtest.h>

#include "core/files/folder_structure.h"
#include "core/settings/settings_manager.h"
#include "core/test_support/test_support.h"
#include "orvane/testing/isolated_home.h"

namespace orvane::app {
namespace {

using namespace test;

class FolderStructureTest : public orvane::testing::IsolatedHomeTest {
protected:
    void SetUp() override {
        IsolatedHomeTest::SetUp();
        LogConsole::instance().clear();
    }
};

TEST_F(FolderStructureTest, BlankSettingsCreateTheElevenFoldersUnderTheDefaultBase) {
    const fs::path base = home() / "Orvane_Ordnerstruktur";
    EXPECT_EQ(DexmoraExportService::getLocalBaseFolder(Json::object()), q(base));
    EXPECT_EQ(DexmoraExportService::getLocalBaseFolder({{"dexmora_network_base", " /srv/p "}}), QStringLiteral("/srv/p"));

    DexmoraExportService::ensureFoldersExist(Json::object());

    for (const auto& [key, name] : SettingsManager::folderTable()) {
        EXPECT_TRUE(fs::is_directory(base / s(name))) << name.toStdString();
        EXPECT_TRUE(logContains(QStringLiteral("[Ordner-Sync] Erstellt: ") + q(base / s(name))));
    }
    EXPECT_EQ(logCount(QStringLiteral("[Ordner-Sync] Erstellt: ")), 11);
    DexmoraExportService::ensureFoldersExist(Json::object());
    EXPECT_EQ(logCount(QStringLiteral("[Ordner-Sync] Erstellt: ")), 11) << "existing folders are left alone";
}

TEST_F(FolderStructureTest, ConfiguredFoldersAreUsedAndOneFailureDoesNotStopTheOthers) {
    writeText(home() / "datei", "x");
    const Json settings = {{"dexmora_network_base", s(q(home() / "basis"))},
                           {"gdt_ziel_pfad", s(q(home() / "datei" / "GDT"))},
                           {"dexmora_doku_arzt", " " + s(q(home() / "arzt" / "tief")) + " "}};

    DexmoraExportService::ensureFoldersExist(settings);

    EXPECT_TRUE(logContains(QStringLiteral("[Ordner-Sync] Fehler beim Erstellen von ") + q(home() / "datei" / "GDT") +
                            QStringLiteral(": ")));
    EXPECT_TRUE(fs::is_directory(home() / "arzt" / "tief"));
    EXPECT_TRUE(fs::is_directory(home() / "basis" / "Papyra_Transfer"));
    EXPECT_FALSE(fs::exists(home() / "basis" / "GDT_Import"));
    EXPECT_EQ(logCount(QStringLiteral("[Ordner-Sync] Erstellt: ")), 10);
}

}  // namespace
}  // namespace orvane::app
