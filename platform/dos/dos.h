// What the DOS platform's files share among themselves: the DOS call, the
// formatted output engine, and the hooks between the start-up, the break
// entries and the C++ side. Nothing outside platform/dos includes this.
#pragma once

#include <stdarg.h>
#include <stdint.h>

#include "platform/pc.h"

// Registers in and out of an int 21h call; carry set means DOS refused.
struct DosRegs {
    uint16_t ax;
    uint16_t bx;
    uint16_t cx;
    uint16_t dx;
    uint16_t si;
    uint16_t di;
    bool carry;
};

// Issues int 21h with DS = ES = the program's segment. A Ctrl-Break noted by
// the int 1Bh entry since the last call ends the program here, as DOS itself
// would at its next call.
void dos_call(DosRegs& regs);

// The near address of program data, as DOS wants it in DX/SI/DI.
inline uint16_t dos_offset(const void* p) {
    return static_cast<uint16_t>(reinterpret_cast<uintptr_t>(p));
}

enum DosFunction : uint8_t {
    dos_display_string = 0x09,
    dos_read_key_no_echo = 0x07,
    dos_key_status = 0x0B,
    dos_set_vector = 0x25,
    dos_get_date = 0x2A,
    dos_get_time = 0x2C,
    dos_get_vector = 0x35,
    dos_create = 0x3C,
    dos_open = 0x3D,
    dos_close = 0x3E,
    dos_read = 0x3F,
    dos_write = 0x40,
    dos_delete = 0x41,
    dos_ioctl = 0x44,
    dos_seek = 0x42,
    dos_resize_block = 0x4A,
    dos_terminate = 0x4C,
    dos_create_new = 0x5B,
};

inline uint16_t dos_ax(DosFunction function, uint8_t al = 0) {
    return static_cast<uint16_t>(function << 8 | al);
}

enum : uint16_t {
    dos_stdin = 0,
    dos_stdout = 1,
};

// Formatted output: format_v renders `format` and hands the text to `out` in
// pieces. %s %c %d %i %u %x %X %% with '-' and '0' flags, a width (or *), a
// precision (or *) and the l/h length letters.
struct FormatOut {
    void (*write)(FormatOut* self, const char* text, uint16_t length);
};
void format_v(FormatOut* out, const char* format, va_list args);

// Writes `length` bytes to a DOS handle, "\n" going out as CR LF.
void dos_write_text(uint16_t handle, const char* text, uint16_t length);

// Ctrl-C / Ctrl-Break plumbing between entry.S and the C++ side.
extern "C" {
extern volatile uint8_t dos_break_pending;
// Set once the break handler or the exit is under way: later breaks are ignored.
extern volatile uint8_t dos_break_ignored;
extern void (*dos_isr_body)();
void dos_isr_entry();
void dos_ctrl_c_entry();
void dos_ctrl_break_entry();
void dos_critical_error_entry();
void dos_divide_error_entry();
[[noreturn]] void dos_break();
[[noreturn]] void dos_divide_error();
[[noreturn]] void dos_start();
}

// What the start-up runs once DOS and the runtime are ready: the program's
// own entry (ZEMLAN.COM: zemlan_main; the tools and the self-test: their own).
int program_main(int argc, char** argv);

// Hooks int 23h and int 1Bh (breaks), int 24h (critical errors) and int 0
// (divide error) for the run; pc_exit puts the originals back.
void dos_hook_break();
extern FarAddr dos_original_ctrl_c;
extern FarAddr dos_original_ctrl_break;
extern FarAddr dos_original_critical_error;
extern FarAddr dos_original_divide_error;
