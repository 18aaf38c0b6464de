/*
 * Lifts the process's soft limit on open descriptors as far as it may go without changing the hard
 * limit, and reports the result; 0 means that the limit could not be read.
 */
#include "speech_server/http/descriptor_limit.h"

#include <sys/resource.h>

#include <fstream>

namespace orvane::speech_server {

std::uint64_t raise_descriptor_limit() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
    rlim_t target = lim.rlim_max;
    if (target == RLIM_INFINITY) {
        // Linux refuses a soft limit above fs.nr_open.
        std::ifstream nr_open("/proc/sys/fs/nr_open");
        std::uint64_t n = 0;
        // Without a readable positive value the target is 1 << 20, that is 1048576.
        target = (nr_open >> n) && n > 0 ? static_cast<rlim_t>(n) : static_cast<rlim_t>(1) << 20;
    }
    if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < target) {
        rlimit raised = lim;
        raised.rlim_cur = target;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
    }
    return static_cast<std::uint64_t>(lim.rlim_cur);
}

}  // namespace orvane::speech_server
