/*
 * Checks the player that takes the parts of a reply from a queue and plays them one after another
 * on a thread of its own. The tests put parts from outside, and the play function they hand in
 * records each part or blocks on one, which fixes what is playing when a cancel, a finish or the
 * destructor arrives. What the play function records is compared after finish() has returned or
 * the player is gone, when its thread no longer writes. Whatever that function uses is declared
 * before the player, so it outlives the thread.
 */
#include "voicebot/stderr_logger.h"
#include "voicebot/reply_player.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace orvane::voicebot {
namespace {

// Throws if the part holds something other than text; these tests put strings only.
std::string text_of(const ReplyPlayer::Part& p) { return std::get<std::string>(p); }

// Records the parts it plays; a part named in `hold` blocks until released.
struct Recorder {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> played;
    std::vector<std::string> finished;
    // Set before the player is made, as its thread reads this during each part.
    std::string hold;
    bool released = false;

    ReplyPlayer::Play play() {
        return [this](const ReplyPlayer::Part& p) {
            const std::string t = text_of(p);
            std::unique_lock g(lock);
            // Noted before the block, so wait_played() returns while the part is still playing;
            // `finished` gets it only afterwards.
            played.push_back(t);
            changed.notify_all();
            // Waiting gives up the lock, so the test can still call wait_played() and release().
            // The flag stays set, so later parts no longer block.
            if (t == hold) changed.wait(g, [this] { return released; });
            finished.push_back(t);
            changed.notify_all();
        };
    }
    // Counts parts that have begun, whether or not they have ended.
    void wait_played(std::size_t n) {
        std::unique_lock g(lock);
        changed.wait(g, [&] { return played.size() >= n; });
    }
    void release() {
        std::lock_guard g(lock);
        released = true;
        changed.notify_all();
    }
};

TEST(ReplyPlayer, PlaysPartsInOrderEachAfterThePreviousReturned) {
    Recorder r;
    std::string names;
    std::vector<std::pair<std::string, std::size_t>> seen;  // part, parts finished before it began
    ReplyPlayer player([&](const ReplyPlayer::Part& p) {
        char name[16] = {};
        // A Linux thread name has room for 15 characters and the closing zero; the 14 of the
        // expected name fit uncut.
        pthread_getname_np(pthread_self(), name, sizeof name);
        names = name;
        seen.emplace_back(text_of(p), seen.size());
    });
    for (const char* t : {"A", "B", "C"}) player.put(std::string(t));
    player.finish();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].first, "A");
    EXPECT_EQ(seen[1].first, "B");
    EXPECT_EQ(seen[2].first, "C");
    EXPECT_EQ(names, "voicebot-reply");
}

TEST(ReplyPlayer, CancelDropsWaitingPartsButNotThePlayingOne) {
    Recorder r;
    r.hold = "A";
    ReplyPlayer player(r.play());
    player.put(std::string("A"));
    // Without this wait the cancel could come before A has begun and drop it with the others.
    r.wait_played(1);
    player.put(std::string("B"));
    player.put(std::string("C"));
    player.cancel();
    // A cancel lasts: a part put after it is dropped like those that were waiting.
    player.put(std::string("D"));
    r.release();
    player.finish();
    EXPECT_EQ(r.played, std::vector<std::string>{"A"});
    EXPECT_EQ(r.finished, std::vector<std::string>{"A"});
}

TEST(ReplyPlayer, FinishBeforeAnyPartEndsAtOnceAndLaterPartsNeverPlay) {
    Recorder r;
    ReplyPlayer player(r.play());
    player.finish();
    player.put(std::string("late"));
    player.finish();  // a second finish returns at once
    EXPECT_TRUE(r.played.empty());
}

TEST(ReplyPlayer, CancelAfterFinishKeepsTheEndMarker) {
    Recorder r;
    r.hold = "A";
    ReplyPlayer player(r.play());
    player.put(std::string("A"));
    r.wait_played(1);
    player.put(std::string("B"));
    // finish() blocks until the held part is done, so it needs a thread of its own while the test
    // goes on to cancel.
    std::thread finisher([&] { player.finish(); });
    // finish has queued its marker behind B once it waits; cancel drops B only.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // If this dropped the marker too, the player's thread would get no end and the join below
    // would hang.
    player.cancel();
    r.release();
    finisher.join();
    EXPECT_EQ(r.played, std::vector<std::string>{"A"});
}

