#pragma once
// The system's package tools, run without a shell and found on PATH:
// `dpkg-query` tells which packages are installed, `apt-get` installs the
// rest from the configured Debian archive (whose signed release files it
// checks; nothing here weakens that).
#include <string>
#include <vector>

namespace orvane::bootstrap::installer {

// The names (valid Debian package names) that dpkg does not list as fully
// installed, in their order. Nothing is started for an empty list. Throws
// bootstrap::CalledProcessError when dpkg-query fails for another reason than
// unknown names (its messages go to standard error first), and an OSError
// when it cannot be started.
std::vector<std::string> missing_packages(const std::vector<std::string>& names);

// The command that installs `names`.
std::vector<std::string> apt_install_command(const std::vector<std::string>& names);

// Runs apt_install_command(names) with the caller's standard input, output
// and error and waits for it. Throws bootstrap::CalledProcessError for a
// non-zero exit (also apt-get's refusal without root) and an OSError when
// apt-get cannot be started.
void install_packages(const std::vector<std::string>& names);

}  // namespace orvane::bootstrap::installer
