/*
 * Wraps std::mutex and records the holder's thread id, which lock and try_lock check before they
 * touch the mutex.
 */
#include "voicebot/owned_mutex.h"

#include <stdexcept>

namespace orvane::voicebot {

void OwnedMutex::refuse_reentry() const {
    throw std::logic_error(name_ + " wird von diesem Thread bereits gehalten: ein Aufruf innerhalb einer Synthese "
                                   "darf keine weitere Synthese desselben Managers starten.");
}

void OwnedMutex::lock() {
    if (held_by_this_thread()) refuse_reentry();
    mutex_.lock();
    owner_.store(std::this_thread::get_id(), std::memory_order_release);
}

bool OwnedMutex::try_lock() {
    if (held_by_this_thread()) refuse_reentry();
    if (!mutex_.try_lock()) return false;
    owner_.store(std::this_thread::get_id(), std::memory_order_release);
    return true;
}

void OwnedMutex::unlock() {
    // The id is cleared while the mutex is still held; done after the unlock, it could wipe the id
    // the next holder has just stored.
    owner_.store(std::thread::id{}, std::memory_order_release);
    mutex_.unlock();
}

}  // namespace orvane::voicebot
