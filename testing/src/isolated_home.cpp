#include "orvane/testing/isolated_home.h"

#include <unistd.h>

#include <cstdlib>
#include <random>
#include <system_error>

namespace fs = std::filesystem;

namespace orvane::testing {
namespace {

fs::path make_unique_dir(const fs::path& parent, const std::string& prefix) {
    std::random_device rd;
    std::mt19937_64 gen(rd() ^ static_cast<unsigned long long>(::getpid()));
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path candidate = parent / (prefix + std::to_string(gen() % 1000000000ULL));
        std::error_code ec;
        if (fs::create_directory(candidate, ec)) {
            fs::permissions(candidate, fs::perms::owner_all, fs::perm_options::replace, ec);
            return candidate;
        }
    }
    throw std::runtime_error("cannot create a temporary folder under " + parent.string());
}

fs::path base_temp_dir() {
    // The base is fixed at process start, before any test changes TMPDIR.
    static const fs::path base = [] {
        const char* t = std::getenv("ORVANE_TEST_TMP");
        if (t && *t) return fs::path(t);
        t = std::getenv("TMPDIR");
        return fs::path(t && *t ? t : "/tmp");
    }();
    return base;
}

void set_env(const char* name, const fs::path& value) { ::setenv(name, value.c_str(), 1); }

}  // namespace

TempDir::TempDir() : TempDir("orvane-test-") {}
TempDir::TempDir(const std::string& prefix) : path_(make_unique_dir(base_temp_dir(), prefix)) {}
TempDir::~TempDir() {
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
}

fs::path isolate_home_under(const fs::path& root) {
    const fs::path home = root / "home";
    const fs::path runtime = root / "runtime";
    const fs::path tmp = root / "tmp";
    for (const auto& d : {home, home / ".config", home / ".local" / "share", home / ".cache",
                          home / ".local" / "state", runtime, tmp}) {
        fs::create_directories(d);
    }
    fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
    set_env("HOME", home);
    set_env("XDG_CONFIG_HOME", home / ".config");
    set_env("XDG_DATA_HOME", home / ".local" / "share");
    set_env("XDG_CACHE_HOME", home / ".cache");
    set_env("XDG_STATE_HOME", home / ".local" / "state");
    set_env("XDG_RUNTIME_DIR", runtime);
    set_env("TMPDIR", tmp);
    ::unsetenv("XDG_DOCUMENTS_DIR");
    return home;
}

void IsolatedHomeTest::SetUp() {
    const char* h = std::getenv("HOME");
    saved_home_ = h ? h : "";
    dir_ = std::make_unique<TempDir>("orvane-home-");
    home_ = isolate_home_under(dir_->path());
}

void IsolatedHomeTest::TearDown() {
    if (!saved_home_.empty()) ::setenv("HOME", saved_home_.c_str(), 1);
    dir_.reset();
}

fs::path built_program(const std::string& name) {
    if (const char* b = std::getenv("ORVANE_BIN_DIR"); b && *b) return fs::path(b) / name;
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    return self.parent_path().parent_path() / name;
}

fs::path source_dir() {
    if (const char* s = std::getenv("ORVANE_SOURCE_DIR"); s && *s) return s;
    return fs::current_path();
}

void isolate_process_environment() {
    // One fresh home for the whole process, removed at exit, so that even a
    // test without the fixture never touches the real HOME.
    static TempDir process_root("orvane-proc-");
    isolate_home_under(process_root.path());
}

}  // namespace orvane::testing
