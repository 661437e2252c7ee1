#include "platform/host/screen_mirror.h"

#include <unistd.h>

#include "platform/host/terminal.h"

namespace vpc {

namespace {

// CGA colour numbers (blue is 1, red is 4) to ANSI ones (red is 1, blue is 4).
constexpr int ansi_colour[8] = {0, 4, 2, 6, 1, 5, 3, 7};
constexpr uint8_t attr_foreground = 0x0F;
constexpr uint8_t attr_bright = 0x08;
constexpr uint8_t attr_background = 0x70;
constexpr uint8_t attr_blink = 0x80;

}  // namespace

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
    drawn_valid_ = false;
    out_ += "\x1b[0m\x1b[H\x1b[2J";
    current_attr_ = -1;
    refresh(console);
}

void TerminalMirror::refresh(const Console& console) {
    if (!active_) {
        return;
    }
    for (int y = 1; y <= Console::height; ++y) {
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
    drawn_valid_ = true;
    drawn_version_ = console.version();
    out_ += "\x1b[" + std::to_string(console.cursor_y()) + ";" +
            std::to_string(console.cursor_x()) + "H";
    flush();
}

void TerminalMirror::finish(const Console& console) {
    if (!active_) {
        return;
    }
    refresh(console);
    out_ += "\x1b[" + std::to_string(Console::height) + ";1H\x1b[0m\r\n";
    flush();
    active_ = false;
}

void TerminalMirror::flush() {
    write_all(STDOUT_FILENO, out_);
    out_.clear();
}

}  // namespace vpc
