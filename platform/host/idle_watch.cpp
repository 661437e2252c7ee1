/*
 * Adds a place that the inline lookup in note_read() did not find, and starts the idle count
 * afresh.
 */
#include "platform/host/idle_watch.h"

#include <algorithm>

namespace vpc {

void IdleWatch::note_new_place(uint32_t where, uint32_t value) {
    static_assert(max_slots * 2 <= table_size, "the table stays half empty");
    if (slots_.size() >= max_slots) {
        slots_.clear();
        // Cleared together with the slots: a leftover entry would index a slot that is gone.
        table_.fill(0);
    }
    size_t bucket = bucket_of(where);
    while (table_[bucket] != 0) {
        bucket = (bucket + 1) & (table_size - 1);
    }
    slots_.push_back(Slot{where, value});
    last_ = slots_.size() - 1;
    table_[bucket] = static_cast<uint8_t>(slots_.size());
    idle_threshold_ = std::max<int>(idle_reads, 2 * static_cast<int>(slots_.size()));
    unchanged_reads_ = 0;
}

}  // namespace vpc
