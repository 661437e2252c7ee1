#include "frontend/run_state.h"

#include "protocol/front_end.h"

const char version_text[] = "2.18 05-JAN-92 ";

RunState run_state;
// The protocol's name for its part of the record is the same object, so the
// loops address it directly: a reference would cost a load at every use in
// the 16-bit build. TransferState is RunState's only base, at offset 0.
extern TransferState transfer_state __attribute__((alias("run_state")));

void run_state_reset() {
    uint8_t* bytes = reinterpret_cast<uint8_t*>(&run_state);
    for (uint16_t i = 0; i < sizeof run_state; ++i) {
        bytes[i] = 0;
    }
    run_state.options.log_enabled = true;
    run_state.frame_fg = 14;
    run_state.frame_bg = 4;
    run_state.transfer_file = pc_no_file;
}
