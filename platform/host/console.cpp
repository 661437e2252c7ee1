/*
 * Keeps the text screen as an array of cells and turns its characters into UTF-8. write() and
 * teletype() both feed characters through put() and scroll_up(), the first inside the current
 * window with the current attribute, the second over the whole screen with the attributes already
 * there. They share one cursor, held in 0-based screen positions, so output from one goes on where
 * the other stopped. Changes to cells, window or cursor raise version_; a change of attribute
 * alone does not, as it shows only in later writes.
 */
#include "platform/host/console.h"

namespace vpc {

namespace {

// The upper half of code page 437, in order from 80h.
constexpr std::string_view cp437_upper[128] = {
    "Ç", "ü", "é", "â", "ä", "à", "å", "ç", "ê", "ë", "è", "ï", "î", "ì", "Ä", "Å",
    "É", "æ", "Æ", "ô", "ö", "ò", "û", "ù", "ÿ", "Ö", "Ü", "¢", "£", "¥", "₧", "ƒ",
    "á", "í", "ó", "ú", "ñ", "Ñ", "ª", "º", "¿", "⌐", "¬", "½", "¼", "¡", "«", "»",
    "░", "▒", "▓", "│", "┤", "╡", "╢", "╖", "╕", "╣", "║", "╗", "╝", "╜", "╛", "┐",
    "└", "┴", "┬", "├", "─", "┼", "╞", "╟", "╚", "╔", "╩", "╦", "╠", "═", "╬", "╧",
    "╨", "╤", "╥", "╙", "╘", "╒", "╓", "╫", "╪", "┘", "┌", "█", "▄", "▌", "▐", "▀",
    "α", "ß", "Γ", "π", "Σ", "σ", "µ", "τ", "Φ", "Θ", "Ω", "δ", "∞", "φ", "ε", "∩",
    "≡", "±", "≥", "≤", "⌠", "⌡", "÷", "≈", "°", "∙", "·", "√", "ⁿ", "²", "■", "\u00A0",
};

// The glyphs of the control characters, as video memory shows them.
constexpr std::string_view cp437_lower[32] = {
    " ", "☺", "☻", "♥", "♦", "♣", "♠", "•", "◘", "○", "◙", "♂", "♀", "♪", "♫", "☼",
    "►", "◄", "↕", "‼", "¶", "§", "▬", "↨", "↑", "↓", "→", "←", "∟", "↔", "▲", "▼",
};

// Characters 20h to 7Fh. The last, 7Fh, has a glyph in video memory although ASCII makes it a
// control character.
constexpr std::string_view ascii[96] = {
    " ", "!", "\"", "#", "$", "%", "&", "'", "(", ")", "*", "+", ",",  "-", ".", "/",
    "0", "1", "2",  "3", "4", "5", "6", "7", "8", "9", ":", ";", "<",  "=", ">", "?",
    "@", "A", "B",  "C", "D", "E", "F", "G", "H", "I", "J", "K", "L",  "M", "N", "O",
    "P", "Q", "R",  "S", "T", "U", "V", "W", "X", "Y", "Z", "[", "\\", "]", "^", "_",
    "`", "a", "b",  "c", "d", "e", "f", "g", "h", "i", "j", "k", "l",  "m", "n", "o",
    "p", "q", "r",  "s", "t", "u", "v", "w", "x", "y", "z", "{", "|",  "}", "~", "⌂",
};

constexpr uint8_t teletype_attribute = 0x07;

}  // namespace

// The three tables together cover all 256 values, so no character goes without a text: 1Ah gives
// the right arrow, 80h the first entry of the upper half. The views point at string literals and
// stay valid for good.
std::string_view cp437_to_utf8(uint8_t ch) {
    if (ch >= 0x80) {
        return cp437_upper[ch - 0x80];
    }
    if (ch < 0x20) {
        return cp437_lower[ch];
    }
    return ascii[ch - 0x20];
}

// Takes 0-based screen positions and does not check them; the callers keep the cursor on the
// screen.
void Console::put(int x, int y, uint8_t ch, uint8_t attr) {
    cells_[index(x, y)] = Cell{ch, attr};
    ++version_;
}

// All four edges are 0-based and inclusive. Rows are copied from the top down, so each is read
// before it is overwritten. With top equal to bottom nothing is copied and the one row is just
// blanked.
void Console::scroll_up(int left, int top, int right, int bottom, uint8_t attr) {
    for (int y = top; y < bottom; ++y) {
        for (int x = left; x <= right; ++x) {
            cells_[index(x, y)] = cells_[index(x, y + 1)];
        }
    }
    for (int x = left; x <= right; ++x) {
        cells_[index(x, bottom)] = Cell{' ', attr};
    }
    ++version_;
}

// The limits are checked before anything is stored, so a refused window leaves the old one and the
// cursor as they were. The cells are not cleared.
bool Console::window(int left, int top, int right, int bottom) {
    if (left < 1 || top < 1 || right > width || bottom > height || left > right || top > bottom) {
        return false;
    }
    left_ = left - 1;
    top_ = top - 1;
    right_ = right - 1;
    bottom_ = bottom - 1;
    cursor_x_ = left_;
    cursor_y_ = top_;
    ++version_;
    return true;
}

// In a window whose left edge is screen column 11, left_ is 10, and x = 5 gives sx = 14, which is
// screen column 15.
void Console::go_to(int x, int y) {
    const int sx = left_ + x - 1;
    const int sy = top_ + y - 1;
    if (x < 1 || y < 1 || sx > right_ || sy > bottom_) {
        return;
    }
    cursor_x_ = sx;
    cursor_y_ = sy;
    ++version_;
}

void Console::write(std::string_view text) {
    for (const char c : text) {
        const auto ch = static_cast<uint8_t>(c);
        switch (ch) {
            case '\r':
                cursor_x_ = left_;
                break;
            case '\n':
                // The column stays: text needs "\r\n" to start at the left edge of the next line.
                ++cursor_y_;
                break;
            case '\a':
                ++bells_;
                break;
            case '\b':
                // Backspace only moves the cursor; the cell keeps its character.
                if (cursor_x_ > left_) {
                    --cursor_x_;
                }
                break;
            default:
                put(cursor_x_, cursor_y_, ch, attribute_);
                if (++cursor_x_ > right_) {
                    cursor_x_ = left_;
                    ++cursor_y_;
                }
                break;
        }
        // Checked after every character, so the cursor is at most one row below a window it
        // started in, and one scroll brings it back.
        if (cursor_y_ > bottom_) {
            scroll_up(left_, top_, right_, bottom_, attribute_);
            cursor_y_ = bottom_;
        }
    }
    // Carriage returns, line feeds and bells do not go through put(), so they are counted here.
    ++version_;
}

// Ignores the window, both for wrapping and for scrolling, so the cursor can come to rest outside
// it. Only the row blanked by a scroll gets teletype_attribute.
void Console::teletype(std::string_view text) {
    for (const char c : text) {
        const auto ch = static_cast<uint8_t>(c);
        switch (ch) {
            case '\r':
                cursor_x_ = 0;
                break;
            case '\n':
                // The C runtime writes CR LF for a newline on DOS.
                cursor_x_ = 0;
                ++cursor_y_;
                break;
            case '\a':
                ++bells_;
                break;
            case '\b':
                if (cursor_x_ > 0) {
                    --cursor_x_;
                }
                break;
            default:
                // The teletype keeps the attribute already in the cell.
                put(cursor_x_, cursor_y_, ch, cells_[index(cursor_x_, cursor_y_)].attr);
                if (++cursor_x_ >= width) {
                    cursor_x_ = 0;
                    ++cursor_y_;
                }
                break;
        }
        if (cursor_y_ >= height) {
            scroll_up(0, 0, width - 1, height - 1, teletype_attribute);
            cursor_y_ = height - 1;
        }
    }
    ++version_;
}

void Console::clear_window() {
    for (int y = top_; y <= bottom_; ++y) {
        for (int x = left_; x <= right_; ++x) {
            cells_[index(x, y)] = Cell{' ', attribute_};
        }
    }
    cursor_x_ = left_;
    cursor_y_ = top_;
    ++version_;
}

// Keeps the background and blink bits: 17h with colour 0Eh becomes 1Eh.
void Console::set_foreground(uint8_t colour) {
    attribute_ = static_cast<uint8_t>((attribute_ & 0xF0) | (colour & 0x0F));
}

void Console::set_background(uint8_t colour) {
    // Background is bits 4-6; bit 7 (blink) is left clear.
    attribute_ = static_cast<uint8_t>((attribute_ & 0x0F) | ((colour & 0x07) << 4));
}

// Character 0 is trimmed like a space because it shows as a blank too. Attributes are not looked
// at, so coloured blanks at the end go as well; a blank row gives an empty string.
std::string Console::row_text(int y) const {
    std::string text;
    for (int x = 0; x < width; ++x) {
        text.push_back(static_cast<char>(cells_[index(x, y - 1)].ch));
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\0')) {
        text.pop_back();
    }
    return text;
}

// A character may take up to three bytes, so the length is not the number of columns.
std::string Console::row_utf8(int y) const {
    std::string text;
    for (const char c : row_text(y)) {
        text += cp437_to_utf8(static_cast<uint8_t>(c));
    }
    return text;
}

}  // namespace vpc
