// When the line faults of one direction start: once a number of bytes has
// been carried (bytes=N) or at a place counted from a frame's SYN SYN
// (frame=K[+N]). Time-placed faults are the cable's timers, and what a fault
// does to the line is the cable's too: this only says which are due.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "tools/vcable_config.h"
#include "tools/vcable_faults.h"

namespace vcable {

class LineFaultSchedule {
public:
    // Takes the faults of `direction` from `config`; a fault is named by
    // its index in config.line_faults.
    LineFaultSchedule(const CableConfig& config, int direction);

    // How many more bytes may be carried before the next bytes= fault is due.
    uint64_t bytes_to_next(uint64_t offset) const;
    // The bytes= faults due once `offset` bytes have been carried, each once,
    // in the order of their counts (then of the command line).
    void due_at(uint64_t offset, std::vector<size_t>& due);
    // The byte carried at `offset`: the frame-placed faults due after it.
    void carried(uint64_t offset, uint8_t byte, std::vector<size_t>& due) {
        if (frames_.any()) {
            frames_.carried(offset, byte, due);
        }
    }

private:
    std::vector<std::pair<uint64_t, size_t>> by_count_;  // (bytes, fault), ascending
    size_t next_ = 0;
    FrameTriggers frames_;
};

}  // namespace vcable
