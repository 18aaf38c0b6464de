/*
 * Finds, downloads and installs the whisper-server program when it is not there yet.
 * ensure_whisper_server_binary() drives the work: it settles the archive's address and digest,
 * from the settings or a release lookup, downloads into a temporary folder and unpacks one member
 * to its final place. The digest is settled before the download begins, so an archive without one
 * is not even fetched. Failures travel as exceptions, and the outermost function wraps them in one
 * error that names the missing program, except after a cancellation.
 */
#include "speech_server/whisper_release.h"

#include "speech_server/logging.h"
#include "speech_server/models.h"
#include "speech_server/named_error.h"
#include "orvane/common/json_limits.h"

#include "archive_names.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <random>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace orvane::speech_server {
namespace {

struct ArchiveDeleter {
    void operator()(archive* a) const { archive_read_free(a); }
};

// The reader owns the error text, so it is copied into the exception before unwinding frees the
// reader. libarchive may have no text to give.
[[noreturn]] void archive_failure(archive* a, const std::string& what) {
    const char* text = archive_error_string(a);
    throw std::runtime_error(what + ": " + (text ? text : "unknown archive error"));
}

// The last part of an entry's name, trailing slashes ignored.
std::string final_component(const std::string& name) {
    std::string trimmed = name;
    while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
    // "build/bin/server" and "server/" both give "server"; a name of slashes alone gives an empty
    // string.
    const auto slash = trimmed.find_last_of('/');
    return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

std::string python_list(const std::vector<std::string>& names) {
    std::string out = "[";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += "'" + bootstrap::shown_member_name(names[i]) + "'";
    }
    return out + "]";
}

// A private temporary folder, removed with everything in it.
class TemporaryFolder {
public:
    TemporaryFolder() {
        std::string pattern = (fs::temp_directory_path() / "orvane-whisper-XXXXXX").string();
        // mkdtemp() replaces the X's in place, so pattern holds the real name afterwards.
        if (!::mkdtemp(pattern.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
        path_ = pattern;
    }
    ~TemporaryFolder() {
        // With an error_code the removal does not throw; a throw from a destructor would end the
        // program.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Begins with a full stop because it is appended to an English sentence that has none.
std::string linux_supply_hint(const ServerConfig& config) {
    return ". whisper.cpp veröffentlicht für Linux kein fertiges whisper-server-Programm. Bitte das Programm "
           "selbst bereitstellen: entweder ausführbar als " +
           whisper_binary_path(config).string() +
           " ablegen, oder WHISPER_SERVER_BINARY_URL (Adresse eines ZIP-Archivs mit " +
           config.WHISPER_SERVER_ARCHIVE_BINARY + ") zusammen mit WHISPER_SERVER_BINARY_SHA256 setzen.";
}

}  // namespace

Json fetch_release_metadata(const ServerConfig& config, const DownloadContext& context) {
    std::string url = config.WHISPER_RELEASE_API_URL + "/repos/" + config.WHISPER_CPP_REPO;
    url += config.WHISPER_CPP_VERSION ? "/releases/tags/" + *config.WHISPER_CPP_VERSION : "/releases/latest";
    const std::string body = fetch_text(url, {"Accept: application/vnd.github+json"}, config.USER_AGENT,
                                        context.release_lookup_timeout, context.cancel);
    return orvane::common::parse_json<Json>(body);
}

ServerArchiveSource resolve_whisper_server_download(const ServerConfig& config, const DownloadContext& context) {
    // A configured address skips the release lookup, and its digest is then mandatory because no
    // release record could supply one.
    if (config.WHISPER_SERVER_BINARY_URL) {
        if (!config.WHISPER_SERVER_BINARY_SHA256) {
            throw std::runtime_error(
                "WHISPER_SERVER_BINARY_URL ist gesetzt, aber WHISPER_SERVER_BINARY_SHA256 fehlt: ein "
                "heruntergeladenes Programm wird nur mit geprüfter SHA-256-Prüfsumme installiert.");
        }
        return {*config.WHISPER_SERVER_BINARY_URL, *config.WHISPER_SERVER_BINARY_SHA256};
    }
    const Json release = fetch_release_metadata(config, context);
    // Stays null when the reply is no object or its "assets" is no array, which leads to the same
    // error as an asset that is not listed.
    const Json* assets = release.is_object() && release.contains("assets") && release["assets"].is_array()
                             ? &release["assets"]
                             : nullptr;
    if (assets) {
        for (const Json& asset : *assets) {
            if (!asset.is_object() || !asset.contains("name") || asset["name"] != config.WHISPER_SERVER_ASSET) continue;
            // An entry without a usable address is passed over, so a later one of the same name
            // can still be taken. A missing digest, in contrast, ends the search with an error.
            if (!asset.contains("browser_download_url") || !asset["browser_download_url"].is_string()) continue;
            const std::string url = asset["browser_download_url"].get<std::string>();
            if (url.empty()) continue;
            // A pinned digest wins over the one the release lists, which is then not read at all.
            if (config.WHISPER_SERVER_BINARY_SHA256) return {url, *config.WHISPER_SERVER_BINARY_SHA256};
            std::optional<std::string> digest;
            if (asset.contains("digest") && asset["digest"].is_string()) digest = parse_sha256(asset["digest"].get<std::string>());
            if (!digest) {
                throw std::runtime_error("Das Release nennt für " + config.WHISPER_SERVER_ASSET +
                                         " keine SHA-256-Prüfsumme; ungeprüft wird kein Programm installiert. "
                                         "Die Prüfsumme in WHISPER_SERVER_BINARY_SHA256 festlegen.");
            }
            return {url, *digest};
        }
    }
    throw std::runtime_error("Could not find asset " + config.WHISPER_SERVER_ASSET + " in whisper.cpp release" +
                             linux_supply_hint(config));
}

void install_archive_member(const fs::path& archive_path, const std::string& member_name, const fs::path& destination) {
    std::unique_ptr<archive, ArchiveDeleter> a(archive_read_new());
    if (!a) throw std::runtime_error("cannot create an archive reader");
    archive_read_support_format_zip(a.get());
    if (archive_read_open_filename(a.get(), archive_path.c_str(), 64 * 1024) != ARCHIVE_OK) {
        archive_failure(a.get(), "cannot open archive " + archive_path.filename().string());
    }
    std::vector<std::string> names;
    archive_entry* entry = nullptr;
    for (;;) {
        const int rc = archive_read_next_header(a.get(), &entry);
        if (rc == ARCHIVE_EOF) break;
        if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) archive_failure(a.get(), "damaged archive " + archive_path.filename().string());
        const char* raw = archive_entry_pathname(entry);
        const std::string name = raw ? raw : "";
        names.push_back(name);
        // final_component() ignores trailing slashes, so a directory "whisper-server/" would match
        // the name without the second test.
        if (final_component(name) != member_name || name.ends_with('/')) continue;

        // Checked after the name matched: entries with odd paths elsewhere in the archive do not
        // stop the installation. The path serves for matching and messages; the bytes go to
        // destination.
        if (!bootstrap::safe_member_name(name)) {
            throw std::runtime_error("Archive entry refused (unsafe path): " + bootstrap::shown_member_name(name));
        }
        // The link fields are tested too, because a hard link can carry the regular file type.
        if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry) || archive_entry_symlink(entry)) {
            throw std::runtime_error("Archive entry refused (not a regular file): " + name);
        }
        if (destination.has_parent_path()) fs::create_directories(destination.parent_path());
        // Written under a hidden name and renamed: a program cut short never
        // shows up under the name whose existence means "installed".
        std::string tmp = (destination.parent_path() / ("." + destination.filename().string() + ".XXXXXX.part")).string();
        // 5 is the length of ".part", which mkstemps() must leave alone while it fills in the X's.
        // The file lies in the destination's own folder, so the rename stays within one file
        // system.
        const int fd = ::mkstemps(tmp.data(), 5);
        if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot create " + tmp);
        // Closes and deletes the partial file on any throw. fd is set to -1 after the explicit
        // close so that it is not closed twice, and keep becomes true only once the rename has
        // worked.
        struct Cleanup {
            int fd;
            std::string path;
            bool keep = false;
            ~Cleanup() {
                if (fd >= 0) ::close(fd);
                if (!keep) ::unlink(path.c_str());
            }
        } cleanup{fd, tmp};
        char block[64 * 1024];
        for (;;) {
            const la_ssize_t n = archive_read_data(a.get(), block, sizeof block);
            if (n == 0) break;
            if (n < 0) archive_failure(a.get(), "cannot read " + name);
            for (la_ssize_t done = 0; done < n;) {
                const ssize_t w = ::write(fd, block + done, static_cast<std::size_t>(n - done));
                if (w < 0 && errno == EINTR) continue;
                if (w < 0) throw std::system_error(errno, std::generic_category(), "cannot write " + tmp);
                done += w;
            }
        }
        // mkstemps() creates the file with mode 0600, and fchmod() is not subject to the umask.
        if (::fchmod(fd, 0755) != 0) throw std::system_error(errno, std::generic_category(), "cannot chmod " + tmp);
        // The contents are flushed to disk before the rename, so that after a crash the final name
        // does not stand for a file with missing data.
        if (::fsync(fd) != 0) throw std::system_error(errno, std::generic_category(), "cannot write " + tmp);
        ::close(cleanup.fd);
        cleanup.fd = -1;
        fs::rename(tmp, destination);
        cleanup.keep = true;
        return;
    }
    throw std::runtime_error("Archive did not contain " + member_name + ": " + python_list(names));
}

fs::path ensure_whisper_server_binary(const ServerConfig& config, const DownloadContext& context) {
    const fs::path binary = whisper_binary_path(config);
    std::error_code ec;
    // symlink_status() does not follow links, so even a dangling link counts as present and is
    // left alone.
    if (fs::exists(fs::symlink_status(binary, ec))) return binary;

    logger()->info("Downloading whisper.cpp server binary asset={}", config.WHISPER_SERVER_ASSET);
    try {
        const ServerArchiveSource source = resolve_whisper_server_download(config, context);
        // Lives to the end of the try block, so the archive is deleted after the installation and
        // also when a step throws.
        const TemporaryFolder temp;
        // Only the asset's own file name: the setting cannot point outside the folder.
        const fs::path asset_name = fs::path(config.WHISPER_SERVER_ASSET).filename();
        // "dir/a.zip" becomes "a.zip"; "dir/" has an empty file name and falls back to the fixed
        // one.
        const fs::path zip_path =
            temp.path() / (asset_name.empty() || asset_name == ".." ? fs::path("whisper-server.zip") : asset_name);
        DownloadOptions options;
        options.user_agent = config.USER_AGENT;
        options.operation_timeout = context.operation_timeout;
        options.expected_sha256 = source.sha256;
        options.cancel = context.cancel;
        download_file(source.url, zip_path, options);
        install_archive_member(zip_path, config.WHISPER_SERVER_ARCHIVE_BINARY, binary);
    } catch (const std::exception& e) {
        // A download cut short by the shut-down is no missing program.
        if (context.cancel && context.cancel->load()) throw;
        // Read by itself, the download's failure ("server not found") would
        // send staff looking for a server: what is missing is the program.
        throw NamedError(kWhisperProgramMissing,
                         "Das Spracherkennungsprogramm whisper-server fehlt: Bitte das Programm whisper-server (aus "
                         "whisper.cpp) ausführbar als " + binary.string() +
                             " ablegen und den Server neu starten. Automatischer Download fehlgeschlagen: " + e.what());
    }
    return binary;
}

}  // namespace orvane::speech_server
