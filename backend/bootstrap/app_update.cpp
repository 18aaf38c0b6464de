/*
 * Replaces the installed app with the release in a zip archive while the app itself shuts down.
 * The new release is hashed, unpacked into its own folder beside the installed copy and checked
 * there, all before "ready" is written. Only when the app's process has ended does a rename put
 * the release in place; then the previous one is deleted and the new program started. The marker
 * files in the work folder are the only channel to the app, and "cancel" is looked for between the
 * stages up to the switch. Failures before or during the switch delete the new folder and end up
 * in error.txt.
 */
#include "app_update.h"

#include "archive_names.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "decimal.h"
#include "errors.h"
#include "orvane/common/atomic_file.h"
#include "orvane/common/unique_fd.h"
#include "process_spawn.h"

namespace fs = std::filesystem;

namespace orvane::bootstrap {
namespace {

// A failure whose text is meant for the user as it stands.
class UpdateFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// lstat looks at the name itself, so a link with a missing target counts as present too.
bool exists_no_follow(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

bool cancelled(const fs::path& work) { return exists_no_follow(work / "cancel"); }

// Changes ASCII letters only, independent of the locale, which is enough for comparing hex
// digests.
std::string lower(std::string s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

std::string trimmed(const std::string& s) {
    const auto first = s.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    const auto last = s.find_last_not_of(" \t\r\n");
    return s.substr(first, last - first + 1);
}

// Reads in blocks of 64 KiB, so the archive's size doesn't matter for memory, and returns the
// digest as lowercase hex.
std::string sha256_of_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw UpdateFailure("Das Update-Archiv fehlt: " + file.string());
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) throw std::runtime_error("SHA-256 unavailable");
    std::vector<char> block(1 << 16);
    while (in) {
        in.read(block.data(), static_cast<std::streamsize>(block.size()));
        // The last read usually comes up short and sets the stream's fail state, yet its bytes
        // still count: a file of 100000 bytes arrives as 65536 and then 34464.
        const std::streamsize n = in.gcount();
        if (n > 0) EVP_DigestUpdate(ctx.get(), block.data(), static_cast<std::size_t>(n));
    }
    // Reaching the end also stops the loop; only bad() tells a real read error from it.
    if (in.bad()) throw UpdateFailure("Das Update-Archiv kann nicht gelesen werden: " + file.string());
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(ctx.get(), digest, &size);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < size; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

// A version goes into a folder name: only the characters of a version.
bool plausible_version(const std::string& v) {
    // Without a slash among the allowed characters, the version stays within a single path
    // component.
    if (v.empty() || v.size() > 64) return false;
    for (char c : v) {
        const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
                        c == '-' || c == '+';
        if (!ok) return false;
    }
    return v.front() != '.' && v.front() != '-';
}

// The app has ended once no process has its id, or only its zombie is left.
bool process_alive(pid_t pid) {
    // Signal 0 delivers nothing and only tests the id. Any error but ESRCH, such as a missing
    // permission, means the process exists.
    if (::kill(pid, 0) != 0 && errno == ESRCH) return false;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;  // no /proc entry readable: trust kill()
    // The line reads like "1234 (name) S ...". The name may itself contain spaces and brackets, so
    // the state letter is found two characters after the last closing bracket.
    const auto close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'Z';
}

void write_marker(const fs::path& file, const std::string& text) { orvane::common::write_file_atomic(file, text); }

// Called while another failure is being handled, so a failure to write the marker goes to stderr
// instead of replacing the first one.
void write_error(const fs::path& work, const std::string& text) {
    try {
        write_marker(work / "error.txt", text);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "basion --update-app: cannot write error.txt: %s\n", e.what());
    }
}

// The folder shares its parent with the installed copy, because switch_installed_copy links to it
// by its bare name.
fs::path make_release_folder(const fs::path& installed, const std::string& version) {
    fs::create_directories(installed.parent_path());
    std::string pattern = (installed.parent_path() / (installed.filename().string() + "-release-" + version + "-XXXXXX")).string();
    // mkdtemp replaces the X's in the string itself, so pattern holds the real folder name
    // afterwards. The random part lets the same version be unpacked again beside an existing
    // release.
    if (!::mkdtemp(pattern.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
    ::chmod(pattern.c_str(), 0755);
    return pattern;
}

// A previous release is removed only when it is one of ours beside the link.
void remove_previous(const fs::path& installed, const fs::path& previous) {
    // A link that pointed somewhere else keeps its target: only direct neighbours of the installed
    // copy go on to the name check.
    if (previous.empty() || previous.parent_path() != installed.parent_path()) return;
    const std::string prefix = "." + installed.filename().string() + ".";
    const std::string name = previous.filename().string();
    // Two kinds of names qualify: release folders, and the dotted names under which the first
    // update sets the plain folder aside.
    if (!name.starts_with(installed.filename().string() + "-release-") && !name.starts_with(prefix)) return;
    std::error_code ec;
    fs::remove_all(previous, ec);
    // A leftover folder only costs disk space, so the update still counts as successful.
    if (ec) std::fprintf(stderr, "basion --update-app: old release %s stays: %s\n", previous.c_str(), ec.message().c_str());
}

// The new app gets /dev/null for its three standard streams and asks for a session of its own, so
// it doesn't depend on the updater's.
void start_detached(const fs::path& program) {
    orvane::common::UniqueFd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
    SpawnRequest request;
    request.argv = {program.string()};
    request.new_session = true;
    request.stdin_fd = null.get();
    request.stdout_fd = null.get();
    request.stderr_fd = null.get();
    spawn_process(request);
}

}  // namespace

AppUpdateRequest parse_app_update_arguments(const std::vector<std::string>& args) {
    std::map<std::string, std::string> values;
    // Arguments come in pairs of key and value. The value is taken as it stands, even if it begins
    // with dashes.
    for (std::size_t i = 0; i < args.size(); i += 2) {
        const std::string& key = args[i];
        if (key != "--work" && key != "--hash" && key != "--pid" && key != "--executable" && key != "--version") {
            throw ValueError("unknown update argument " + key);
        }
        if (i + 1 >= args.size()) throw ValueError("missing value for " + key);
        // emplace leaves an existing entry alone and reports false, which is how a repeated key is
        // noticed.
        if (!values.emplace(key, args[i + 1]).second) throw ValueError("repeated update argument " + key);
    }
    for (const char* key : {"--work", "--hash", "--pid", "--executable", "--version"}) {
        if (!values.count(key)) throw ValueError(std::string("missing update argument ") + key);
    }
    AppUpdateRequest r;
    r.work = values["--work"];
    r.sha256 = values["--hash"];
    const long long pid = parse_decimal(values["--pid"]);
    // Zero and negative ids must not pass: kill() would take them for process groups or for all
    // processes. The upper limit is the largest signed 32-bit number, so the cast below loses
    // nothing.
    if (pid <= 0 || pid > 0x7fffffff) throw ValueError("invalid process id " + values["--pid"]);
    r.pid = static_cast<pid_t>(pid);
    r.executable = values["--executable"];
    r.version = values["--version"];
    if (!r.work.is_absolute()) throw ValueError("the work folder must be absolute");
    if (!plausible_version(r.version)) throw ValueError("invalid version " + r.version);
    return r;
}

fs::path default_installed_copy() {
    const char* home = std::getenv("HOME");
    // An empty HOME would otherwise give a path relative to the current folder.
    if (!home || !*home) throw ValueError("HOME is not set");
    return fs::path(home) / ".local" / "opt" / "Orvane";
}

// Unpacks entry by entry in archive order. An error leaves what was already written in place;
// run_app_update removes the whole release folder then.
void extract_release_archive(const fs::path& archive_path, const fs::path& destination) {
    std::unique_ptr<archive, decltype(&archive_read_free)> a(archive_read_new(), &archive_read_free);
    if (!a) throw std::runtime_error("cannot create an archive reader");
    archive_read_support_format_zip(a.get());
    // Does not return: each call throws, with libarchive's own explanation added when there is
    // one.
    auto damaged = [&](const std::string& what) {
        const char* detail = archive_error_string(a.get());
        throw UpdateFailure("Das Update-Archiv ist beschädigt: " + what + (detail ? std::string(" (") + detail + ")" : ""));
    };
    if (archive_read_open_filename(a.get(), archive_path.c_str(), 1 << 16) != ARCHIVE_OK) damaged("nicht lesbar");
    archive_entry* entry = nullptr;
    for (;;) {
        const int rc = archive_read_next_header(a.get(), &entry);
        if (rc == ARCHIVE_EOF) break;
        // A warning still leaves a usable header, so only worse results end the extraction.
        if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) damaged("Eintrag nicht lesbar");
        const char* raw = archive_entry_pathname(entry);
        std::string name = raw ? raw : "";
        if (!safe_member_name(name)) {
            throw UpdateFailure("Das Update-Archiv enthält einen unzulässigen Pfad: " + shown_member_name(name));
        }
        while (name.ends_with('/')) name.pop_back();
        // A folder entry "bin/" has become "bin" by now, and "./" has become ".", which is the
        // destination itself and needs no work.
        if (name.empty() || name == ".") continue;
        const fs::path target = destination / name;
        const auto type = archive_entry_filetype(entry);
        if (archive_entry_symlink(entry) || archive_entry_hardlink(entry) || (type != AE_IFREG && type != AE_IFDIR)) {
            throw UpdateFailure("Das Update-Archiv enthält einen Link oder eine Sonderdatei: " + name);
        }
        // No link is ever created here, so every parent below the
        // destination is a folder this extraction made.
        if (type == AE_IFDIR) {
            fs::create_directories(target);
            continue;
        }
        // An archive may list a file without an entry for its folder, or before it.
        fs::create_directories(target.parent_path());
        // Only the question whether anyone may execute the file is taken from the archive: 0744
        // becomes 0755 and 0640 becomes 0644, before the umask applies. Special bits such as
        // setuid are dropped.
        const mode_t mode = (archive_entry_perm(entry) & 0111) ? 0755 : 0644;
        // O_EXCL makes a second entry of the same name fail instead of overwriting the first, and
        // O_NOFOLLOW refuses a link as the last component.
        orvane::common::UniqueFd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        if (!fd) throw std::system_error(errno, std::generic_category(), "cannot create " + target.string());
        char block[1 << 16];
        for (;;) {
            const la_ssize_t n = archive_read_data(a.get(), block, sizeof block);
            if (n == 0) break;
            if (n < 0) damaged(name);
            // write() may take only a part: if 40000 of 65536 bytes go out, the next round sends
            // the remaining 25536. An interrupted call is simply repeated.
            for (la_ssize_t done = 0; done < n;) {
                const ssize_t w = ::write(fd.get(), block + done, static_cast<std::size_t>(n - done));
                if (w < 0 && errno == EINTR) continue;
                if (w < 0) throw std::system_error(errno, std::generic_category(), "cannot write " + target.string());
                done += w;
            }
        }
        // Forces the data out now, so that a late write error stops the update before the release
        // is used.
        if (::fsync(fd.get()) != 0) throw std::system_error(errno, std::generic_category(), "cannot write " + target.string());
    }
}

// Builds the new link under a temporary name first and then moves it into place, so an error on
// the way leaves the installed copy untouched.
fs::path switch_installed_copy(const fs::path& installed, const fs::path& release) {
    const fs::path parent = installed.parent_path();
    // Process id and clock value keep the temporary names apart from those of other runs.
    const std::string unique = std::to_string(::getpid()) + "-" +
                               std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
    const fs::path link = parent / ("." + installed.filename().string() + ".link-" + unique);
    // Relative, so the whole folder may move without breaking the link.
    if (::symlink(release.filename().c_str(), link.c_str()) != 0) {
        throw std::system_error(errno, std::generic_category(), "symlink " + link.string());
    }
    struct stat st {};
    // lstat describes the link itself, not the folder behind it; the three cases below depend on
    // that difference.
    const bool present = ::lstat(installed.c_str(), &st) == 0;
    // The error code arrives as a copy, so the unlink cannot change what gets reported.
    auto fail = [&](int error, const std::string& what) {
        ::unlink(link.c_str());
        throw std::system_error(error, std::generic_category(), what);
    };
    if (!present) {
        // errno still comes from the lstat above, so no other system call may be put in between.
        if (errno != ENOENT) fail(errno, "lstat " + installed.string());
        if (::rename(link.c_str(), installed.c_str()) != 0) fail(errno, "rename " + installed.string());
        return {};
    }
    if (S_ISLNK(st.st_mode)) {
        std::error_code ec;
        // The old target has to be read before the rename, which replaces the link. It is normally
        // a bare name like "Orvane-release-1.2.0-a1B2c3", so the parent is put in front to give a
        // full path.
        fs::path previous = fs::read_symlink(installed, ec);
        if (!ec && previous.is_relative()) previous = parent / previous;
        if (::rename(link.c_str(), installed.c_str()) != 0) fail(errno, "rename " + installed.string());
        // If the old target couldn't be read, the switch still counts, and the empty path makes
        // remove_previous do nothing.
        return ec ? fs::path() : previous;
    }
    if (!S_ISDIR(st.st_mode)) fail(ENOTDIR, installed.string() + " is neither a folder nor a link");
    // First update: the plain folder and the new link change places in one
    // step; the old folder then sits under the link's temporary name.
    if (::renameat2(AT_FDCWD, link.c_str(), AT_FDCWD, installed.c_str(), RENAME_EXCHANGE) != 0) {
        fail(errno, "renameat2 " + installed.string());
    }
    const fs::path previous = parent / ("." + installed.filename().string() + ".previous-" + unique);
    // Even if this rename fails, the switch is done. The old folder then keeps the link's
    // temporary name, which remove_previous accepts as well.
    if (::rename(link.c_str(), previous.c_str()) != 0) return link;
    return previous;
}

int run_app_update(const AppUpdateRequest& request, const AppUpdateOptions& options) {
    const fs::path& work = request.work;
    fs::path release;
    // Can be called at any point: before the folder exists, or after release was cleared, it does
    // nothing.
    auto discard_release = [&] {
        if (release.empty()) return;
        std::error_code ec;
        fs::remove_all(release, ec);
        release.clear();
    };
    try {
        if (cancelled(work)) return 0;
        // The hash is checked before anything is unpacked, so a wrong archive creates no folder.
        if (lower(sha256_of_file(work / "update.zip")) != lower(request.sha256)) {
            throw UpdateFailure("SHA-256 stimmt nicht überein. Installation abgebrochen.");
        }
        release = make_release_folder(options.installed, request.version);
        extract_release_archive(work / "update.zip", release);
        std::ifstream version_file(release / "bin" / "VERSION");
        std::string found;
        // With a zero character as delimiter, getline reads the whole text instead of one line;
        // "1.4.2" plus a line break then matches after trimming.
        std::getline(version_file, found, '\0');
        if (!version_file.is_open() || trimmed(found) != request.version) {
            throw UpdateFailure("Das Update-Archiv enthält nicht die Version " + request.version + ".");
        }
        struct stat program {};
        // lstat and the check for a regular file rule out a link or folder of that name; the owner
        // must be allowed to execute it.
        if (::lstat((release / "bin" / "orvane").c_str(), &program) != 0 || !S_ISREG(program.st_mode) ||
            !(program.st_mode & S_IXUSR)) {
            throw UpdateFailure("Das Update-Archiv enthält kein ausführbares bin/orvane.");
        }
        if (cancelled(work)) {
            discard_release();
            return 0;
        }
        // Written only after all checks on the release have passed, and before the wait for the
        // app's end begins.
        write_marker(work / "ready", "");
        // There is no time limit: the loop ends when the process is gone or "cancel" appears.
        while (process_alive(request.pid)) {
            if (cancelled(work)) {
                discard_release();
                return 0;
            }
            std::this_thread::sleep_for(options.poll);
        }
        // The app may write "cancel" and end between two looks of the loop, so the marker is
        // checked once more before the switch.
        if (cancelled(work)) {
            discard_release();
            return 0;
        }
        fs::path previous;
        try {
            previous = switch_installed_copy(options.installed, release);
        } catch (const std::exception& e) {
            // Turned into an UpdateFailure so that error.txt says which stage failed, without the
            // general prefix used below.
            throw UpdateFailure(std::string("Die neue Version konnte nicht eingesetzt werden: ") + e.what());
        }
        // Must come straight after the switch: if a later step threw, discard_release would delete
        // the release that is now installed.
        release.clear();  // installed now
        remove_previous(options.installed, previous);
    } catch (const UpdateFailure& e) {
        discard_release();
        write_error(work, e.what());
        std::fprintf(stderr, "basion --update-app: %s\n", e.what());
        return 1;
    } catch (const std::exception& e) {
        // Other errors, such as a full disk, get a German introduction here because their own text
        // wasn't written for the user.
        discard_release();
        write_error(work, std::string("Update fehlgeschlagen: ") + e.what());
        std::fprintf(stderr, "basion --update-app: %s\n", error_report(e).c_str());
        return 1;
    }
    try {
        // Runs outside the block above, so a failed start neither deletes the release nor writes
        // error.txt. The path goes through the installed link and therefore reaches the new
        // release.
        start_detached(options.installed / "bin" / "orvane");
    } catch (const std::exception& e) {
        // Installed; only the start failed, and the user can start it.
        std::fprintf(stderr, "basion --update-app: new version installed but not started: %s\n", e.what());
    }
    return 0;
}

int app_update_main(const std::vector<std::string>& args) {
    // args[0] is the program, args[1] "--update-app".
    const std::vector<std::string> rest(args.begin() + std::min<std::size_t>(2, args.size()), args.end());
    // Filled in the try block but needed after it, hence declared here.
    AppUpdateRequest request;
    try {
        request = parse_app_update_arguments(rest);
    } catch (const std::exception& e) {
        // The app waits for a marker; tell it when the work folder is known.
        for (std::size_t i = 0; i + 1 < rest.size(); ++i) {
            // The arguments are known to be malformed, so this looks at every position instead of
            // going in pairs, and it writes only into an absolute folder that exists.
            if (rest[i] == "--work" && fs::path(rest[i + 1]).is_absolute() && fs::is_directory(rest[i + 1])) {
                write_error(rest[i + 1], std::string("Das Update-Programm wurde falsch aufgerufen: ") + e.what());
            }
        }
        // The marker informs the app; the exception still goes to the caller.
        throw;
    }
    AppUpdateOptions options;
    try {
        options.installed = default_installed_copy();
    } catch (const std::exception& e) {
        // Parsing has succeeded by now, so the work folder is known and can take the message.
        write_error(request.work, std::string("Update fehlgeschlagen: ") + e.what());
        throw;
    }
    return run_app_update(request, options);
}

}  // namespace orvane::bootstrap
