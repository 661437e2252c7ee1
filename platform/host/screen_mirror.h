// The screen mirror: the virtual PC's 80x25 text screen drawn on the host's
// terminal.
//
// Once the program starts positioning on the console, the cell buffer is
// drawn with ANSI colours (or bold and reverse only when colour is off) and
// from then on only changed cells are redrawn. finish() leaves the cursor
// below the drawn screen with the attributes reset. Nothing here ever writes
// an escape code to a pipe or file: the caller asks only when standard output
// is a terminal.
#pragma once

#include <cstdint>
#include <string>

#include "platform/host/console.h"

namespace vpc {

class TerminalMirror {
public:
    explicit TerminalMirror(bool colour) : colour_(colour) {}

    bool active() const { return active_; }
    // Clears the terminal and draws the whole screen.
    void start(const Console& console);
    // Draws the cells that changed since the last draw.
    void refresh(const Console& console);
    void finish(const Console& console);
    uint64_t drawn_version() const { return drawn_version_; }
    // The escape sequence that selects `attr`; exposed for tests.
    std::string attribute_sequence(uint8_t attr) const;

private:
    void flush();

    bool colour_;
    bool active_ = false;
    bool drawn_valid_ = false;
    int current_attr_ = -1;
    uint64_t drawn_version_ = 0;
    Cell drawn_[Console::width * Console::height];
    std::string out_;
};

}  // namespace vpc
