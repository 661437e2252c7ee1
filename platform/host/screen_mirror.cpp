/*
 * Draws the virtual console on the user's terminal with escape sequences, sending the parts of
 * rows that changed. start switches to the alternate screen and calls resize, which clears the
 * terminal and forgets what was drawn. refresh compares the console with the copy in drawn_ and
 * gathers output in out_ until flush writes it. finish draws once more and gives the user's screen
 * back; leave_alternate_screen_now can do the latter without a mirror object.
 */
#include "platform/host/screen_mirror.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "platform/host/terminal.h"

namespace vpc {

namespace {

// CGA colour numbers (blue is 1, red is 4) to ANSI ones (red is 1, blue is 4).
constexpr int ansi_colour[8] = {0, 4, 2, 6, 1, 5, 3, 7};
// Layout of an attribute byte: bits 0 to 3 are the foreground, with bit 3 making it bright, bits 4
// to 6 the background, and bit 7 blinks.
constexpr uint8_t attr_foreground = 0x0F;
constexpr uint8_t attr_bright = 0x08;
constexpr uint8_t attr_background = 0x70;
constexpr uint8_t attr_blink = 0x80;

// Of a type that a signal handler may read and set, and outside the class so that no object is
// needed to reach it.
volatile sig_atomic_t alternate_screen_on = 0;
constexpr char enter_alternate_screen[] = "\x1b[?1049h";
// Attributes reset, the cursor shown, the user's own screen back.
constexpr char leave_alternate_screen[] = "\x1b[0m\x1b[?25h\x1b[?1049l";

}  // namespace

bool terminal_size(int& columns, int& rows) {
    struct winsize size {};
    // On failure, or when a size of zero is reported, the arguments stay untouched; start relies
    // on this to keep the console's own size as the default.
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0 || size.ws_row == 0) {
        return false;
    }
    columns = size.ws_col;
    rows = size.ws_row;
    return true;
}

void leave_alternate_screen_now() {
    if (alternate_screen_on) {
        // Cleared before the write, so a second call that interrupts this one does not send the
        // sequence again.
        alternate_screen_on = 0;
        const ssize_t written =
            ::write(STDOUT_FILENO, leave_alternate_screen, sizeof leave_alternate_screen - 1);
        (void)written;
    }
}

// Begins with a reset so that nothing lingers from the attribute before. In colour, 0x1F has
// foreground 15 and background 1, which become 97 and 44.
std::string TerminalMirror::attribute_sequence(uint8_t attr) const {
    const int fg = attr & attr_foreground;
    const int bg = (attr & attr_background) >> 4;
    std::string seq = "\x1b[0";
    if (colour_) {
        seq += ";" + std::to_string((fg & attr_bright ? 90 : 30) + ansi_colour[fg & 7]);
        seq += ";" + std::to_string(40 + ansi_colour[bg]);
    } else {
        // Monochrome: intensity is bold, a lit background is reverse video.
        if (fg & attr_bright) {
            seq += ";1";
        }
        if (bg != 0) {
            seq += ";7";
        }
    }
    if (attr & attr_blink) {
        seq += ";5";
    }
    return seq + "m";
}

void TerminalMirror::start(const Console& console) {
    active_ = true;
    // Raised before the sequence is sent, so that leaving early still restores the user's screen.
    alternate_screen_on = 1;
    out_ += enter_alternate_screen;
    int columns = Console::width;
    int rows = Console::height;
    terminal_size(columns, rows);
    resize(console, columns, rows);
}

void TerminalMirror::resize(const Console& console, int columns, int rows) {
    if (!active_) {
        return;
    }
    too_small_ = columns < Console::width || rows < Console::height;
    // The terminal is about to be cleared, so neither the drawn copy nor the last attribute
    // describes it any more. No attribute byte equals -1, so the first cell drawn sets its colours
    // anew.
    drawn_valid_ = false;
    current_attr_ = -1;
    out_ += "\x1b[0m\x1b[H\x1b[2J";
    if (too_small_) {
        out_ += "zemlan needs a terminal of at least 80x25 to show its window; this one is " +
                std::to_string(columns) + "x" + std::to_string(rows) +
                ".\r\nThe run goes on: make the terminal larger to see it, or press ESC to "
                "cancel.";
        flush();
        return;
    }
    refresh(console);
}

void TerminalMirror::refresh(const Console& console) {
    if (!active_ || too_small_) {
        // Changes missed here are not lost: the next resize marks the drawn copy invalid, and the
        // refresh after it sends the whole screen.
        drawn_version_ = console.version();
        return;
    }
    for (int y = 1; y <= Console::height; ++y) {
        // Each row goes out as one stretch from its first to its last changed cell. With changes
        // in columns 5 and 9, columns 5 to 9 are sent after a single cursor move.
        int first = -1;
        int last = -1;
        for (int x = 1; x <= Console::width; ++x) {
            const Cell& cell = console.cell(x, y);
            if (!drawn_valid_ || !(drawn_[(y - 1) * Console::width + x - 1] == cell)) {
                if (first < 0) {
                    first = x;
                }
                last = x;
            }
        }
        if (first < 0) {
            continue;
        }
        out_ += "\x1b[" + std::to_string(y) + ";" + std::to_string(first) + "H";
        for (int x = first; x <= last; ++x) {
            const Cell& cell = console.cell(x, y);
            if (cell.attr != current_attr_) {
                out_ += attribute_sequence(cell.attr);
                current_attr_ = cell.attr;
            }
            out_ += cp437_to_utf8(cell.ch);
            drawn_[(y - 1) * Console::width + x - 1] = cell;
        }
    }
    // True from here on because a pass with an invalid copy treats each cell as changed and so
    // fills drawn_ completely.
    drawn_valid_ = true;
    drawn_version_ = console.version();
    // Drawing moved the terminal's cursor, so it is put back to the console's position, which may
    // also have changed without any cell changing.
    out_ += "\x1b[" + std::to_string(console.cursor_y()) + ";" +
            std::to_string(console.cursor_x()) + "H";
    flush();
}

void TerminalMirror::finish(const Console& console) {
    if (!active_) {
        return;
    }
    refresh(console);
    out_ += leave_alternate_screen;
    flush();
    // Lowered after the flush: until the leaving sequence is written, leave_alternate_screen_now
    // must still be able to send it.
    alternate_screen_on = 0;
    active_ = false;
}

void TerminalMirror::flush() {
    write_all(STDOUT_FILENO, out_);
    out_.clear();
}

}  // namespace vpc
