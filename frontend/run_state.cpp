#include "frontend/run_state.h"

const char version_text[] = "2.18 05-JAN-92 ";

RunState run_state;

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
