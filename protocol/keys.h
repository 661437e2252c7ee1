// The keyboard test of the transfer: ESC and Ctrl-X cancel, other keys are
// read and dropped.
#pragma once

// Reads a waiting key, if any; true when it is a cancel key.
bool cancel_key_pressed();
