// The virtual PC's text screen: 80x25 cells of character and attribute.
//
// Two writers share it, as on a PC: the console routines (conio-like: a
// current window, wrapping at its right edge, scrolling inside it, '\n' a
// bare line feed and '\r' a carriage return) and the BIOS teletype that
// standard output goes through (the whole screen, '\n' as CR LF, scrolling
// the whole screen). Both move the one cursor. Coordinates given to and
// returned by this class are 1-based screen positions unless a name says
// otherwise. Every change bumps version(), which the terminal mirror watches.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace vpc {

struct Cell {
    uint8_t ch = ' ';
    uint8_t attr = 0x07;
    bool operator==(const Cell&) const = default;
};

// The UTF-8 text of a code page 437 character as a terminal shows it.
std::string_view cp437_to_utf8(uint8_t ch);

class Console {
public:
    static constexpr int width = 80;
    static constexpr int height = 25;
    static constexpr uint8_t initial_attribute = 0x07;

    // Refuses a window that does not fit on the screen; homes the cursor.
    bool window(int left, int top, int right, int bottom);
    // Relative to the current window; positions outside it are ignored.
    void go_to(int x, int y);
    int where_x() const { return cursor_x_ - left_ + 1; }
    int where_y() const { return cursor_y_ - top_ + 1; }
    void write(std::string_view text);     // the console routines' path
    void teletype(std::string_view text);  // standard output's path
    void clear_window();

    uint8_t attribute() const { return attribute_; }
    void set_attribute(uint8_t attribute) { attribute_ = attribute; }
    void set_foreground(uint8_t colour);
    void set_background(uint8_t colour);
    void set_direct_video(bool on) { direct_video_ = on; }
    bool direct_video() const { return direct_video_; }

    // Screen position of the cursor, 1-based.
    int cursor_x() const { return cursor_x_ + 1; }
    int cursor_y() const { return cursor_y_ + 1; }
    int window_left() const { return left_ + 1; }
    int window_top() const { return top_ + 1; }
    int window_right() const { return right_ + 1; }
    int window_bottom() const { return bottom_ + 1; }

    const Cell& cell(int x, int y) const { return cells_[index(x - 1, y - 1)]; }
    // The row's characters as stored (code page 437), trailing blanks removed.
    std::string row_text(int y) const;
    // The same row as UTF-8, for messages and terminals.
    std::string row_utf8(int y) const;
    // Counts bells rung through the console ('\a').
    int bells() const { return bells_; }
    uint64_t version() const { return version_; }

private:
    static int index(int x, int y) { return y * width + x; }
    void put(int x, int y, uint8_t ch, uint8_t attr);
    // Scrolls the rectangle up one line, blanking the bottom row with `attr`.
    void scroll_up(int left, int top, int right, int bottom, uint8_t attr);

    std::array<Cell, width * height> cells_{};
    int left_ = 0, top_ = 0, right_ = width - 1, bottom_ = height - 1;  // 0-based, inclusive
    int cursor_x_ = 0, cursor_y_ = 0;
    uint8_t attribute_ = initial_attribute;
    bool direct_video_ = false;
    int bells_ = 0;
    uint64_t version_ = 0;
};

}  // namespace vpc
