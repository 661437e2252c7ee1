// The watch on polled reads that decides when the program is idle.
//
// Each read of a port, a memory location or the keyboard status is compared
// with the last read of the same place. After a run of unchanged reads the
// program is taken to be waiting for something to change: the machine stops
// spinning and lets time pass until the earliest event that could change a
// place the program looks at. Anything that may change what the program sees
// (a write, a delivered interrupt, a key taken) starts the count afresh.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vpc {

// Where a read came from: a kind in the top bits, the place below.
constexpr uint32_t read_port = 0x1000'0000;
constexpr uint32_t read_memory = 0x2000'0000;
constexpr uint32_t read_keyboard = 0x3000'0000;
constexpr uint32_t read_memory_word = 0x4000'0000;
constexpr uint32_t read_kind_mask = 0xF000'0000;

class IdleWatch {
public:
    // Asked at every read: the common case, a place already known, is inline.
    void note_read(uint32_t where, uint32_t value) {
        for (size_t bucket = bucket_of(where);; bucket = (bucket + 1) & (table_size - 1)) {
            const uint8_t entry = table_[bucket];
            if (entry == 0) {
                break;
            }
            Slot& slot = slots_[entry - 1u];
            if (slot.where == where) {
                last_ = entry - 1u;
                if (slot.value == value) {
                    ++unchanged_reads_;
                } else {
                    slot.value = value;
                    unchanged_reads_ = 0;
                }
                return;
            }
        }
        note_new_place(where, value);
    }
    // The program changed the places from `first` to `last` itself (a
    // register write): what it read there last is no guide to what it will
    // see, so each counts as changed until read again.
    // Made on every byte a program sends, nearly always for the same
    // UART's registers: which slots are theirs is kept from the last time.
    void forget_values(uint32_t first, uint32_t last) {
        if (!forget_known_ || first != forget_first_ || last != forget_last_) {
            find_forget_slots(first, last);
        }
        for (uint32_t slots = forget_slots_; slots != 0; slots &= slots - 1) {
            slots_[static_cast<size_t>(__builtin_ctz(slots))].value = unknown_value;
        }
    }
    void note_change() {
        unchanged_reads_ = 0;
        ticks_polled_ = false;
        keys_polled_ = false;
    }
    void note_ticks_polled() { ticks_polled_ = true; }
    void note_keys_polled() { keys_polled_ = true; }
    // Since the last change the program read the BIOS tick count, or the
    // keyboard status: its wait may end at the next tick or key.
    bool ticks_polled() const { return ticks_polled_; }
    bool keys_polled() const { return keys_polled_; }

    // The program has read the same values long enough to count as idle.
    bool due() const { return unchanged_reads_ >= idle_threshold_; }
    // While a UART is busy by itself one unchanged read is enough: the next
    // event is a character time away at most, and the program could only
    // spin until then.
    bool due_while_busy() const { return unchanged_reads_ >= busy_idle_reads; }

    // True when every place the program polls still reads as it last did.
    // `read(where, value)` sets what the place reads now; false when it
    // cannot be read without side effects.
    template <class Read>
    bool places_unchanged(Read read) const {
        // The place read last first: the one the program waits on, most
        // likely the one that changed.
        const auto same = [&read](const Slot& slot) {
            uint32_t value = 0;
            return read(slot.where, value) && value == slot.value;
        };
        if (last_ < slots_.size() && !same(slots_[last_])) {
            return false;
        }
        for (const Slot& slot : slots_) {
            if (!same(slot)) {
                return false;
            }
        }
        return true;
    }

private:
    // Unchanged reads in a row before the machine stops spinning; a loop
    // that reads more places than this needs two full rounds.
    static constexpr int idle_reads = 16;
    // No read gives this: places read bytes, words or a flag.
    static constexpr uint32_t unknown_value = 0xFFFF'FFFF;
    static constexpr int busy_idle_reads = 1;
    static constexpr size_t max_slots = 32;
    static_assert(max_slots <= 32, "forget_slots_ has a bit for each slot");
    static constexpr int table_bits = 6;
    static constexpr size_t table_size = size_t{1} << table_bits;
    static size_t bucket_of(uint32_t where) { return (where * 0x9E37'79B9u) >> (32 - table_bits); }
    void note_new_place(uint32_t where, uint32_t value);

    struct Slot {
        uint32_t where;
        uint32_t value;
    };
    void find_forget_slots(uint32_t first, uint32_t last);

    std::vector<Slot> slots_;
    // The places forget_values was last given, and their slots (bit n:
    // slots_[n]; max_slots fits the bits).
    bool forget_known_ = false;
    uint32_t forget_first_ = 0;
    uint32_t forget_last_ = 0;
    uint32_t forget_slots_ = 0;
    // Where each place's slot is (index + 1; 0: free), hashed by place.
    std::array<uint8_t, table_size> table_{};
    size_t last_ = 0;  // the slot of the last read of a known place
    int unchanged_reads_ = 0;
    int idle_threshold_ = idle_reads;  // see due()
    bool ticks_polled_ = false;
    bool keys_polled_ = false;
};

}  // namespace vpc
