/*
 * Turns a SpawnRequest into a single posix_spawnp call and decodes wait statuses. Two small owning
 * wrappers hold the file actions and the spawn attributes, so an error thrown halfway still
 * destroys what was set up. spawn_process fills the first with the descriptor plan and the second
 * with signal and session settings, then hands both over. The child performs the file actions in
 * the order they were added, so the order of the calls in spawn_process is part of its behaviour.
 */
#include "process_spawn.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <set>

#include "errors.h"

extern char** environ;

namespace orvane::bootstrap {
namespace {

class FileActions {
public:
    FileActions() {
        // When init fails the constructor throws, and the destructor then does not run, so destroy
        // is not called on an object that was never set up.
        if (const int rc = ::posix_spawn_file_actions_init(&actions_); rc != 0) throw_os_error(rc, "posix_spawn_file_actions_init");
    }
    ~FileActions() { ::posix_spawn_file_actions_destroy(&actions_); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    posix_spawn_file_actions_t* get() { return &actions_; }

    void dup2(int from, int to) { check(::posix_spawn_file_actions_adddup2(&actions_, from, to), "adddup2"); }
    void close(int fd) { check(::posix_spawn_file_actions_addclose(&actions_, fd), "addclose"); }
    void close_from(int fd) { check(::posix_spawn_file_actions_addclosefrom_np(&actions_, fd), "addclosefrom"); }

private:
    static void check(int rc, const char* what) {
        if (rc != 0) throw_os_error(rc, std::string("posix_spawn_file_actions_") + what);
    }
    posix_spawn_file_actions_t actions_;
};

class Attributes {
public:
    Attributes() {
        if (const int rc = ::posix_spawnattr_init(&attr_); rc != 0) throw_os_error(rc, "posix_spawnattr_init");
    }
    ~Attributes() { ::posix_spawnattr_destroy(&attr_); }
    Attributes(const Attributes&) = delete;
    Attributes& operator=(const Attributes&) = delete;
    posix_spawnattr_t* get() { return &attr_; }

private:
    posix_spawnattr_t attr_;
};

// The result borrows the character data of `texts`: the strings must outlive it and stay
// unchanged. The null entry at the end is what exec-style calls use to find the end, so an empty
// list still yields one element.
std::vector<char*> c_strings(const std::vector<std::string>& texts) {
    std::vector<char*> out;
    out.reserve(texts.size() + 1);
    for (const auto& t : texts) out.push_back(const_cast<char*>(t.c_str()));
    out.push_back(nullptr);
    return out;
}

}  // namespace

pid_t spawn_process(const SpawnRequest& request) {
    if (request.argv.empty()) throw ValueError("no program to start");

    const std::set<int> keep(request.keep_fds.begin(), request.keep_fds.end());
    // The set is sorted, so its first element is the smallest and one comparison covers the whole
    // list. Duplicates in keep_fds collapse here too.
    if (!keep.empty() && *keep.begin() < 3) throw ValueError("only descriptors from 3 on can be kept");

    FileActions actions;
    const int redirect[3] = {request.stdin_fd, request.stdout_fd, request.stderr_fd};
    for (int target = 0; target < 3; ++target) {
        if (redirect[target] >= 0) actions.dup2(redirect[target], target);
    }
    // dup2 onto the same number clears close-on-exec in the child only, so the
    // parent may (and should) keep these descriptors close-on-exec.
    for (int fd : keep) actions.dup2(fd, fd);
    // Close every number in the gaps below the highest kept descriptor (a
    // number that is not open is skipped by the close action), then all above.
    int next = 3;
    // With 5 and 8 kept this closes 3 and 4, then 6 and 7, and close_from starts at 9. With
    // nothing kept it starts at 3.
    for (int fd : keep) {
        for (int gap = next; gap < fd; ++gap) actions.close(gap);
        next = fd + 1;
    }
    actions.close_from(next);

    Attributes attr;
    // The mask and the default set below take effect only because these flags are set. Ignored
    // signals would otherwise stay ignored across exec.
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (request.new_session) flags |= POSIX_SPAWN_SETSID;
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    if (int rc = ::posix_spawnattr_setflags(attr.get(), flags); rc != 0) throw_os_error(rc, "posix_spawnattr_setflags");
    if (int rc = ::posix_spawnattr_setsigmask(attr.get(), &none); rc != 0) throw_os_error(rc, "posix_spawnattr_setsigmask");
    if (int rc = ::posix_spawnattr_setsigdefault(attr.get(), &all); rc != 0) throw_os_error(rc, "posix_spawnattr_setsigdefault");

    auto argv = c_strings(request.argv);
    // Declared outside the condition because the pointers must live until the spawn call. An
    // environment that is set but empty gives the child no variables at all, unlike an unset one.
    std::vector<char*> envp;
    if (request.environment) envp = c_strings(*request.environment);
    pid_t pid = -1;
    // The error comes back as the return value, not through errno.
    const int rc = ::posix_spawnp(&pid, argv[0], actions.get(), attr.get(), argv.data(),
                                  request.environment ? envp.data() : environ);
    if (rc != 0) throw_os_error(rc, "cannot start '" + request.argv[0] + "'");
    return pid;
}

int exit_code_of(int wait_status) {
    // Expects the status of a child that has ended; a stopped or continued one matches neither
    // test and gives 0.
    if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
    if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
    return 0;
}

std::string current_program_path() {
    // The kernel's link names the running executable whatever argv[0] or the working folder is.
    // read_symlink throws when it cannot be read.
    return std::filesystem::read_symlink("/proc/self/exe").string();
}

}  // namespace orvane::bootstrap