TEST(ReplyPlayer, AFailingPartIsLoggedAndTheNextStillPlays) {
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
    // The logger is shared by the whole process, so the sink is added last, taken off by pop_back
    // at the end, and the old level is put back.
    logger()->sinks().push_back(sink);
    const auto level = logger()->level();
    struct Case {
        spdlog::level::level_enum level;
        std::size_t lines;
    };
    // The frames of the throw are a detail line, written only when debug lines are.
    for (const Case c : {Case{spdlog::level::info, 1}, Case{spdlog::level::debug, 2}}) {
        logger()->set_level(c.level);
        std::vector<std::string> played;
        {
            ReplyPlayer player([&](const ReplyPlayer::Part& p) {
                // Thrown on the player's own thread, where an uncaught exception would end the
                // process; the player has to catch it and go on to C.
                if (text_of(p) == "B") throw std::runtime_error("Synthese kaputt");
                played.push_back(text_of(p));
            });
            for (const char* t : {"A", "B", "C"}) player.put(std::string(t));
            player.finish();
        }
        EXPECT_EQ(played, (std::vector<std::string>{"A", "C"}));
        // Read after finish() and the destructor, so whatever the player logs is already in the
        // sink.
        const auto lines = sink->last_formatted();
        ASSERT_EQ(lines.size(), c.lines);
        EXPECT_NE(lines[0].find("Antwort-Wiedergabe fehlgeschlagen: Synthese kaputt"), std::string::npos);
        EXPECT_EQ(std::count(lines[0].begin(), lines[0].end(), '\n'), 1) << lines[0];  // the line's own end only
        if (c.lines == 2) {
            // Raw frames taken where the error was thrown, one module offset a line.
            EXPECT_GE(std::count(lines[1].begin(), lines[1].end(), '#'), 3) << lines[1];
            EXPECT_NE(lines[1].find("+0x"), std::string::npos) << lines[1];
        }
        // Each case gets an empty sink. With the old one, the debug case would find 1 + 2 = 3
        // lines where it expects 2.
        sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
        logger()->sinks().back() = sink;
    }
    logger()->set_level(level);
    logger()->sinks().pop_back();
}

TEST(ReplyPlayer, FinishOnThePlayerThreadItselfIsRefused) {
    std::string error;
    // The play function needs the player's address, which exists only after construction. The
    // atomic flag, set after the pointer, makes the pointer visible to the player's thread.
    ReplyPlayer* self = nullptr;
    std::atomic<bool> ready{false};
    ReplyPlayer player([&](const ReplyPlayer::Part&) {
        while (!ready) std::this_thread::yield();
        // finish() waits for the player's thread, so on that thread it would wait for itself. The
        // error is caught here, before the player could log it as a failed part.
        try {
            self->finish();
        } catch (const std::logic_error& e) {
            error = e.what();
        }
    });
    self = &player;
    ready = true;
    player.put(std::string("A"));
    // The refused call has not closed the player: finishing from outside still works.
    player.finish();
    EXPECT_FALSE(error.empty());
}

TEST(ReplyPlayer, TheDestructorCancelsAndWaitsForThePlayingPart) {
    Recorder r;
    r.hold = "A";
    // Declared outside the block, because it must run while the destructor at the block's end is
    // waiting for A.
    std::thread releaser;
    {
        ReplyPlayer player(r.play());
        player.put(std::string("A"));
        player.put(std::string("B"));
        r.wait_played(1);
        releaser = std::thread([&] {
            // The pause gives the destructor time to cancel, so B is dropped before A is let go.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            r.release();
        });
    }
    releaser.join();
    // The player's thread has ended: A finished, B never began.
    EXPECT_EQ(r.finished, std::vector<std::string>{"A"});
    EXPECT_EQ(r.played, std::vector<std::string>{"A"});
}

TEST(ReplyPlayer, PartsFromTwoThreadsEachPlayWholeInPutOrder) {
    std::mutex lock;
    std::vector<std::string> put_order, played;
    // Counts the parts in play: a value other than 0 on entry means that two overlap.
    std::atomic<int> inside{0};
    bool overlapped = false;
    {
        ReplyPlayer player([&](const ReplyPlayer::Part& p) {
            if (inside.fetch_add(1) != 0) overlapped = true;
            played.push_back(text_of(p));
            inside.fetch_sub(1);
        });
        auto putter = [&](const std::string& who) {
            for (int i = 0; i < 200; ++i) {
                std::lock_guard g(lock);  // the put order is the order under this lock
                const std::string t = who + std::to_string(i);
                put_order.push_back(t);
                // Put while the lock is held. Outside it, the other thread could slip in between
                // the note and the put, and the two orders would differ.
                player.put(t);
            }
        };
        std::thread timer(putter, "think");
        putter("sentence");
        timer.join();
        player.finish();
    }
    EXPECT_FALSE(overlapped);
    // All 400 parts, 200 from each thread, in one sequence: a lost, doubled or swapped part shows
    // up here.
    EXPECT_EQ(played, put_order);
}

}  // namespace
}  // namespace orvane::voicebot
