#pragma once
// The echo filter: is a caller's transcript in truth the bot's own recent
// speech heard back through the line? Pure functions, any thread.
#include <string>
#include <string_view>
#include <vector>

namespace orvane::voicebot {

// The words of `text` after full Unicode lower-casing: every maximal run of
// a-z, ä, ö, ü, ß and 0-9, left to right. Anything else separates words.
std::vector<std::string> echo_words(std::string_view text);

// Similarity of two word lists in the form of Python's difflib ratio
// (Ratcliff/Obershelp with the popular-word rule for `b` of 200 words on).
double word_similarity(const std::vector<std::string>& a, const std::vector<std::string>& b);

// True when `transcript` has at least `min_words` words, does not open with
// a short answer word, and matches the whole bot text (when that is no longer
// than the transcript) or some window of it at `threshold` or more.
bool is_probable_echo(std::string_view transcript, std::string_view recent_bot_text, int min_words = 6,
                      double threshold = 0.8);

}  // namespace orvane::voicebot
