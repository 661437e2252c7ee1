/*
 * Enters places read for the first time and finds the slots inside a forgotten range; both keep
 * the slot mask in step with the slots, because forget_values reuses it while its range stays the
 * same.
 */
#include "platform/host/idle_watch.h"

#include <algorithm>

namespace vpc {

void IdleWatch::note_new_place(uint32_t where, uint32_t value) {
    static_assert(max_slots * 2 <= table_size, "the table stays half empty");
    // A 33rd place empties the table; the remembered range stays, so its mask refills as places
    // return.
    if (slots_.size() >= max_slots) {
        slots_.clear();
        table_.fill(0);
        forget_slots_ = 0;
    }
    if (forget_known_ && where >= forget_first_ && where <= forget_last_) {
        // Before the push, the size is the new slot's index.
        forget_slots_ |= uint32_t{1} << slots_.size();
    }
    size_t bucket = bucket_of(where);
    while (table_[bucket] != 0) {
        bucket = (bucket + 1) & (table_size - 1);
    }
    slots_.push_back(Slot{where, value});
    last_ = slots_.size() - 1;
    table_[bucket] = static_cast<uint8_t>(slots_.size());
    // With 20 places the threshold is 40; up to 8 it stays 16.
    idle_threshold_ = std::max<int>(idle_reads, 2 * static_cast<int>(slots_.size()));
    unchanged_reads_ = 0;
}

void IdleWatch::find_forget_slots(uint32_t first, uint32_t last) {
    forget_known_ = true;
    forget_first_ = first;
    forget_last_ = last;
    forget_slots_ = 0;
    for (size_t n = 0; n < slots_.size(); ++n) {
        if (slots_[n].where >= first && slots_[n].where <= last) {
            forget_slots_ |= uint32_t{1} << n;
        }
    }
}

}  // namespace vpc
