/*
 * Runs the installation in two steps with different weight. Package errors leave
 * install_requirements and decide the exit status in run_installer, whereas preload_qwen_tts turns
 * its errors into a printed hint. The model is therefore fetched only after the package step has
 * succeeded.
 */
#include "installer/installer.h"

#include "errors.h"
#include "installer/requirements_file.h"
#include "installer/system_packages.h"
#include "tts/frontend/hub_client.h"

#include <iostream>

namespace orvane::bootstrap::installer {
namespace {

// Flushed at once: the package tools write to the same terminal, and their
// output must come after ours.
void say(const std::string& line) { std::cout << line << std::endl; }

}  // namespace

void install_requirements() {
    say("[1/2] Installiere Backend-Abhängigkeiten in das System...");
    // The whole list is read and validated before dpkg-query starts, so one bad name stops the
    // step with nothing run.
    const std::vector<std::string> missing = missing_packages(read_requirements(requirements_file()));
    if (!missing.empty()) install_packages(missing);
}

void preload_qwen_tts() {
    say("[2/2] Lade Qwen3-TTS Sprachmodell (1.7B) herunter...");
    // Building the client and its settings is inside the try too, so an error there also becomes a
    // hint.
    try {
        const tts::frontend::HubClient hub(tts::frontend::HubSettings::from_environment());
        hub.snapshot_download(kDefaultTtsRepository, false);
        say("Qwen3-TTS 1.7B erfolgreich heruntergeladen und gecacht.");
    } catch (const std::exception& e) {
        say(std::string("Hinweis: Download kann auch später über die App erfolgen: ") + e.what());
    } catch (...) {
        say("Hinweis: Download kann auch später über die App erfolgen: unbekannter Fehler");
    }
}

int run_installer() {
    try {
        // CalledProcessError must be caught before its base std::exception, or the tool's own
        // status, such as 100 from apt-get, would become 1.
        install_requirements();
    } catch (const bootstrap::CalledProcessError& e) {
        std::cerr << bootstrap::error_report(e) << std::endl;
        return e.returncode();
    } catch (const std::exception& e) {
        std::cerr << bootstrap::error_report(e) << std::endl;
        return 1;
    }
    // A failed download does not change the result: the closing line still appears and the status
    // stays 0.
    preload_qwen_tts();
    say("");
    say("Installation abgeschlossen! Backend, CalDAV und Whisper/TTS sind bereit.");
    return 0;
}

}  // namespace orvane::bootstrap::installer
