// The text console: a window on the 80x25 screen with a cursor and an
// attribute, written through the BIOS (int 10h) or straight into video memory.
//
// There is one cursor, the BIOS's, shared with standard output (which DOS
// writes through the BIOS teletype); both console paths move it.

#include "platform/dos/dos.h"
#include "platform/pc.h"

namespace {

enum : uint8_t {
    screen_columns = 80,
    screen_rows = 25,
};

enum : uint16_t {
    colour_text_segment = 0xB800,
    monochrome_text_segment = 0xB000,
};

// Int 10h functions (in AH).
enum VideoFunction : uint8_t {
    video_set_cursor = 0x02,
    video_scroll_up = 0x06,
    video_write_char_attribute = 0x09,
    video_teletype = 0x0E,
};

enum : uint8_t { video_page = 0 };
enum : uint16_t { bios_cursor_page0 = 0x0050 };  // word: row high, column low
enum : uint8_t { bell = 0x07 };

struct Console {
    uint8_t left = 1;  // the window, in screen coordinates
    uint8_t top = 1;
    uint8_t right = screen_columns;
    uint8_t bottom = screen_rows;
    uint8_t x = 1;  // the cursor, in window coordinates, while an operation runs
    uint8_t y = 1;
    uint8_t attribute = 0x07;
    bool direct = false;
};

Console console;

struct VideoRegs {
    uint16_t ax;
    uint16_t bx;
    uint16_t cx;
    uint16_t dx;
};

// Some BIOSes clobber BP, SI and DI in int 10h; BP is saved by hand because
// the compiler may need it.
void video_call(VideoRegs& regs) {
    asm volatile("pushl %%ebp\n\tint $0x10\n\tpopl %%ebp"
                 : "+a"(regs.ax), "+b"(regs.bx), "+c"(regs.cx), "+d"(regs.dx)
                 :
                 : "si", "di", "memory", "cc");
}

uint16_t hi_lo(uint8_t high, uint8_t low) {
    return static_cast<uint16_t>(high << 8 | low);
}

uint8_t width() {
    return static_cast<uint8_t>(console.right - console.left + 1);
}
uint8_t height() {
    return static_cast<uint8_t>(console.bottom - console.top + 1);
}

uint16_t video_segment() {
    return pc_peek_byte(bios_data_segment, bios_video_mode) == video_mode_monochrome
               ? monochrome_text_segment
               : colour_text_segment;
}

// Zero-based screen cell of window position (x, y).
uint16_t cell_offset(uint8_t x, uint8_t y) {
    uint16_t row = static_cast<uint16_t>(console.top + y - 2);
    uint16_t column = static_cast<uint16_t>(console.left + x - 2);
    return static_cast<uint16_t>((row * screen_columns + column) * 2);
}

// Standard output moves the BIOS cursor too, so the console takes the cursor
// from the BIOS data area each time rather than keeping its own.
void load_cursor() {
    uint16_t position = pc_peek_word(bios_data_segment, bios_cursor_page0);
    int16_t x = static_cast<int16_t>((position & 0xFF) + 2 - console.left);
    int16_t y = static_cast<int16_t>((position >> 8) + 2 - console.top);
    console.x = static_cast<uint8_t>(x < 1 ? 1 : x > width() ? width() : x);
    console.y = static_cast<uint8_t>(y < 1 ? 1 : y > height() ? height() : y);
}

void show_cursor() {
    VideoRegs regs{hi_lo(video_set_cursor, 0), hi_lo(video_page, 0), 0,
                   hi_lo(static_cast<uint8_t>(console.top + console.y - 2),
                         static_cast<uint8_t>(console.left + console.x - 2))};
    video_call(regs);
}

// Fills `count` cells from screen offset `offset` with a blank in the current
// attribute.
void fill_blank(uint16_t segment, uint16_t offset, uint16_t count) {
    uint16_t cell = hi_lo(console.attribute, ' ');
    asm volatile(
        "pushw %%es\n\t"
        "movw %w3, %%es\n\t"
        "rep stosw\n\t"
        "popw %%es"
        : "+D"(offset), "+c"(count)
        : "a"(cell), "r"(segment)
        : "memory");
}

// Copies `count` cells inside video memory, towards lower addresses.
void move_cells(uint16_t segment, uint16_t to, uint16_t from, uint16_t count) {
    asm volatile(
        "pushw %%ds\n\t"
        "pushw %%es\n\t"
        "movw %w3, %%ds\n\t"
        "movw %w3, %%es\n\t"
        "rep movsw\n\t"
        "popw %%es\n\t"
        "popw %%ds"
        : "+D"(to), "+S"(from), "+c"(count)
        : "r"(segment)
        : "memory");
}

// Scrolls the window up by `lines` lines (0: clears it), blanking in the
// current attribute.
void scroll_up(uint8_t lines) {
    if (console.direct) {
        uint16_t segment = video_segment();
        uint8_t kept = lines == 0 || lines >= height() ? 0 : static_cast<uint8_t>(height() - lines);
        for (uint8_t y = 1; y <= kept; ++y) {
            move_cells(segment, cell_offset(1, y), cell_offset(1, static_cast<uint8_t>(y + lines)),
                       width());
        }
        for (uint8_t y = static_cast<uint8_t>(kept + 1); y <= height(); ++y) {
            fill_blank(segment, cell_offset(1, y), width());
        }
        return;
    }
    VideoRegs regs{
        hi_lo(video_scroll_up, lines), hi_lo(console.attribute, 0),
        hi_lo(static_cast<uint8_t>(console.top - 1), static_cast<uint8_t>(console.left - 1)),
        hi_lo(static_cast<uint8_t>(console.bottom - 1), static_cast<uint8_t>(console.right - 1))};
    video_call(regs);
}

void line_feed() {
    if (console.y < height()) {
        ++console.y;
    } else {
        scroll_up(1);
    }
}

void put_cell(uint8_t c) {
    if (console.direct) {
        pc_poke_word(video_segment(), cell_offset(console.x, console.y),
                     hi_lo(console.attribute, c));
        return;
    }
    show_cursor();
    VideoRegs regs{hi_lo(video_write_char_attribute, c), hi_lo(video_page, console.attribute), 1,
                   0};
    video_call(regs);
}

void put_char(char c) {
    switch (c) {
        case '\r':
            console.x = 1;
            return;
        case '\n':
            line_feed();
            return;
        case '\b':
            if (console.x > 1)
                --console.x;
            return;
        case bell: {
            VideoRegs regs{hi_lo(video_teletype, bell), hi_lo(video_page, 0), 0, 0};
            video_call(regs);
            return;
        }
        default:
            break;
    }
    put_cell(static_cast<uint8_t>(c));
    if (console.x < width()) {
        ++console.x;
    } else {
        console.x = 1;
        line_feed();
    }
}

}  // namespace

