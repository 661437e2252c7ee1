// The keyboard test of the transfer: ESC and Ctrl-X cancel, other keys are
// read and dropped.
//
// An extended key (arrows, function keys, Alt combinations) reads as one 0
// and is dropped: its scan code, which may have the value of ESC (Alt+]) or
// Ctrl-X (Alt+O), is consumed with it and never cancels. A cancel
// key found while a send waits for CTS is kept for the next key test, and
// from then on a send gives up at once instead of waiting for CTS, so a
// cancel always gets the user out even when the far end holds CTS low.
#pragma once

#include <stdint.h>

enum CancelKey : uint8_t {
    key_escape = 0x1B,
    key_ctrl_x = 0x18,
};

// Reads the waiting keys, if any; true when a cancel key was pressed (here
// or during a send's CTS wait since the last key test).
bool cancel_key_pressed();
// For the send waits: reads a waiting key and remembers a cancel key; true
// once the user has asked to cancel in this run.
bool cancel_requested();
// Forgets an earlier cancel; the run driver calls it at the start of a run.
void cancel_reset();
