// The formatted output engine behind con_printf, pc_printf and pc_file_printf.
// It renders into a small staging buffer and hands the text on in pieces, so
// a DOS write or a console update happens per piece, not per character.

#include "platform/dos/dos.h"

namespace {

// Gathers text in a 64-byte buffer and hands it to `out` when the buffer is full and again when
// the Stage is destroyed. The last piece therefore leaves as format_v returns, which con_printf
// counts on: it shows the cursor after that. `out` is borrowed and must outlive the Stage.
class Stage {
public:
    explicit Stage(FormatOut* out) : out_(out) {}
    ~Stage() { flush(); }

    void put(char c) {
        // Flushing before the store keeps the index inside the buffer; a text of exactly 64
        // characters leaves in one piece, from the destructor.
        if (used_ == sizeof text_)
            flush();
        text_[used_++] = c;
    }
    void put(const char* text, uint16_t length) {
        for (uint16_t i = 0; i < length; ++i)
            put(text[i]);
    }
    // A zero or negative count writes nothing, so callers pass computed padding unchecked.
    void repeat(char c, int32_t count) {
        for (; count > 0; --count)
            put(c);
    }

private:
    void flush() {
        if (used_ > 0)
            out_->write(out_, text_, used_);
        used_ = 0;
    }

    FormatOut* out_;
    char text_[64];
    uint16_t used_ = 0;
};

// Writes the digits of `value` backwards from `end`; returns how many.
uint16_t render_digits(char* end, uint32_t value, uint32_t base, bool upper) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    uint16_t count = 0;
    // Testing at the end gives zero its one digit. For 42 in base 10 this stores '2', then '4' in
    // front of it, and returns 2.
    do {
        *--end = digits[value % base];
        value /= base;
        ++count;
    } while (value != 0);
    return count;
}

// Leaves `p` on the first non-digit. No digits give 0, so "%d" has width 0 and "%.d" precision 0.
int32_t read_number(const char*& p) {
    int32_t n = 0;
    while (*p >= '0' && *p <= '9')
        n = n * 10 + (*p++ - '0');
    return n;
}

}  // namespace

void format_v(FormatOut* out, const char* format, va_list args) {
    Stage stage(out);
    const char* p = format;
    while (*p != '\0') {
        if (*p != '%') {
            stage.put(*p++);
            continue;
        }
        const char* start = p++;
        bool left = false;
        bool zero = false;
        for (;; ++p) {
            if (*p == '-') {
                left = true;
            } else if (*p == '0') {
                // Leading zeros are taken here as flags, so in "%05d" the width read later is 5.
                zero = true;
            } else {
                break;
            }
        }
        int32_t width = 0;
        if (*p == '*') {
            width = va_arg(args, int);
            ++p;
            if (width < 0) {
                left = true;
                width = -width;
            }
        } else {
            width = read_number(p);
        }
        // -1 stands for "not given"; a negative argument for '*' has the same effect.
        int32_t precision = -1;
        if (*p == '.') {
            ++p;
            if (*p == '*') {
                precision = va_arg(args, int);
                ++p;
            } else {
                precision = read_number(p);
            }
        }
        bool is_long = false;
        bool is_short = false;
        for (; *p == 'l' || *p == 'h'; ++p)
            (*p == 'l' ? is_long : is_short) = true;

        // A 32-bit value has at most 10 decimal digits, so 12 bytes hold any number rendered here.
        char digits[12];
        char* end = digits + sizeof digits;
        const char* text = end;
        int32_t length = 0;
        char sign = '\0';
        bool numeric = true;
        char conversion = *p;
        // At the end of the format `p` stays on the terminator, so the outer loop stops there.
        if (conversion != '\0')
            ++p;
        switch (conversion) {
            case 'd':
            case 'i': {
                int32_t value =
                    is_long ? static_cast<int32_t>(va_arg(args, long)) : va_arg(args, int);
                if (is_short)
                    value = static_cast<int16_t>(value);
                uint32_t magnitude = static_cast<uint32_t>(value);
                if (value < 0) {
                    sign = '-';
                    // Unsigned negation also handles the lowest value: -2147483648 becomes
                    // 2147483648, which int32_t cannot hold.
                    magnitude = 0u - magnitude;
                }
                length = render_digits(end, magnitude, 10, false);
                break;
            }
            case 'u':
            case 'x':
            case 'X': {
                uint32_t value = is_long ? static_cast<uint32_t>(va_arg(args, unsigned long))
                                         : va_arg(args, unsigned);
                if (is_short)
                    value = static_cast<uint16_t>(value);
                length = render_digits(end, value, conversion == 'u' ? 10 : 16, conversion == 'X');
                break;
            }
            case 'c':
                digits[0] = static_cast<char>(va_arg(args, int));
                text = digits;
                length = 1;
                numeric = false;
                break;
            case 's': {
                text = va_arg(args, const char*);
                if (text == nullptr)
                    text = "(null)";
                while (text[length] != '\0' && (precision < 0 || length < precision))
                    ++length;
                numeric = false;
                break;
            }
            case '%':
                stage.put('%');
                continue;
            default:
                // Not a conversion this engine knows: show it as written.
                stage.put(start, static_cast<uint16_t>(p - start));
                continue;
        }
        if (numeric)
            text = end - length;

        int32_t zeros = 0;
        // For 9 with "%6.3u", length is 1, zeros 2, total 3 and padding 3, giving three blanks and
        // "009".
        if (numeric && precision > length)
            zeros = precision - length;
        int32_t total = length + zeros + (sign != '\0' ? 1 : 0);
        int32_t padding = width > total ? width - total : 0;
        // The extra zeros go between sign and digits: -42 with "%05d" has total 3 and padding 2,
        // so it prints "-0042". A '-' flag or a precision switches this off and the padding stays
        // blank.
        if (numeric && zero && !left && precision < 0) {
            zeros += padding;
            padding = 0;
        }
        if (!left)
            stage.repeat(' ', padding);
        if (sign != '\0')
            stage.put(sign);
        stage.repeat('0', zeros);
        stage.put(text, static_cast<uint16_t>(length));
        if (left)
            stage.repeat(' ', padding);
    }
}
