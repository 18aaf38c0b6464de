#pragma once
// A small byte-level BPE vocabulary for the tokenizer tests: the 256 byte
// symbols, merges learnt on a few German sentences, and the chat and TTS
// tokens at the top of a Qwen fixture's text vocabulary. Written as
// vocab.json + merges.txt + tokenizer_config.json, as tokenizer.json, or as
// an Orpheus-style tokenizer.json (pairs, ignore_merges, BOS template).
#include <cstdint>
#include <filesystem>

namespace tts_fixtures {

enum class TokenizerForm { VocabFiles, TokenizerJson, OrpheusJson };

// `text_vocab` is the Qwen fixture's text vocabulary size; the special
// tokens take its last eight ids. The Orpheus form adds its BOS and EOS
// right after it.
void write_text_tokenizer(const std::filesystem::path& folder, TokenizerForm form, int64_t text_vocab = 512);

}  // namespace tts_fixtures
