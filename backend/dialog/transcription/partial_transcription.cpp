#include "dialog/transcription/partial_transcription.h"

#include "dialog/transcription/stderr_logger.h"
#include "dialog/threads/background_threads.h"

#include <orvane/common/unicode_text.h>

#include <mutex>
#include <stdexcept>
#include <utility>

namespace orvane::dialog::transcription {

struct PartialTranscription::State {
    TranscribeFn transcribe;
    PublishFn publish;
    ReportErrorFn report_error;
    std::shared_ptr<TranscriptionSlot> slot;
    // Guards `closed` and `last_text` and encloses every call of `publish`
    // and `report_error`, so nothing is published or reported once `close`
    // has returned. Not re-entrant: the callables must not call back.
    std::mutex lock;
    bool closed = false;
    std::string last_text;
};

namespace {

void report(PartialTranscription::State& s, const std::exception_ptr& error) {
    std::lock_guard guard(s.lock);
    if (s.closed || !s.report_error) return;
    try {
        s.report_error(error);
    } catch (...) {
        // Not reported again; the worker still gives the slot back.
        logger()->error("Fehlerbericht der laufenden Transkription fehlgeschlagen: {}",
                        describe_error(std::current_exception()));
    }
}

void run(PartialTranscription::State& s, const std::string& snapshot) {
    try {
        {
            std::lock_guard guard(s.lock);
            if (s.closed) return;
        }
        const std::string text = orvane::common::py_strip(s.transcribe(snapshot));
        std::lock_guard guard(s.lock);
        if (!s.closed && !text.empty() && text != s.last_text) {
            // Counts as published even when `publish` throws.
            s.last_text = text;
            if (s.publish) s.publish(text);
        }
    } catch (...) {
        report(s, std::current_exception());
    }
}

}  // namespace

PartialTranscription::PartialTranscription(TranscribeFn transcribe, PublishFn publish, ReportErrorFn report_error,
                                           std::shared_ptr<TranscriptionSlot> slot,
                                           PartialTranscriptionOptions options)
    : state_(std::make_shared<State>()),
      clock_(options.clock ? std::move(options.clock) : MonotonicClock(steady_seconds)),
      threads_(options.threads ? *options.threads : dialog::threads::dialog_threads()),
      minimum_bytes_(0) {
    if (!slot) throw std::invalid_argument("PartialTranscription: slot fehlt");
    if (options.sample_rate <= 0) throw std::invalid_argument("PartialTranscription: Abtastrate muss positiv sein");
    minimum_bytes_ = static_cast<std::size_t>(options.sample_rate) * 2;
    state_->transcribe = std::move(transcribe);
    state_->publish = std::move(publish);
    state_->report_error = std::move(report_error);
    state_->slot = std::move(slot);
}

PartialTranscription::~PartialTranscription() = default;

void PartialTranscription::submit(std::string_view audio) {
    // The cheap tests come first: no lock, no copy when nothing starts.
    const double now = clock_();
    if (audio.size() < minimum_bytes_) return;
    if (now < next_at_) return;
    const TranscriptionSlot::Ticket ticket = state_->slot->try_acquire();
    if (ticket == 0) return;  // busy: the next submission tries again at once
    auto lease = std::make_shared<SlotLease>(state_->slot, ticket);
    {
        std::lock_guard guard(state_->lock);
        if (state_->closed) {
            lease->release();
            return;
        }
    }
    next_at_ = now + 1.0;
    // A failure from here on gives the slot back through the lease before it
    // reaches the caller.
    std::string snapshot(audio);
    threads_.start(kPartialThreadName, [state = state_, lease, snapshot = std::move(snapshot)] {
        run(*state, snapshot);
        lease->release();
    });
}

void PartialTranscription::close() {
    std::lock_guard guard(state_->lock);
    state_->closed = true;
}

}  // namespace orvane::dialog::transcription
