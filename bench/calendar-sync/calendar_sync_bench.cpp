// How long one CalDAV sync run takes with 1,000 events in the window, beside
// the floor the server itself sets:
//  - SyncRun: a whole sync_appointments run (backup off; every event is
//    downloaded, upserted and reconciled; nothing to upload or delete);
//  - ClientSearch: our REPORT of the window alone (HTTP and WebDAV XML);
//  - CurlReport: the same time-range REPORT made by the curl program, as
//    the server's own cost (it includes starting curl, a few milliseconds).
// All three run against one real Radicale on a free loopback port in a
// temporary folder, ended at exit.
// Usage: bench_calendar_sync [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <memory>

#include "calendar/caldav_client.h"
#include "calendar/sync_service.h"
#include "orvane/testing/isolated_home.h"
#include "radicale_server.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using orvane::calendar::LocalDateTime;

constexpr int kEvents = 1000;

LocalDateTime day_at(int y, unsigned m, unsigned d, int h = 0, int min = 0) {
    return LocalDateTime(date::local_days(date::year(y) / date::month(m) / date::day(d))) + std::chrono::hours(h) +
           std::chrono::minutes(min);
}

const LocalDateTime kNow = day_at(2026, 10, 19, 7);

struct Stand {
    orvane::testing::TempDir dir{"orvane-bench-sync-"};
    std::unique_ptr<orvane::calendar::test::RadicaleServer> server;
    std::string calendar;
    std::string db_path;
    fs::path report_body;

    Stand() {
        server = std::make_unique<orvane::calendar::test::RadicaleServer>(dir.path() / "radicale");
        calendar = server->make_calendar("praxis", "Praxis");
        // 1,000 events over the 90 days, written straight into the storage
        // folder (Radicale reads it as it is) to keep the set-up short.
        const fs::path folder = dir.path() / "radicale" / "collections" / "collection-root" / "praxis" / "praxis";
        for (int i = 0; i < kEvents; ++i) {
            const LocalDateTime start = kNow + date::days(i % 89) + std::chrono::hours(1 + i % 9);
            const auto utc = date::floor<std::chrono::seconds>(orvane::calendar::practice_zone().to_sys(start));
            std::ofstream out(folder / ("ev-" + std::to_string(i) + ".ics"));
            out << "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Bench//DE\r\nBEGIN:VEVENT\r\nUID:ev-" << i
                << "\r\nDTSTAMP:20261001T000000Z\r\nDTSTART:" << date::format("%Y%m%dT%H%M%SZ", utc)
                << "\r\nDTEND:" << date::format("%Y%m%dT%H%M%SZ", utc + std::chrono::minutes(15))
                << "\r\nSUMMARY:Patient " << i << "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
        }
        db_path = (dir.path() / "termine.db").string();
        report_body = dir.path() / "report.xml";
        std::ofstream(report_body)
            << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<C:calendar-query xmlns:D=\"DAV:\" "
               "xmlns:C=\"urn:ietf:params:xml:ns:caldav\"><D:prop><D:getetag/><C:calendar-data/></D:prop><C:filter>"
               "<C:comp-filter name=\"VCALENDAR\"><C:comp-filter name=\"VEVENT\"><C:time-range "
               "start=\"20261018T220000Z\" end=\"20270117T060000Z\"/></C:comp-filter></C:comp-filter></C:filter>"
               "</C:calendar-query>";
        warm_up();
    }

    // Radicale reads and caches every new file on its first REPORT (seconds
    // for 1,000 files); the benchmarks measure the steady state after it.
    void warm_up() const {
        orvane::calendar::CaldavClient client(server->url(), orvane::calendar::test::RadicaleServer::kUser,
                                     orvane::calendar::test::RadicaleServer::kPassword);
        client.search({calendar, "Praxis"}, day_at(2026, 10, 19), kNow + date::days(90));
    }

    orvane::calendar::SyncRequest request() const {
        orvane::calendar::SyncRequest r;
        r.provider = "caldav";
        r.url = server->url();
        r.user = orvane::calendar::test::RadicaleServer::kUser;
        r.password = orvane::calendar::test::RadicaleServer::kPassword;
        r.db_path = db_path;
        return r;
    }
};

Stand& stand() {
    static Stand s;
    return s;
}

orvane::calendar::CaldavSyncService service() {
    orvane::calendar::SyncRuntime rt;
    rt.clock = orvane::calendar::PracticeClock::fixed(orvane::calendar::practice_zone(), kNow);
    return orvane::calendar::CaldavSyncService(rt);
}

void SyncRun(benchmark::State& state) {
    Stand& s = stand();
    const auto svc = service();
    for (auto _ : state) {
        const orvane::calendar::SyncResult r = svc.sync_appointments(s.request());
        if (!r.success || r.message.find(std::to_string(kEvents) + " empfangen") == std::string::npos)
            state.SkipWithError(r.message.c_str());
    }
    state.counters["events"] = kEvents;
}

void ClientSearch(benchmark::State& state) {
    Stand& s = stand();
    orvane::calendar::CaldavClient client(s.server->url(), orvane::calendar::test::RadicaleServer::kUser,
                                 orvane::calendar::test::RadicaleServer::kPassword);
    const orvane::calendar::CaldavCalendar cal{s.calendar, "Praxis"};
    for (auto _ : state) {
        const auto objects = client.search(cal, day_at(2026, 10, 19), kNow + date::days(90));
        if (objects.size() != kEvents) state.SkipWithError("wrong object count");
        benchmark::DoNotOptimize(objects.data());
    }
}

void CurlReport(benchmark::State& state) {
    Stand& s = stand();
    const std::string user = std::string(orvane::calendar::test::RadicaleServer::kUser) + ":" +
                             orvane::calendar::test::RadicaleServer::kPassword;
    std::vector<std::string> args{"curl", "-s", "-o", "/dev/null", "-X", "REPORT", "-H", "Depth: 1",
                                  "-H", "Content-Type: application/xml", "--data-binary", "@" + s.report_body.string(),
                                  "-u", user, s.calendar};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto _ : state) {
        pid_t pid = -1;
        if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) {
            state.SkipWithError("curl not found");
            break;
        }
        int status = 0;
        waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("curl failed");
    }
}

BENCHMARK(SyncRun)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(ClientSearch)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(CurlReport)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
