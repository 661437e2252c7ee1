#include "serial/keys.h"

#include "platform/pc.h"

namespace {

bool cancel_pending;  // a cancel key not yet reported by cancel_key_pressed
bool cancel_seen;     // the user has asked to cancel in this run

// Reads one key; true when it is a cancel key. An extended key reads as 0
// (its scan code is consumed with it) and never cancels.
bool read_one_key() {
    const uint8_t key = con_read_key();
    return key == key_escape || key == key_ctrl_x;
}

void take_waiting_keys() {
    while (con_key_waiting()) {
        if (read_one_key()) {
            cancel_pending = true;
            cancel_seen = true;
        }
    }
}

}  // namespace

bool cancel_key_pressed() {
    take_waiting_keys();
    const bool pressed = cancel_pending;
    cancel_pending = false;
    return pressed;
}

bool cancel_requested() {
    take_waiting_keys();
    return cancel_seen;
}

void cancel_reset() {
    cancel_pending = false;
    cancel_seen = false;
}
