/*
 * Decides whether a transcript repeats the bot's own words. Both texts are lower-cased and split
 * into words, the words become integer ids from one shared table, and a sequence matcher scores
 * the ids. A bot text longer than the transcript is searched with sliding windows of similar
 * length, so an echo of just one part is found as well. No state is kept between calls.
 */
#include "voicebot/echo_filter.h"

#include "orvane/common/unicode_text.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <unordered_map>

namespace orvane::voicebot {
namespace {

// Decodes one UTF-8 sequence at `i`; an invalid byte comes back as U+FFFD
// (a separator) and advances one byte.
char32_t next_codepoint(std::string_view s, std::size_t& i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    // Checks the bounds before reading, so a sequence cut off at the end of the text falls through
    // to the invalid case. byte() has no such check and may be used only after cont() has agreed.
    auto cont = [&](std::size_t k) {
        return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    };
    auto byte = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k]) & 0x3F); };
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    if ((b0 & 0xE0) == 0xC0 && cont(1)) {
        // For "ä", C3 A4, this gives (3 << 6) | 0x24 = 0xE4.
        const char32_t c = (static_cast<char32_t>(b0 & 0x1F) << 6) | byte(1);
        i += 2;
        return c;
    }
    if ((b0 & 0xF0) == 0xE0 && cont(1) && cont(2)) {
        const char32_t c = (static_cast<char32_t>(b0 & 0x0F) << 12) | (byte(1) << 6) | byte(2);
        i += 3;
        return c;
    }
    if ((b0 & 0xF8) == 0xF0 && cont(1) && cont(2) && cont(3)) {
        const char32_t c = (static_cast<char32_t>(b0 & 0x07) << 18) | (byte(1) << 12) | (byte(2) << 6) | byte(3);
        i += 4;
        return c;
    }
    // Even an invalid byte moves `i` forward, otherwise the loop in echo_words would never end.
    ++i;
    return 0xFFFD;
}

// Expects lower-cased input. Other letters separate words, so "café" yields "caf".
bool word_char(char32_t c) {
    return (c >= U'a' && c <= U'z') || (c >= U'0' && c <= U'9') || c == U'ä' || c == U'ö' || c == U'ü' || c == U'ß';
}

// A caller who answers often repeats the bot's question, as in "ja, am Montag um zehn Uhr". Such
// an opening therefore rules out an echo, however similar the rest is.
constexpr std::array<std::string_view, 9> kAnswerWords = {"ja",    "nein",  "doch",  "genau", "bitte",
                                                           "lieber", "halt", "stopp", "moment"};

using Ids = std::vector<int>;

// difflib's SequenceMatcher over interned words: b2j without junk, popular
// entries of a long `b` removed, then the sum of the matching blocks.
class Matcher {
public:
    // Keeps references, so both lists must outlive the matcher. Positions are stored in ascending
    // order, which the early break in longest() depends on.
    Matcher(const Ids& a, const Ids& b) : a_(a), b_(b) {
        for (std::size_t j = 0; j < b.size(); ++j) b2j_[b[j]].push_back(static_cast<int>(j));
        const std::size_t n = b.size();
        if (n >= 200) {
            // For 250 words ntest is 3, so a word occurring four times or more leaves the index.
            // It stays in `b_` and can still extend a match.
            const std::size_t ntest = n / 100 + 1;
            for (auto it = b2j_.begin(); it != b2j_.end();) {
                if (it->second.size() > ntest) {
                    it = b2j_.erase(it);
                } else {
                    ++it;
                }
            }
        }
    }

