/*
 * Draws the status window, refreshes its figures and removes it again. open_window saves the
 * attribute and cursor, draws the frame in screen positions and then narrows the console window to
 * the area inside it. From then on the status calls write at positions relative to that area,
 * overwriting fields in place without clearing them. status_close uses the saved values to put the
 * console back.
 */
#include "frontend/status_screen.h"

#include "frontend/run_state.h"
#include "platform/pc.h"
#include "serial/port.h"

namespace {

// Code page 437 double-line frame.
enum : uint8_t {
    corner_top_left = 0xC9,
    edge_horizontal = 0xCD,
    corner_top_right = 0xBB,
    edge_vertical = 0xBA,
    corner_bottom_left = 0xC8,
    corner_bottom_right = 0xBC,
};

const char text_on[] = " ON";
const char text_off[] = "OFF";

struct WindowSave {
    uint8_t saved_attribute;
    uint8_t saved_cursor_x;
    uint8_t saved_cursor_y;
    bool open;
};

WindowSave window;

void put_char(uint8_t c) {
    con_printf("%c", c);
}

void put_row(uint8_t column, uint8_t row, const char* text) {
    con_goto(column, row);
    con_printf("%s", text);
}

}  // namespace

void draw_frame(uint8_t left, uint8_t top, uint8_t right, uint8_t bottom) {
    const uint8_t remembered = con_get_attribute();
    // The background goes in the upper four bits: yellow 14 on red 4 gives 14 + 64 = 78, or 4Eh.
    con_set_attribute(static_cast<uint8_t>(run_state.frame_fg + 16 * run_state.frame_bg));
    con_goto(left, top);
    put_char(corner_top_left);
    // Only the corner is positioned; the edge follows as the cursor advances. Columns 20 and 62
    // leave 41 edge characters between the corners.
    for (uint8_t x = left + 1; x < right; ++x) {
        put_char(edge_horizontal);
    }
    put_char(corner_top_right);
    for (uint8_t y = top + 1; y < bottom; ++y) {
        con_goto(left, y);
        put_char(edge_vertical);
        con_goto(right, y);
        put_char(edge_vertical);
    }
    con_goto(left, bottom);
    put_char(corner_bottom_left);
    for (uint8_t x = left + 1; x < right; ++x) {
        put_char(edge_horizontal);
    }
    put_char(corner_bottom_right);
    con_set_attribute(remembered);
}

void open_window(uint8_t left, uint8_t top, uint8_t right, uint8_t bottom) {
    // Saved before draw_frame, which moves the cursor.
    window.saved_attribute = con_get_attribute();
    window.saved_cursor_x = con_where_x();
    window.saved_cursor_y = con_where_y();
    draw_frame(left, top, right, bottom);
    // For the status window this leaves columns 21 to 61 and rows 7 to 21, so position 1,1 is now
    // screen column 21, row 7. The frame must be drawn before this, as its positions count from
    // the screen's corner.
    con_window(left + 1, top + 1, right - 1, bottom - 1);
    con_set_foreground(run_state.text_fg);
    con_set_background(run_state.text_bg);
    con_clear_window();
    window.open = true;
}

void status_draw() {
    const Options& options = run_state.options;
    // BIOS output is the opposite of direct video, so ON and OFF are swapped here.
    const char* bios = options.direct_video ? text_off : text_on;
    const char* log = options.log_enabled ? text_on : text_off;
    const char* sound = options.sound_enabled ? text_on : text_off;
    const char* fifo = options.fifo_enabled ? text_on : text_off;

    open_window(frame_left, frame_top, frame_right, frame_bottom);
    con_goto(2, 1);
    con_printf("ZEMLAN %s", version_text);
    con_goto(3, 3);
    con_printf("BIOS=%s  LOG=%s  SND=%s  FIFO=%s", bios, log, sound, fifo);
    con_goto(3, 5);
    con_printf("File: %s", run_state.file_name);
    con_goto(3, 7);
    // A receive leaves file_size at the zero set by run_state_reset, as check_file measures only a
    // file to be sent.
    if (run_state.file_size > 0) {
        con_printf("File Size       : %ld", static_cast<long>(run_state.file_size));
    } else {
        con_printf("File Size       : Receiving!");
    }
    con_goto(3, 8);
    con_printf("Port            : %s", port_state.port_label);
    // Each label puts its colon in column 19, so figures start at figure_column, 21, after one
    // blank.
    put_row(3, 9, "Cur Block #     :       ");
    put_row(3, 10, "Cur Block Size  :  NA   ");
    put_row(3, 11, "Total Bytes Sent:  NA    ");
    put_row(3, 12, "Cps Last Block  :  NA   ");
    put_row(3, 13, "Average Cps     :  NA   ");
    put_row(3, 14, "Xfer Status     :       ");
    put_row(3, 15, "     ( <ESC> OR ^X to Cancel )");
}

void status_update() {
    const TransferStats& stats = run_state.stats;
    con_goto(figure_column, 9);
    con_printf("%lu", static_cast<unsigned long>(stats.block_number));
    // length_field is one less than the size: 1023 shows 1024, and 998 shows 999 with a blank
    // after it.
    con_goto(figure_column, 10);
    // A short size gets one trailing blank to cover a fourth digit shown before.
    con_printf(run_state.length_field > 998 ? "%u" : "%u ",
               static_cast<unsigned>(run_state.length_field + 1u));
    // Figures that are still zero are skipped, which leaves the NA drawn by status_draw.
    if (stats.bytes_total > 0) {
        con_goto(figure_column, 11);
        con_printf("%ld", static_cast<long>(stats.bytes_total));
    }
    if (stats.last_cps != 0) {
        con_goto(figure_column, 12);
        // The blank wipes the last digit when a figure gets one digit shorter, as from 1000 to
        // 999.
        con_printf("%u ", static_cast<unsigned>(stats.last_cps));
    }
    if (stats.average_cps != 0) {
        con_goto(figure_column, 13);
        con_printf("%u ", static_cast<unsigned>(stats.average_cps));
    }
}

// Nothing is erased first, so a text must bring its own trailing blanks to cover a longer one.
void status_message(const char* text) {
    put_row(figure_column, message_row, text);
}

void status_resend(uint8_t retry_count) {
    con_goto(figure_column, message_row);
    con_printf("Resend #%d", retry_count);
}

// May be called at any time: without an open window, or a second time, it does nothing.
void status_close() {
    if (!window.open) {
        return;
    }
    window.open = false;
    con_set_attribute(window.saved_attribute);
    // Widened to the frame's outer edge so that the clear removes the border too, in the attribute
    // just restored.
    con_window(frame_left, frame_top, frame_right, frame_bottom);
    con_clear_window();
    // The full screen must be the window again before the cursor moves, or the saved position
    // would count from the frame's corner.
    con_window(1, 1, 80, 25);
    con_goto(window.saved_cursor_x, window.saved_cursor_y);
}
