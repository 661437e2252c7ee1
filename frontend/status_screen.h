// The framed status window in the middle of the 80 x 25 text screen.
//
// status_draw opens it once after synchronisation; the transfer loops refresh
// the figures with status_update and write their messages into the message
// field; status_close blanks the frame's area in the attribute that was in
// force before and puts the cursor back. While the window is open it is the
// console's current window, so positions are relative to its text area.
#pragma once

#include <stdint.h>

#include "protocol/front_end.h"

enum : uint8_t {
    frame_left = 20,
    frame_top = 6,
    frame_right = 62,
    frame_bottom = 22,
    figure_column = 21,
    message_row = 14,
};

// status_update, status_message (column 21 of row 14) and status_resend are
// declared with the rest of what the transfer asks of the front end.
void status_draw();
void status_close();

void open_window(uint8_t left, uint8_t top, uint8_t right, uint8_t bottom);
void draw_frame(uint8_t left, uint8_t top, uint8_t right, uint8_t bottom);
