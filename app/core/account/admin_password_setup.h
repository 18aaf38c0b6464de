#pragma once
// `orvane --set-admin-password`: reads the new admin password twice from
// standard input (without echo on a terminal) and stores its record in the
// preference file. Opens no window.
#include <cstdio>

#include "core/account/admin_configuration.h"

namespace orvane::app {

// Prompts and results go to `messages`; returns the process's exit code
// (0 stored, 1 refused or not stored).
int setAdminPasswordFromInput(int inputFd, std::FILE* messages, const AdminConfiguration& configuration);

}  // namespace orvane::app
