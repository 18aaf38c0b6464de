// Builds the ICD catalogue the app carries from its text form: one code per
// line, the code, a tab and the text; empty lines and lines that begin with
// "#" are skipped. Writes a SQLite file with one table, icd10gm(code, text).
//
//   build_icd_catalog <catalogue.tsv> <icd_catalog.db>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "orvane/common/sqlite.h"

namespace sql = orvane::common::sqlite;

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: build_icd_catalog <catalogue.tsv> <icd_catalog.db>\n";
        return 2;
    }
    try {
        std::ifstream in(argv[1]);
        if (!in) throw std::runtime_error(std::string("cannot read ") + argv[1]);
        const std::filesystem::path out = argv[2];
        std::filesystem::create_directories(out.parent_path());
        const std::filesystem::path partial = out.string() + ".partial";
        std::filesystem::remove(partial);
        {
            sql::Database db(partial);
            db.exec("CREATE TABLE icd10gm (code TEXT PRIMARY KEY NOT NULL, text TEXT NOT NULL)");
            sql::Transaction tx(db);
            auto insert = db.prepare("INSERT INTO icd10gm (code, text) VALUES (?, ?)");
            std::string line;
            int number = 0;
            while (std::getline(in, line)) {
                ++number;
                if (!line.empty() && line.back() == '\r') line.pop_back();
                if (line.empty() || line.front() == '#') continue;
                const auto tab = line.find('\t');
                if (tab == std::string::npos || tab == 0 || tab + 1 == line.size()) {
                    throw std::runtime_error(std::string(argv[1]) + ":" + std::to_string(number) +
                                             ": expected <code><TAB><text>");
                }
                insert.reset();
                insert.bindAll(line.substr(0, tab), line.substr(tab + 1));
                insert.run();
            }
            tx.commit();
        }
        std::filesystem::rename(partial, out);
    } catch (const std::exception& e) {
        std::cerr << "build_icd_catalog: " << e.what() << '\n';
        return 1;
    }
    return 0;
}
