#include "platform/host/memory.h"

#include <new>

namespace vpc {

namespace {

constexpr uint32_t memory_size = 0x110000;  // up to FFFF:FFFF

}  // namespace

Memory::Memory(Nanos start_time_of_day)
    : bytes_(static_cast<uint8_t*>(std::calloc(memory_size, 1))),
      days_seen_(start_time_of_day / one_day) {
    if (!bytes_) {
        throw std::bad_alloc();
    }
}

void Memory::set_byte(uint32_t linear, uint8_t value) {
    if (in_bios_clock(linear)) {
        tick_span_.until = tick_span_.from;  // a write there is undone at the next read
    }
    bytes_[linear] = value;
}

void Memory::set_word(uint32_t linear, uint16_t value) {
    set_byte(linear, static_cast<uint8_t>(value));
    set_byte(linear + 1, static_cast<uint8_t>(value >> 8));
}

void Memory::set_vector(uint8_t number, FarAddr handler) {
    // The vector table is the first kilobyte of memory: offset, then segment.
    const uint32_t at = number * 4u;
    for (int i = 0; i < 4; ++i) {
        bytes_[at + i] = static_cast<uint8_t>(handler >> (8 * i));
    }
}

void Memory::store_tick(Nanos time_of_day) {
    tick_span_.move_to(time_of_day);
    for (int i = 0; i < 4; ++i) {
        bytes_[bios_data_linear + bios_tick_count + i] =
            static_cast<uint8_t>(tick_span_.tick >> (8 * i));
    }
    // The flag is raised once for each new day seen, not at every store. After a program clears
    // it, later stores on the same day leave it at 0, although they do rewrite the tick count.
    if (tick_span_.day > days_seen_) {
        bytes_[bios_data_linear + bios_midnight_flag] = 1;
        days_seen_ = tick_span_.day;
    }
}

}  // namespace vpc
