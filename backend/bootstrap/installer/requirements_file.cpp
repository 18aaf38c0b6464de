/*
 * Finds, reads and validates the list of Debian packages. Each line loses its comment and outer
 * blanks before the name check, and one bad name discards the whole result by throwing. The order
 * of first appearance is kept.
 */
#include "installer/requirements_file.h"

#include "errors.h"
#include "process_spawn.h"

#include <algorithm>
#include <cerrno>
#include <fstream>

namespace fs = std::filesystem;

namespace orvane::bootstrap::installer {
namespace {

bool lower_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

std::string strip(const std::string& text) {
    // Carriage returns count as blanks, so a list with CRLF line ends gives the same names.
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    std::size_t b = 0;
    std::size_t e = text.size();
    while (b < e && blank(text[b])) ++b;
    while (e > b && blank(text[e - 1])) --e;
    return text.substr(b, e - b);
}

}  // namespace

bool is_debian_package_name(std::string_view name) {
    // The first character is held to the stricter set, so "-y" is refused although "-" may appear
    // later in a name. The size test also guards front() against an empty view.
    if (name.size() < 2 || !lower_alnum(name.front())) return false;
    return std::all_of(name.begin() + 1, name.end(),
                       [](char c) { return lower_alnum(c) || c == '+' || c == '-' || c == '.'; });
}

std::vector<std::string> read_requirements(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) bootstrap::throw_os_error(errno, "cannot read " + file.string());
    std::vector<std::string> names;
    std::string line;
    // The number counts skipped lines too, so the error names the line as an editor shows it.
    for (int number = 1; std::getline(in, line); ++number) {
        // Without a "#", find gives npos and substr keeps the whole line.
        const std::string name = strip(line.substr(0, line.find('#')));
        if (name.empty()) continue;
        if (!is_debian_package_name(name)) {
            throw bootstrap::ValueError("Ungültiger Debian-Paketname in " + file.string() + ", Zeile " +
                                     std::to_string(number) + ": '" + name + "'");
        }
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
    // getline ends the loop at the end of the file and on a read error alike; bad() tells them
    // apart, so a partly read list is not returned.
    if (in.bad()) bootstrap::throw_os_error(EIO, "cannot read " + file.string());
    return names;
}

fs::path requirements_file() {
    return fs::path(bootstrap::current_program_path()).parent_path() / "models" / "requirements.txt";
}

}  // namespace orvane::bootstrap::installer
