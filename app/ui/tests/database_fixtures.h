#pragma once
// Database files seeded by hand for the browser's tests and screenshots:
// a registry of three documents and an appointment file with the calendar's
// columns, its appointments around kToday.
#include <QDate>
#include <QDateTime>
#include <QTime>

#include <filesystem>
#include <string>

#include "orvane/common/sqlite.h"

namespace orvane::app::ui::test {

namespace fs = std::filesystem;
namespace sq = common::sqlite;

inline const QDateTime kToday(QDate(2027, 3, 10), QTime(0, 0));

// "Müller.pdf" (1536 bytes), "b.pdf" (2 MiB, a minute later) and a nameless
// "/scan/c.pdf" (900 bytes, a minute earlier), on 09.03.2027 around 14:05:07.
inline void seedRegistryFile(const fs::path& file) {
    fs::create_directories(file.parent_path());
    sq::Database db(file);
    db.exec("CREATE TABLE verarbeitete_dateien (datei_hash TEXT PRIMARY KEY, datei_pfad TEXT, dateiname TEXT, "
            "dateigroesse INTEGER, zeitstempel REAL)");
    sq::Statement insert = db.prepare("INSERT INTO verarbeitete_dateien VALUES (?, ?, ?, ?, ?)");
    const double base = static_cast<double>(QDateTime(QDate(2027, 3, 9), QTime(14, 5, 7)).toSecsSinceEpoch());
    insert.bindAll(std::string("h1"), std::string("/scan/Müller.pdf"), std::string("Müller.pdf"), std::int64_t{1536}, base);
    insert.run();
    insert.reset();
    insert.bindAll(std::string("h2"), std::string("/scan/b.pdf"), std::string("b.pdf"), std::int64_t{2097152}, base + 60);
    insert.run();
    insert.reset();
    insert.bindAll(std::string("h3"), std::string("/scan/c.pdf"), nullptr, std::int64_t{900}, base - 60);
    insert.run();
}

// Today 23:30 (synced, with phone and reason) and 09:00-09:20 (booked, no
// patient), in 16 days, nine days ago, and one without a start.
inline void seedAppointmentFile(const fs::path& file) {
    fs::create_directories(file.parent_path());
    sq::Database db(file);
    db.exec("CREATE TABLE IF NOT EXISTS termine (id INTEGER PRIMARY KEY AUTOINCREMENT, start_time TEXT, end_time TEXT, "
            "patient_name TEXT, patient_phone TEXT, reason TEXT, status TEXT, caldav_uid TEXT, patient_birthdate TEXT, "
            "created_at TEXT)");
    sq::Statement insert = db.prepare(
        "INSERT INTO termine (start_time, end_time, patient_name, patient_phone, reason, status) VALUES (?, ?, ?, ?, ?, ?)");
    const auto add = [&](const char* start, const char* end, sq::Value name, sq::Value phone, sq::Value reason,
                         const char* status) {
        insert.bind(1, std::string(start)).bind(2, std::string(end)).bind(3, name).bind(4, phone).bind(5, reason);
        insert.bind(6, std::string(status));
        insert.run();
        insert.reset();
    };
    add("2027-03-10T23:30:00", "", std::string("Erika Müller"), std::string("0301234"), std::string("Kontrolle"), "synced");
    add("2027-03-10T09:00:00", "2027-03-10T09:20:00", nullptr, nullptr, nullptr, "booked_by_voicebot");
    add("2027-03-26T09:00:00", "", std::string("Später"), nullptr, nullptr, "synced");
    add("2027-03-01T08:00:00", "", std::string("Vorbei"), nullptr, nullptr, "synced");
    add("", "", std::string("Ohne Zeit"), nullptr, nullptr, "booked_by_voicebot");
}

}  // namespace orvane::app::ui::test
