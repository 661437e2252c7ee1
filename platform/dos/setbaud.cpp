// SETBAUD.COM: sets a serial port's speed, 8 data bits, no parity, 1 stop bit.
//
//   SETBAUD <port 1-4> <baud>
//
// For a DOS whose MODE command cannot set the higher speeds (or has no MODE
// at all). The divisor is 115200 / baud, written while the divisor latch is
// open; the port's base address comes from the BIOS data area.

#include "platform/dos/dos.h"
#include "platform/pc.h"

namespace {

enum : uint32_t { uart_clock_baud = 115200 };
constexpr uint8_t line_8n1 = 0x03;

bool parse_number(const char* text, uint32_t* value) {
    if (*text == '\0')
        return false;
    uint32_t n = 0;
    for (; *text != '\0'; ++text) {
        if (*text < '0' || *text > '9' || n > 1000000)
            return false;
        n = n * 10 + static_cast<uint32_t>(*text - '0');
    }
    *value = n;
    return true;
}

int usage() {
    pc_printf("Usage: SETBAUD <port 1-4> <baud>\n");
    pc_printf("  Sets COM1-COM4 to <baud> (50 to 115200), 8 data bits, no parity, 1 stop bit.\n");
    return 1;
}

}  // namespace

int program_main(int argc, char** argv) {
    uint32_t port = 0;
    uint32_t baud = 0;
    if (argc != 3 || !parse_number(argv[1], &port) || !parse_number(argv[2], &baud))
        return usage();
    if (port < 1 || port > 4 || baud < 50 || baud > uart_clock_baud)
        return usage();

    uint16_t base = pc_peek_word(bios_data_segment,
                                 static_cast<uint16_t>(bios_com_base_words + 2 * (port - 1)));
    if (base == 0) {
        pc_printf("SETBAUD: COM%lu is not installed.\n", static_cast<unsigned long>(port));
        return 1;
    }
    uint16_t divisor = static_cast<uint16_t>(uart_clock_baud / baud);
    pc_disable_interrupts();
    pc_outb(static_cast<uint16_t>(base + uart_lcr), static_cast<uint8_t>(lcr_dlab | line_8n1));
    pc_outb(static_cast<uint16_t>(base + uart_data), static_cast<uint8_t>(divisor));
    pc_outb(static_cast<uint16_t>(base + uart_ier), static_cast<uint8_t>(divisor >> 8));
    pc_outb(static_cast<uint16_t>(base + uart_lcr), line_8n1);
    pc_enable_interrupts();
    pc_printf("COM%lu at %04Xh: %lu baud (divisor %u), 8N1.\n", static_cast<unsigned long>(port),
              base, static_cast<unsigned long>(uart_clock_baud / divisor), divisor);
    return 0;
}
