// The virtual PC's memory: the first megabyte and the 64 KiB above it that a
// segment:offset address reaches, with the vector table at 0000:0000 and the
// BIOS data area at 0040:0000.
//
// The BIOS tick count and midnight flag are not kept up by a timer: they are
// computed from the time of day when a read reaches them (refresh_clock), so
// nothing stored can drift. A program's write there stands until the next
// read.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "platform/host/clock.h"
#include "platform/pc.h"

namespace vpc {

constexpr uint32_t bios_data_linear = bios_data_segment * 16u;

class Memory {
public:
    explicit Memory(Nanos start_time_of_day);

    uint8_t byte(uint32_t linear) const { return bytes_[linear]; }
    uint16_t word(uint32_t linear) const {
        return static_cast<uint16_t>(bytes_[linear] | (bytes_[linear + 1] << 8));
    }
    void set_byte(uint32_t linear, uint8_t value);
    void set_word(uint32_t linear, uint16_t value);

    FarAddr vector(uint8_t number) const {
        const uint32_t at = number * 4u;
        return static_cast<FarAddr>(bytes_[at] | (bytes_[at + 1] << 8) | (bytes_[at + 2] << 16) |
                                    (static_cast<uint32_t>(bytes_[at + 3]) << 24));
    }
    void set_vector(uint8_t number, FarAddr handler);

    // Whether `linear` lies in the tick count or the midnight flag.
    static bool in_bios_clock(uint32_t linear) {
        return linear >= bios_data_linear + bios_tick_count &&
               linear <= bios_data_linear + bios_midnight_flag;
    }
    // Brings the tick count and midnight flag to `time_of_day` (nanoseconds
    // since the first day's midnight) when `linear` lies in them. Asked at
    // every read of them: within the tick the memory holds, nothing to do.
    void refresh_clock(uint32_t linear, Nanos time_of_day) {
        if (in_bios_clock(linear) && !tick_span_.holds(time_of_day)) {
            store_tick(time_of_day);
        }
    }

private:
    void store_tick(Nanos time_of_day);

    // Zeroed by the kernel as pages are first touched: a program reaches a
    // few pages of the megabyte, and a start that cleared it all would cost
    // more than a whole small transfer.
    struct Free {
        void operator()(uint8_t* bytes) const { std::free(bytes); }
    };
    std::unique_ptr<uint8_t[], Free> bytes_;
    TickSpan tick_span_;  // the tick count the memory holds now
    int64_t days_seen_ = 0;
};

}  // namespace vpc
