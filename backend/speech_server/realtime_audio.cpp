/*
 * Growing PCM audio is written into anonymous 64 KiB mappings, each reserved from the shared
 * budget before it is mapped and given back after it is unmapped. An append fills the last block
 * before it makes another; a snapshot copies only the shared pointers, so a block lives until its
 * last holder drops it. The recorded size tells where the audio ends, since the last block may be
 * partly filled.
 */
#include "speech_server/realtime_audio.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>

namespace orvane::speech_server {

bool RealtimeAudioBudget::reserve(std::uint64_t bytes) {
    std::uint64_t used = used_.load();
    do {
        // Subtracting from the limit instead of adding to `used` keeps the test free of overflow.
        // A failed exchange reloads `used`, so the test is repeated on the fresh count.
        if (bytes > limit_ || used > limit_ - bytes) return false;
    } while (!used_.compare_exchange_weak(used, used + bytes));
    return true;
}

void RealtimeAudioBudget::release(std::uint64_t bytes) { used_.fetch_sub(bytes); }

// One mapped block and its share of the budget.
class AudioBlock {
public:
    static std::shared_ptr<AudioBlock> make(std::shared_ptr<RealtimeAudioBudget> budget) {
        if (!budget->reserve(PcmBuffer::kBlockBytes)) return nullptr;
        void* memory = ::mmap(nullptr, PcmBuffer::kBlockBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (memory == MAP_FAILED) {
            budget->release(PcmBuffer::kBlockBytes);
            return nullptr;
        }
        return std::shared_ptr<AudioBlock>(new AudioBlock(std::move(budget), static_cast<char*>(memory)));
    }
    ~AudioBlock() {
        ::munmap(data_, PcmBuffer::kBlockBytes);
        budget_->release(PcmBuffer::kBlockBytes);
    }
    AudioBlock(const AudioBlock&) = delete;
    AudioBlock& operator=(const AudioBlock&) = delete;

    char* data() { return data_; }
    const char* data() const { return data_; }

private:
    AudioBlock(std::shared_ptr<RealtimeAudioBudget> budget, char* data) : budget_(std::move(budget)), data_(data) {}
    std::shared_ptr<RealtimeAudioBudget> budget_;
    char* data_;
};

std::vector<std::string_view> PcmAudio::pieces() const {
    std::vector<std::string_view> out;
    out.reserve(blocks_.size());
    std::size_t left = size_;
    for (const auto& block : blocks_) {
        // Each block but the last is full: 100000 bytes give views of 65536 and 34464.
        const std::size_t n = std::min(left, PcmBuffer::kBlockBytes);
        out.emplace_back(block->data(), n);
        left -= n;
    }
    return out;
}

bool PcmBuffer::append(std::string_view bytes) {
    while (!bytes.empty()) {
        const std::size_t used = size_ % kBlockBytes;
        // A new block is due only on a block edge: 70000 bytes into an empty buffer put 65536 in
        // the first block and 4464 in a second.
        if (used == 0 && size_ / kBlockBytes == blocks_.size()) {
            auto block = AudioBlock::make(budget_);
            if (!block) return false;
            blocks_.push_back(std::move(block));
        }
        // Bytes past size_ are seen by no snapshot, so writing them races
        // with no reader of the earlier bytes of the same block.
        const std::size_t n = std::min(bytes.size(), kBlockBytes - used);
        std::memcpy(blocks_.back()->data() + used, bytes.data(), n);
        size_ += n;
        bytes.remove_prefix(n);
    }
    return true;
}

void PcmBuffer::clear() {
    blocks_.clear();
    size_ = 0;
}

PcmAudio PcmBuffer::snapshot() const {
    PcmAudio audio;
    audio.blocks_.assign(blocks_.begin(), blocks_.end());
    audio.size_ = size_;
    return audio;
}

PcmAudio PcmBuffer::take() {
    PcmAudio audio = snapshot();
    clear();
    return audio;
}

}  // namespace orvane::speech_server
