#include "core/account/admin_password_setup.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include <openssl/crypto.h>

#include "core/account/local_account.h"

namespace orvane::app {
namespace {

// Echo off while the password is typed, restored on every way out.
class HiddenInput {
public:
    explicit HiddenInput(int fd) : fd_(fd) {
        if (::isatty(fd_) && ::tcgetattr(fd_, &saved_) == 0) {
            termios quiet = saved_;
            quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
            quiet.c_lflag |= ECHONL;
            active_ = ::tcsetattr(fd_, TCSAFLUSH, &quiet) == 0;
        }
    }
    ~HiddenInput() {
        if (active_) ::tcsetattr(fd_, TCSAFLUSH, &saved_);
    }
    HiddenInput(const HiddenInput&) = delete;
    HiddenInput& operator=(const HiddenInput&) = delete;

private:
    int fd_;
    termios saved_{};
    bool active_ = false;
};

// One line without its line end; nothing at the end of the input.
std::optional<std::string> readLine(int fd) {
    std::string line;
    char c = 0;
    for (;;) {
        const ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (line.empty()) return std::nullopt;
            break;
        }
        if (c == '\n') break;
        line.push_back(c);
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

std::optional<std::string> prompt(int fd, std::FILE* messages, const char* text) {
    std::fputs(text, messages);
    std::fflush(messages);
    HiddenInput hidden(fd);
    return readLine(fd);
}

void wipe(std::string& s) {
    if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
    s.clear();
}

}  // namespace

int setAdminPasswordFromInput(int inputFd, std::FILE* messages, const AdminConfiguration& configuration) {
    std::optional<std::string> first = prompt(inputFd, messages, "Neues Admin-Passwort: ");
    std::optional<std::string> second;
    if (first) second = prompt(inputFd, messages, "Admin-Passwort wiederholen: ");
    int code = 1;
    if (!first || !second) {
        std::fputs("Keine Eingabe: Admin-Passwort nicht geändert.\n", messages);
    } else if (*first != *second) {
        std::fputs("Die Passwörter stimmen nicht überein. Admin-Passwort nicht geändert.\n", messages);
    } else if (trimAccountText(QString::fromStdString(*first)).isEmpty()) {
        std::fputs("Das Admin-Passwort darf nicht leer sein.\n", messages);
    } else {
        bool stored = false;
        try {
            stored = configuration.storePassword(QString::fromStdString(*first));
        } catch (const std::exception&) {
            stored = false;
        }
        std::fputs(stored ? "Admin-Passwort gespeichert.\n" : "Admin-Passwort konnte nicht gespeichert werden.\n",
                   messages);
        if (stored) code = 0;
    }
    if (first) wipe(*first);
    if (second) wipe(*second);
    return code;
}

}  // namespace orvane::app
