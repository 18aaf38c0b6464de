// fake-apt: a stand-in for Debian's `dpkg-query` and `apt-get`, so that tests
// of the installer run offline, without root and without touching the
// system's packages. One program; links named `dpkg-query` and `apt-get`
// (placed first on PATH by the test) select what it does.
//
// Everything lives in the folder named by FAKE_APT_DIR:
//   script.json  what to answer, re-read at every start:
//     "installed":      package names dpkg knows as installed
//     "config_files":   names removed with their configuration left behind
//     "dpkg_query_exit": exit status that replaces dpkg-query's own
//     "apt_get_exit":   exit status of apt-get (0 when unset)
//     "apt_get_output": text apt-get writes to its standard output
//   calls.jsonl  one line per start: {"program", "args"}.
//
// dpkg-query understands `-W`/`--show` with `-f FORMAT`/`--showformat=FORMAT`
// (the fields ${Package}, ${db:Status-Status}, ${db:Status-Abbrev} and
// ${Status}, and the escapes \t, \n and \\). As the real one does, it reports
// a name it does not know on standard error and then exits with status 1.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

fs::path state_dir() {
    const char* d = std::getenv("FAKE_APT_DIR");
    if (!d || !*d) throw std::runtime_error("FAKE_APT_DIR is not set");
    return d;
}

Json read_script(const fs::path& dir) {
    std::ifstream in(dir / "script.json");
    if (!in) return Json::object();
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str().empty() ? Json::object() : Json::parse(ss.str());
}

void record(const fs::path& dir, const std::string& program, const std::vector<std::string>& args) {
    std::ofstream out(dir / "calls.jsonl", std::ios::app);
    out << Json{{"program", program}, {"args", args}}.dump() << '\n';
}

bool listed(const Json& script, const char* key, const std::string& name) {
    if (!script.contains(key)) return false;
    const auto& list = script[key];
    return std::find(list.begin(), list.end(), name) != list.end();
}

std::string unescape(const std::string& format) {
    std::string out;
    for (std::size_t i = 0; i < format.size(); ++i) {
        if (format[i] == '\\' && i + 1 < format.size()) {
            const char c = format[++i];
            out.push_back(c == 't' ? '\t' : c == 'n' ? '\n' : c);
        } else {
            out.push_back(format[i]);
        }
    }
    return out;
}

std::string expand(std::string format, const std::string& name, const std::string& status, const std::string& abbrev,
                   const std::string& long_status) {
    const std::vector<std::pair<std::string, std::string>> fields = {
        {"${Package}", name}, {"${db:Status-Status}", status}, {"${db:Status-Abbrev}", abbrev}, {"${Status}", long_status}};
    for (const auto& [field, value] : fields) {
        for (auto at = format.find(field); at != std::string::npos; at = format.find(field, at + value.size())) {
            format.replace(at, field.size(), value);
        }
    }
    return format;
}

int dpkg_query(const Json& script, const std::vector<std::string>& args) {
    std::string format = "${Package}\t${Version}\n";
    std::vector<std::string> names;
    bool show = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "-W" || a == "--show") {
            show = true;
        } else if (a == "-f" && i + 1 < args.size()) {
            format = args[++i];
        } else if (a.starts_with("--showformat=")) {
            format = a.substr(13);
        } else if (a == "--") {
            continue;
        } else if (a.starts_with("-")) {
            std::cerr << "dpkg-query: error: unknown option " << a << '\n';
            return 2;
        } else {
            names.push_back(a);
        }
    }
    if (!show) {
        std::cerr << "dpkg-query: error: need an action option\n";
        return 2;
    }
    format = unescape(format);
    int status = 0;
    for (const std::string& name : names) {
        if (listed(script, "installed", name)) {
            std::cout << expand(format, name, "installed", "ii ", "install ok installed");
        } else if (listed(script, "config_files", name)) {
            std::cout << expand(format, name, "config-files", "rc ", "deinstall ok config-files");
        } else {
            std::cout.flush();
            std::cerr << "dpkg-query: no packages found matching " << name << '\n';
            status = 1;
        }
    }
    if (script.contains("dpkg_query_exit")) status = script["dpkg_query_exit"].get<int>();
    return status;
}

int apt_get(const Json& script) {
    std::cout << script.value("apt_get_output", std::string());
    std::cout.flush();
    return script.value("apt_get_exit", 0);
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const std::string program = fs::path(argv[0]).filename().string();
        const std::vector<std::string> args(argv + 1, argv + argc);
        const fs::path dir = state_dir();
        record(dir, program, args);
        const Json script = read_script(dir);
        if (program == "dpkg-query") return dpkg_query(script, args);
        if (program == "apt-get") return apt_get(script);
        std::cerr << "fake-apt: start me as dpkg-query or apt-get, not " << program << '\n';
        return 2;
    } catch (const std::exception& e) {
        std::cerr << "fake-apt: " << e.what() << '\n';
        return 2;
    }
}
