#include "protocol/keys.h"

#include "platform/pc.h"
#include "protocol/wire.h"

bool cancel_key_pressed() {
    if (!con_key_waiting()) {
        return false;
    }
    const uint8_t key = con_read_key();
    return key == ESC || key == CAN;  // Ctrl-X reads as the value of CAN
}
