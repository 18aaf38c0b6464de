/*
 * Sets up one test's world and takes it down again. SetUp needs the isolated home first, then the
 * database in it, then the calendar on that database; the fake server starts on first use. A test
 * scripts replies with script_chat, runs a turn on turn_args and reads the outcome from drained
 * items, history_, log_ and the booking count. TearDown lets background work finish before the
 * server and the home go away.
 */
#pragma once
// A fresh HOME with a termine.db, a calendar standing at Monday 2026-10-19
// 07:00 (practice zone), fake-llm on a free loopback port, and helpers
// that script its /api/chat replies and collect what a turn delivers.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "calendar/appointment_db.h"
#include "calendar/calendar_manager.h"
#include "dialog/conversation/llm_turn.h"
#include "orvane/testing/fake_llm.h"
#include "orvane/testing/isolated_home.h"

namespace orvane::dialog::conversation::test {

// Wall-clock time without a zone: at(2026, 10, 19, 7) is 07:00 on that day.
inline calendar::LocalDateTime at(int y, unsigned m, unsigned d, int h = 0, int min = 0) {
    return calendar::LocalDateTime(date::local_days(date::year(y) / date::month(m) / date::day(d))) +
           std::chrono::hours(h) + std::chrono::minutes(min);
}

// Collects log lines from any thread.
struct LogLines {
    // Mutable so that the const lookups can lock it as well.
    mutable std::mutex mutex;
    std::vector<std::pair<std::string, bool>> lines;
    // The returned function holds this, so the LogLines object must outlive every copy of it and
    // must not be moved meanwhile.
    LogFn fn() {
        return [this](const std::string& line, bool detail) {
            std::lock_guard lock(mutex);
            lines.emplace_back(line, detail);
        };
    }
    // Both the whole line and the detail flag must match.
    bool has(const std::string& line, bool detail) const {
        std::lock_guard lock(mutex);
        for (const auto& l : lines) {
            if (l.first == line && l.second == detail) return true;
        }
        return false;
    }
    bool any_starts_with(const std::string& prefix) const {
        std::lock_guard lock(mutex);
        for (const auto& l : lines) {
            if (l.first.rfind(prefix, 0) == 0) return true;
        }
        return false;
    }
};

// {"ollama_chat": {"steps": steps, ...extra}}
inline Json chat_reply(Json steps, Json extra = Json::object()) {
    Json spec = Json{{"steps", std::move(steps)}};
    // Keys in extra land beside the steps, and one named "steps" would replace them.
    spec.update(extra);
    return Json{{"ollama_chat", std::move(spec)}};
}

// The arguments go in unchanged, so a test can pass an object, JSON text or a value of the wrong
// type.
inline Json tool_call(const std::string& name, Json arguments) {
    return Json{{"function", {{"name", name}, {"arguments", std::move(arguments)}}}};
}

inline Json tool_step(Json calls) { return Json{{"tool_calls", std::move(calls)}}; }

class DialogTest : public orvane::testing::IsolatedHomeTest {
protected:
    void SetUp() override {
        IsolatedHomeTest::SetUp();
        db_path_ = (home() / "termine.db").string();
        calendar::ensure_sqlite_db(db_path_);
        // The fixed clock keeps slots such as 2026-10-19 09:30 in the future, whatever day the
        // tests run on.
        calendar_ = std::make_shared<calendar::CalendarManager>(
            db_path_, 15, "", calendar::CalendarRuntime{calendar::PracticeClock::fixed(calendar::practice_zone(), at(2026, 10, 19, 7))});
    }

    // Tests that need no model start no server. The home must exist, so this works from SetUp on.
    orvane::testing::FakeLlm& llm() {
        if (!llm_) llm_ = std::make_unique<orvane::testing::FakeLlm>(home() / "fake-llm");
        return *llm_;
    }
    // An array is answered item by item over successive requests; a single reply serves repeated
    // requests too.
    void script_chat(const Json& replies) { llm().set_routes(Json{{"POST /api/chat", replies}}); }

    // The arguments point at history_ and threads_ of the fixture, so a turn works on the test's
    // own history. The slash after the address must not end up doubled in the request.
    LlmTurnArgs turn_args() {
        LlmTurnArgs a;
        a.llm_url = llm().url() + "/";
        a.llm_model = "llama3.1:8b";
        a.llm_temperature = 0.7;
        a.history = &history_;
        a.cal_manager = calendar_;
        a.caller_number = "+49301234567";
        a.log_fn = log_.fn();
        a.threads = &threads_;
        return a;
    }

    // Every item of the turn, each as "kind:text".
    static std::vector<std::string> drain(LlmTurn& turn) {
        // An item without text keeps its colon, as in "end:" or "hangup:".
        std::vector<std::string> items;
        while (auto item = turn.next()) items.push_back(std::string(kind_name(item->kind)) + ":" + item->text);
        return items;
    }

    // Reads through a connection of its own and counts only rows with the voice bot's status.
    std::int64_t count_bookings() const {
        auto db = calendar::open_appointment_db(db_path_);
        auto s = db.prepare("SELECT COUNT(*) FROM termine WHERE status = 'booked_by_voicebot'");
        s.step();
        return s.columnInt(0);
    }

    void TearDown() override {
        // Background work may still use the members and the files in the home, so it has to finish
        // first.
        threads_.wait_idle(std::chrono::seconds(5));
        llm_.reset();
        IsolatedHomeTest::TearDown();
    }

    std::string db_path_;
    std::shared_ptr<calendar::CalendarManager> calendar_;
    // Two messages to start with: the first entry a turn adds has index 2.
    Json history_ = Json::array({Json{{"role", "system"}, {"content", "Praxis"}}, Json{{"role", "user"}, {"content", "Hallo"}}});
    LogLines log_;
    // Declared after the log and the calendar, so it is destroyed before them.
    dialog::threads::BackgroundThreads threads_;
    std::unique_ptr<orvane::testing::FakeLlm> llm_;
};

}  // namespace orvane::dialog::conversation::test
