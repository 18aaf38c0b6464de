#pragma once
// The installer's list of the backend's Debian runtime packages:
// `models/requirements.txt` beside the installer program, one package name a
// line. Text from `#` to the end of a line is a comment; blank lines are
// skipped.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::bootstrap::installer {

// Debian's rule for package names: lower-case letters, digits and "+", "-",
// ".", at least two characters, starting with a letter or digit. Nothing
// else can reach apt-get's command line, not even an option.
bool is_debian_package_name(std::string_view name);

// The names in the list, in their order, each once. Throws bootstrap::ValueError
// naming the file and line for a name that breaks Debian's rule, and an
// OSError (std::system_error) when the file cannot be read.
std::vector<std::string> read_requirements(const std::filesystem::path& file);

// <folder of the running program, links resolved>/models/requirements.txt,
// whatever the working folder is.
std::filesystem::path requirements_file();

}  // namespace orvane::bootstrap::installer