    // Takes the longest common block, then treats the ranges left and right of it the same way.
    // The explicit stack replaces recursion, and its order does not matter because only the sum is
    // returned. Ranges are half-open.
    std::size_t matched() {
        std::size_t total = 0;
        std::vector<std::array<int, 4>> queue{{0, static_cast<int>(a_.size()), 0, static_cast<int>(b_.size())}};
        while (!queue.empty()) {
            const auto [alo, ahi, blo, bhi] = queue.back();
            queue.pop_back();
            const auto [i, j, k] = longest(alo, ahi, blo, bhi);
            if (k == 0) continue;
            total += static_cast<std::size_t>(k);
            if (alo < i && blo < j) queue.push_back({alo, i, blo, j});
            if (i + k < ahi && j + k < bhi) queue.push_back({i + k, ahi, j + k, bhi});
        }
        return total;
    }

private:
    struct Match {
        int i, j, k;
    };
    Match longest(int alo, int ahi, int blo, int bhi) {
        int besti = alo, bestj = blo, bestsize = 0;
        // j2len maps a position in `b` to the length of the run ending there at the previous word
        // of `a`. With a = 1 2 3 and b = 9 1 2, word 1 gives a run of 1 at j = 1, and word 2
        // extends it to 2 at j = 2, so the block starts at a[0] and b[1].
        std::unordered_map<int, int> j2len, next;
        static const std::vector<int> nothing;
        for (int i = alo; i < ahi; ++i) {
            next.clear();
            const auto found = b2j_.find(a_[static_cast<std::size_t>(i)]);
            const std::vector<int>& js = found == b2j_.end() ? nothing : found->second;
            for (int j : js) {
                if (j < blo) continue;
                if (j >= bhi) break;
                const auto prev = j2len.find(j - 1);
                const int k = (prev == j2len.end() ? 0 : prev->second) + 1;
                next[j] = k;
                // The strict comparison keeps the earliest block when several are equally long.
                if (k > bestsize) {
                    besti = i - k + 1;
                    bestj = j - k + 1;
                    bestsize = k;
                }
            }
            std::swap(j2len, next);
        }
        auto at_a = [&](int x) { return a_[static_cast<std::size_t>(x)]; };
        auto at_b = [&](int x) { return b_[static_cast<std::size_t>(x)]; };
        // Grows the block over neighbours that are equal but missing from the index, which are the
        // popular words removed in the constructor.
        while (besti > alo && bestj > blo && at_a(besti - 1) == at_b(bestj - 1)) {
            --besti;
            --bestj;
            ++bestsize;
        }
        while (besti + bestsize < ahi && bestj + bestsize < bhi && at_a(besti + bestsize) == at_b(bestj + bestsize)) {
            ++bestsize;
        }
        return {besti, bestj, bestsize};
    }

    const Ids& a_;
    const Ids& b_;
    std::unordered_map<int, std::vector<int>> b2j_;
};

double ratio(const Ids& a, const Ids& b) {
    const std::size_t length = a.size() + b.size();
    // Two empty lists count as identical, which also avoids a division by zero.
    if (length == 0) return 1.0;
    // With six words on each side, five matched give 10 / 12 = 0.83 and pass the default threshold
    // of 0.8, while four give 0.67 and fail.
    return 2.0 * static_cast<double>(Matcher(a, b).matched()) / static_cast<double>(length);
}

// Ids are comparable only within one instance, so both lists have to go through the same one. A
// known word keeps its first id, because emplace does not overwrite.
struct Interner {
    std::unordered_map<std::string, int> ids;
    Ids of(const std::vector<std::string>& words) {
        Ids out;
        out.reserve(words.size());
        for (const auto& w : words) out.push_back(ids.emplace(w, static_cast<int>(ids.size())).first->second);
        return out;
    }
};

}  // namespace

std::vector<std::string> echo_words(std::string_view text) {
    const std::string lower = orvane::common::py_lower(text);
    std::vector<std::string> words;
    std::string current;
    for (std::size_t i = 0; i < lower.size();) {
        const std::size_t start = i;
        const char32_t c = next_codepoint(lower, i);
        if (word_char(c)) {
            // Copies the character's original bytes, from its start to where the decoder stopped.
            current.append(lower, start, i - start);
        } else if (!current.empty()) {
            words.push_back(std::move(current));
            // Brings the moved-from string back to a defined empty state before it is reused.
            current.clear();
        }
    }
    if (!current.empty()) words.push_back(std::move(current));
    return words;
}

double word_similarity(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    Interner interner;
    const Ids ia = interner.of(a);
    const Ids ib = interner.of(b);
    return ratio(ia, ib);
}

bool is_probable_echo(std::string_view transcript, std::string_view recent_bot_text, int min_words, double threshold) {
    const std::vector<std::string> user_words = echo_words(transcript);
    const std::vector<std::string> bot_words = echo_words(recent_bot_text);
    if (static_cast<long>(user_words.size()) < min_words || bot_words.empty()) return false;
    if (std::find(kAnswerWords.begin(), kAnswerWords.end(), user_words.front()) != kAnswerWords.end()) return false;
    Interner interner;
    const Ids user = interner.of(user_words);
    const Ids bot = interner.of(bot_words);
    const long win = static_cast<long>(user.size());
    const long n = static_cast<long>(bot.size());
    // No window fits inside a bot text this short, so it is compared as a whole.
    if (n <= win) return ratio(user, bot) >= threshold;
    Ids window;
    // The span varies by two words either way, since recognition may lose or add words. Six words
    // against a bot text of 20 give starts 0 to 14 with spans of 4 to 8, cut off at the end of the
    // text: start 14 allows 6 at most.
    for (long start = 0; start <= n - win; ++start) {
        const long last_span = std::min(win + 2, n - start);
        for (long span = std::max(1L, win - 2); span <= last_span; ++span) {
            window.assign(bot.begin() + start, bot.begin() + start + span);
            if (ratio(user, window) >= threshold) return true;
        }
    }
    return false;
}

}  // namespace orvane::voicebot