void con_window(uint8_t left, uint8_t top, uint8_t right, uint8_t bottom) {
    if (left < 1 || top < 1 || right > screen_columns || bottom > screen_rows || left > right ||
        top > bottom)
        return;
    console.left = left;
    console.top = top;
    console.right = right;
    console.bottom = bottom;
    console.x = 1;
    console.y = 1;
    show_cursor();
}

void con_goto(uint8_t x, uint8_t y) {
    load_cursor();
    if (x < 1 || y < 1 || x > width() || y > height())
        return;
    console.x = x;
    console.y = y;
    show_cursor();
}

uint8_t con_where_x() {
    load_cursor();
    return console.x;
}

uint8_t con_where_y() {
    load_cursor();
    return console.y;
}

void con_printf(const char* format, ...) {
    load_cursor();
    FormatOut out;
    out.write = [](FormatOut*, const char* text, uint16_t length) {
        for (uint16_t i = 0; i < length; ++i)
            put_char(text[i]);
    };
    va_list args;
    va_start(args, format);
    format_v(&out, format, args);
    va_end(args);
    show_cursor();
}

uint8_t con_get_attribute() {
    return console.attribute;
}
void con_set_attribute(uint8_t attribute) {
    console.attribute = attribute;
}
void con_set_foreground(uint8_t colour) {
    console.attribute = static_cast<uint8_t>((console.attribute & 0xF0) | (colour & 0x0F));
}
void con_set_background(uint8_t colour) {
    // Bits 4-6; bit 7 (blink) is left clear.
    console.attribute = static_cast<uint8_t>((console.attribute & 0x0F) | (colour & 0x07) << 4);
}

void con_clear_window() {
    scroll_up(0);
    console.x = 1;
    console.y = 1;
    show_cursor();
}

void con_set_direct_video(bool on) {
    console.direct = on;
}
