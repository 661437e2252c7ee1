// The screen mirror: the virtual PC's 80x25 text screen drawn on the host's
// terminal.
//
// Once the program starts positioning on the console, the cell buffer is
// drawn with ANSI colours (or bold and reverse only when colour is off) and
// from then on only changed cells are redrawn, on the terminal's alternate
// screen; finish() goes back to the user's own screen as it was. A terminal
// smaller than 80x25 is told so instead of being drawn over, and a resize
// draws everything anew. Nothing here ever writes
// an escape code to a pipe or file: the caller asks only when standard output
// is a terminal.
#pragma once

#include <cstdint>
#include <string>

#include "platform/host/console.h"

namespace vpc {

// The size of the terminal on standard output; false when there is none.
bool terminal_size(int& columns, int& rows);
// Leaves the alternate screen if the mirror entered it; async-signal-safe.
void leave_alternate_screen_now();

class TerminalMirror {
public:
    explicit TerminalMirror(bool colour) : colour_(colour) {}

    bool active() const { return active_; }
    // Switches to the terminal's alternate screen, clears it and draws the
    // whole screen.
    void start(const Console& console);
    // The terminal now has this size: below 80x25 it says so instead of
    // drawing; otherwise the whole screen is drawn anew.
    void resize(const Console& console, int columns, int rows);
    // Draws the cells that changed since the last draw.
    void refresh(const Console& console);
    // Leaves the alternate screen: the user's own screen comes back.
    void finish(const Console& console);
    uint64_t drawn_version() const { return drawn_version_; }
    // The escape sequence that selects `attr`; exposed for tests.
    std::string attribute_sequence(uint8_t attr) const;

private:
    void flush();

    bool colour_;
    bool active_ = false;
    bool too_small_ = false;
    bool drawn_valid_ = false;
    int current_attr_ = -1;
    uint64_t drawn_version_ = 0;
    Cell drawn_[Console::width * Console::height];
    std::string out_;
};

}  // namespace vpc
