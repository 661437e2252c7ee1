#include "platform/host/idle_watch.h"

#include <algorithm>

namespace vpc {

namespace {

// Unchanged reads in a row before the machine stops spinning. A loop that
// reads more places than this needs two full rounds.
constexpr int idle_reads = 16;
constexpr int busy_idle_reads = 2;
constexpr size_t max_slots = 32;

}  // namespace

size_t IdleWatch::bucket_of(uint32_t where) {
    return (where * 0x9E37'79B9u) >> (32 - table_bits);
}

void IdleWatch::note_change() {
    unchanged_reads_ = 0;
    ticks_polled_ = false;
    keys_polled_ = false;
}

void IdleWatch::note_read(uint32_t where, uint32_t value) {
    static_assert(max_slots * 2 <= table_size, "the table stays half empty");
    // Every read lands here: the place is found through a small hash table.
    size_t bucket = bucket_of(where);
    for (;; bucket = (bucket + 1) & (table_size - 1)) {
        const uint8_t entry = table_[bucket];
        if (entry == 0) {
            break;
        }
        Slot& slot = slots_[entry - 1u];
        if (slot.where == where) {
            if (slot.value == value) {
                ++unchanged_reads_;
            } else {
                slot.value = value;
                unchanged_reads_ = 0;
            }
            return;
        }
    }
    if (slots_.size() >= max_slots) {
        slots_.clear();
        table_.fill(0);
        bucket = bucket_of(where);
    }
    slots_.push_back(Slot{where, value});
    table_[bucket] = static_cast<uint8_t>(slots_.size());
    unchanged_reads_ = 0;
}

bool IdleWatch::due() const {
    return unchanged_reads_ >= std::max<int>(idle_reads, 2 * static_cast<int>(slots_.size()));
}

bool IdleWatch::due_while_busy() const {
    return unchanged_reads_ >= busy_idle_reads;
}

}  // namespace vpc
