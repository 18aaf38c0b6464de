#pragma once
// A scripted update check and installer for the screens' tests: no test of
// the screens reaches an update server unless it starts one itself.
#include <QCoro/QCoroTask>

#include <memory>
#include <optional>

#include "core/shell/app_services.h"
#include "core/test_support/account_test_support.h"
#include "core/update/update_installer.h"
#include "ui/mac_update_button.h"

namespace orvane::app::testsupport {

struct ScriptedUpdates {
    UpdateCheckResult next;                 // what each check answers
    std::optional<QString> installFailure;  // the installer throws this text
    int checks = 0;
    int installs = 0;
    std::vector<QUrl> opened;
    Latch checkGate;    // a check answers once opened
    Latch installGate;  // an installation ends once opened
    ScriptedUpdates() {
        checkGate.isOpen = true;
        installGate.isOpen = true;
        next.status = UpdateStatus::upToDate;
        next.version = QStringLiteral("1.16.0");
        next.verified = true;
    }
};

inline QCoro::Task<UpdateCheckResult> scriptedCheck(std::shared_ptr<ScriptedUpdates> s) {
    ++s->checks;
    co_await s->checkGate.wait();
    // A copy: QCoro's co_return moves even from a member.
    UpdateCheckResult answer = s->next;
    co_return answer;
}

inline QCoro::Task<> scriptedInstall(std::shared_ptr<ScriptedUpdates> s, UpdateCheckResult, UpdateProgress progress) {
    ++s->installs;
    progress(QStringLiteral("Update wird heruntergeladen..."));
    co_await s->installGate.wait();
    if (s->installFailure) throw UpdateInstallError(*s->installFailure);
}

inline ui::UpdateButtonHooks scriptedHooks(const std::shared_ptr<ScriptedUpdates>& s) {
    ui::UpdateButtonHooks hooks;
    hooks.check = [s] { return scriptedCheck(s); };
    hooks.install = [s](UpdateCheckResult r, UpdateProgress p) { return scriptedInstall(s, std::move(r), std::move(p)); };
    hooks.openUrl = [s](const QUrl& url) {
        s->opened.push_back(url);
        return true;
    };
    return hooks;
}

// For screens whose tests are about something else: always up to date.
inline ui::UpdateButtonHooks offlineUpdateHooks() { return scriptedHooks(std::make_shared<ScriptedUpdates>()); }

inline UpdateCheckResult verifiedOffer(const QString& version = QStringLiteral("1.17.0")) {
    UpdateCheckResult r;
    r.status = UpdateStatus::updateAvailable;
    r.version = version;
    r.downloadUrl = QStringLiteral("https://updates.example.invalid/orvane/linux/Orvane-Update-1.17.zip");
    r.sha256 = QString(64, QLatin1Char('a'));
    r.verified = true;
    return r;
}

inline UpdateCheckResult failedSignature() {
    UpdateCheckResult r;
    r.status = UpdateStatus::signatureVerificationFailed;
    r.version = QStringLiteral("1.17.0");
    r.message = QStringLiteral(
        "SICHERHEITSWARNUNG: Die Update-Signatur ist ungültig! Die Datei oder der Server wurde möglicherweise manipuliert.");
    return r;
}

// A runner whose "processing" the test switches.
struct SwitchableRunner : PipelineRunnerControl {
    bool active = false;
    QCoro::Task<> start() override { co_return; }
    QCoro::Task<> stop() override { co_return; }
    bool hasActiveTasks() const override { return active; }
};

}  // namespace orvane::app::testsupport
