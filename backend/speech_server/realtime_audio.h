#pragma once
// The memory realtime sessions keep their audio in: blocks of fixed size,
// mapped straight from the system and counted against one budget for all
// sessions together. A block never moves once written, so a partial
// transcript shares the blocks of the buffer as it stands instead of copying
// it, and a flush hands the buffer over whole. Blocks go back to the system
// (and to the budget) when the last buffer or transcription holding them
// lets go, whatever the allocator would have kept.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace orvane::speech_server {

// Bytes of audio that all realtime sessions may hold at once.
inline constexpr std::uint64_t kRealtimeAudioBudgetBytes = 256ull * 1024 * 1024;

// Thread-safe: blocks are released on whichever thread drops them last.
class RealtimeAudioBudget {
public:
    explicit RealtimeAudioBudget(std::uint64_t limit_bytes) : limit_(limit_bytes) {}
    // False, reserving nothing, when `bytes` more would pass the limit.
    bool reserve(std::uint64_t bytes);
    void release(std::uint64_t bytes);
    std::uint64_t in_use() const { return used_.load(); }
    std::uint64_t limit() const { return limit_; }

private:
    const std::uint64_t limit_;
    std::atomic<std::uint64_t> used_{0};
};

class AudioBlock;

// Audio as it stood at one moment: shares the blocks, reads only its length.
class PcmAudio {
public:
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    // The bytes in order, one view per block.
    std::vector<std::string_view> pieces() const;

private:
    friend class PcmBuffer;
    std::vector<std::shared_ptr<const AudioBlock>> blocks_;
    std::size_t size_ = 0;
};

// The growing audio of one session; used on the session's strand only.
class PcmBuffer {
public:
    static constexpr std::size_t kBlockBytes = 64 * 1024;

    explicit PcmBuffer(std::shared_ptr<RealtimeAudioBudget> budget) : budget_(std::move(budget)) {}
    // False when the budget has no room for the blocks it needs (or the
    // system none for their memory); what was appended before stays.
    bool append(std::string_view bytes);
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    void clear();
    // The audio so far, sharing the blocks; later appends do not show in it.
    PcmAudio snapshot() const;
    // The audio so far; the buffer is empty afterwards.
    PcmAudio take();

private:
    std::shared_ptr<RealtimeAudioBudget> budget_;
    std::vector<std::shared_ptr<AudioBlock>> blocks_;
    std::size_t size_ = 0;
};

}  // namespace orvane::speech_server
