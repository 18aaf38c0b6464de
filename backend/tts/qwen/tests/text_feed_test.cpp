// The streaming text feed: what it commits, when it wakes waiters, and that
// its lock and the tokenizer lock are released on every path.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tts/qwen/text_feed.h"

namespace {

using orvane::tts::qwen::TextFeed;
using orvane::tts::qwen::TextFeedWriter;
using Ids = std::vector<int64_t>;

// One id per byte, so the ids show exactly which text was committed; calls
// are recorded.
struct ByteEncoder {
    std::vector<std::string> calls;
    Ids operator()(const std::string& text) {
        calls.push_back(text);
        Ids ids;
        for (const unsigned char c : text) ids.push_back(c);
        return ids;
    }
};

Ids bytes(const std::string& s) { return Ids(s.begin(), s.end()); }

TEST(TextFeed, CommitsOnlyTextBeforeTheLastSeparator) {
    ByteEncoder enc;
    TextFeed feed([&](const std::string& t) { return enc(t); });
    feed.push("Guten");
    EXPECT_TRUE(feed.snapshot().first.empty());
    EXPECT_TRUE(enc.calls.empty());
    feed.push(" Tag");
    EXPECT_EQ(feed.snapshot().first, bytes("Guten"));
    feed.push("\tdie\nPraxis\r");
    EXPECT_EQ(feed.snapshot().first, bytes("Guten Tag\tdie"));
    feed.close();
    EXPECT_EQ(enc.calls.back(), "Guten Tag\tdie\nPraxis");
    EXPECT_EQ(feed.snapshot(), std::make_pair(bytes("Guten Tag\tdie\nPraxis"), true));
    EXPECT_EQ(feed.text(), "Guten Tag\tdie\nPraxis\r");
}

TEST(TextFeed, LeadingWhiteSpaceIsIgnored) {
    ByteEncoder enc;
    TextFeed feed([&](const std::string& t) { return enc(t); });
    feed.push("  \u00A0Wort ");
    EXPECT_EQ(feed.snapshot().first, bytes("Wort"));
    feed.push("");  // nothing, not even an encoder call
    EXPECT_EQ(enc.calls.size(), 1u);
}

TEST(TextFeed, CommittedIdsStayWhenALongerTextEncodesDifferently) {
    std::map<std::string, Ids> table = {{"a", {1, 2}}, {"a b", {9, 9, 3}}, {"a b c", {7}}};
    TextFeed feed([&](const std::string& t) { return table.at(t); });
    feed.push("a ");
    feed.push("b ");
    EXPECT_EQ(feed.snapshot().first, (Ids{1, 2, 3}));
    // A shorter encoding changes nothing and wakes nobody.
    std::atomic<int> polls{0};
    auto waiter = std::async(std::launch::async, [&] {
        feed.wait(4, [&] { return ++polls > 10; });
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    feed.push("c ");
    EXPECT_EQ(feed.snapshot().first, (Ids{1, 2, 3}));
    waiter.get();
    EXPECT_GT(polls.load(), 10);  // it returned through its predicate, not a wake-up
}

TEST(TextFeed, CloseTwiceAndPushAfterClose) {
    ByteEncoder enc;
    TextFeed feed([&](const std::string& t) { return enc(t); });
    feed.push("Ende");
    feed.close();
    feed.close();
    EXPECT_EQ(enc.calls.size(), 1u);
    try {
        feed.push("mehr");
        FAIL() << "push after close accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "TextFeed ist bereits geschlossen.");
    }
    EXPECT_EQ(feed.text(), "Ende");
    EXPECT_NO_THROW(feed.push(""));
}

TEST(TextFeed, WaitOutcomes) {
    ByteEncoder enc;
    // A closed empty feed: empty list and closed, without asking the predicate.
    TextFeed empty([&](const std::string& t) { return enc(t); });
    auto waiter = std::async(std::launch::async, [&] { empty.wait(1, [] { return false; }); });
    empty.close();
    waiter.get();
    EXPECT_EQ(empty.snapshot(), std::make_pair(Ids{}, true));
    EXPECT_TRUE(enc.calls.empty());

    TextFeed feed([&](const std::string& t) { return enc(t); });
    feed.push("ab ");
    bool asked = false;
    feed.wait(2, [&] { return asked = true; });
    EXPECT_FALSE(asked);  // enough ids already: the predicate is not called

    // A predicate that reads the feed cannot deadlock: the lock is re-entrant.
    feed.wait(5, [&] { return feed.text().size() == 3; });
}

TEST(TextFeed, ConsumerWakesOnCommit) {
    ByteEncoder enc;
    TextFeed feed([&](const std::string& t) { return enc(t); });
    auto waiter = std::async(std::launch::async, [&] {
        feed.wait(3, [] { return false; });
        return feed.snapshot();
    });
    feed.push("Hallo Welt");
    const auto [ids, closed] = waiter.get();
    EXPECT_EQ(ids, bytes("Hallo"));
    EXPECT_FALSE(closed);
}

TEST(TextFeed, EncoderFailureLeavesTheFeedUsable) {
    bool fail = true;
    TextFeed feed([&](const std::string& t) -> Ids {
        if (fail) throw std::runtime_error("kaputt");
        return bytes(t);
    });
    EXPECT_THROW(feed.push("eins zwei"), std::runtime_error);
    EXPECT_EQ(feed.text(), "eins zwei");  // appended before the encoder ran
    EXPECT_THROW(feed.close(), std::runtime_error);
    EXPECT_FALSE(feed.snapshot().second);  // still open
    // The lock was released: another thread gets it at once.
    auto other = std::async(std::launch::async, [&] { return feed.snapshot().first.size(); });
    EXPECT_EQ(other.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    fail = false;
    feed.close();
    EXPECT_EQ(feed.snapshot(), std::make_pair(bytes("eins zwei"), true));
}

TEST(TextFeedWriter, DestructionClosesTheFeed) {
    auto feed = std::make_shared<TextFeed>([](const std::string& t) { return bytes(t); });
    auto consumer = std::async(std::launch::async, [&] {
        feed->wait(100, [] { return false; });
        return feed->snapshot();
    });
    try {
        TextFeedWriter writer(feed);
        writer.push("Guten Tag");
        throw std::runtime_error("Sprachmodell abgebrochen");
    } catch (const std::runtime_error&) {
    }
    ASSERT_EQ(consumer.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(consumer.get(), std::make_pair(bytes("Guten Tag"), true));

    // Even when the last commit fails, the consumer is released.
    auto failing = std::make_shared<TextFeed>([](const std::string& t) -> Ids {
        if (t.find("x") != std::string::npos) throw std::runtime_error("kaputt");
        return bytes(t);
    });
    { TextFeedWriter writer(failing); writer.push("ab x"); }
    EXPECT_EQ(failing->snapshot(), std::make_pair(bytes("ab"), true));
}

}  // namespace
