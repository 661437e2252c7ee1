// The C++ half of the start-up, the way out of the process, the break
// handling and the bits of C++ runtime that freestanding code still needs.

#include "platform/dos/dos.h"
#include "platform/pc.h"

volatile uint8_t dos_break_pending = 0;
volatile uint8_t dos_break_ignored = 0;
FarAddr dos_original_ctrl_c = 0;
FarAddr dos_original_ctrl_break = 0;
FarAddr dos_original_critical_error = 0;
FarAddr dos_original_divide_error = 0;

namespace {

enum : uint8_t {
    vector_divide_error = 0x00,
    vector_ctrl_break = 0x1B,
    vector_ctrl_c = 0x23,
    vector_critical_error = 0x24,
};

// The program segment prefix's command tail: a length byte, the text, CR.
enum : uint16_t {
    psp_tail_length = 0x80,
    psp_tail_text = 0x81,
};

enum { max_arguments = 40 };

char command_tail[128];
char* arguments[max_arguments + 1];
char program_name[] = "ZEMLAN";

void (*break_handler)() = nullptr;
bool break_hooked = false;

uint16_t code_segment() {
    uint16_t segment;
    asm volatile("movw %%cs, %0" : "=r"(segment));
    return segment;
}

FarAddr here(void (*entry)()) {
    return static_cast<FarAddr>(code_segment()) << 16 |
           dos_offset(reinterpret_cast<const void*>(entry));
}

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

// Splits the command tail at blanks and tabs; argv[0] is the program's name.
int split_command_tail(char** argv) {
    uint8_t length = pc_peek_byte(code_segment(), psp_tail_length);
    if (length > sizeof command_tail - 1)
        length = sizeof command_tail - 1;
    for (uint8_t i = 0; i < length; ++i) {
        char c = static_cast<char>(
            pc_peek_byte(code_segment(), static_cast<uint16_t>(psp_tail_text + i)));
        if (c == '\r') {
            length = i;
            break;
        }
        command_tail[i] = c;
    }
    command_tail[length] = '\0';

    int argc = 0;
    argv[argc++] = program_name;
    char* p = command_tail;
    while (argc < max_arguments) {
        while (is_blank(*p))
            *p++ = '\0';
        if (*p == '\0')
            break;
        argv[argc++] = p;
        while (*p != '\0' && !is_blank(*p))
            ++p;
    }
    while (is_blank(*p))
        *p++ = '\0';
    argv[argc] = nullptr;
    return argc;
}

}  // namespace

void dos_hook_break() {
    dos_original_ctrl_c = pc_get_vector(vector_ctrl_c);
    dos_original_ctrl_break = pc_get_vector(vector_ctrl_break);
    dos_original_critical_error = pc_get_vector(vector_critical_error);
    dos_original_divide_error = pc_get_vector(vector_divide_error);
    pc_set_vector(vector_ctrl_c, here(dos_ctrl_c_entry));
    pc_set_vector(vector_ctrl_break, here(dos_ctrl_break_entry));
    pc_set_vector(vector_critical_error, here(dos_critical_error_entry));
    pc_set_vector(vector_divide_error, here(dos_divide_error_entry));
    break_hooked = true;
}

extern "C" [[noreturn]] void dos_start() {
    dos_hook_break();
    int argc = split_command_tail(arguments);
    int status = program_main(argc, arguments);
    pc_exit(static_cast<uint8_t>(status));
}

// Runs the program's handler once, then ends with status 1. From the first
// break on, every further one is ignored (see dos_ctrl_c_entry), so the
// handler's restore runs once and to its end.
extern "C" [[noreturn]] void dos_break() {
    dos_break_pending = 0;
    if (!dos_break_ignored) {
        dos_break_ignored = 1;
        if (break_handler != nullptr)
            break_handler();
    }
    pc_exit(1);
}

// A divide error ends the run as a break does: what the program borrowed is
// put back, and the exit status is 1. One inside the handler itself ends
// the process at once rather than divide again.
extern "C" [[noreturn]] void dos_divide_error() {
    static const char text[] = "Divide error!\n";
    dos_write_text(dos_stdout, text, sizeof text - 1);
    dos_break();
}

void pc_on_break(void (*handler)()) {
    break_handler = handler;
}

void pc_exit(uint8_t status) {
    dos_break_ignored = 1;
    dos_break_pending = 0;
    pc_nosound();
    if (break_hooked) {
        break_hooked = false;
        pc_set_vector(vector_ctrl_c, dos_original_ctrl_c);
        pc_set_vector(vector_ctrl_break, dos_original_ctrl_break);
        pc_set_vector(vector_critical_error, dos_original_critical_error);
        pc_set_vector(vector_divide_error, dos_original_divide_error);
    }
    for (;;) {
        DosRegs regs{};
        regs.ax = dos_ax(dos_terminate, status);
        dos_call(regs);
    }
}

void dos_call(DosRegs& regs) {
    if (dos_break_pending) {
        if (!dos_break_ignored)
            dos_break();
        dos_break_pending = 0;
    }
    bool carry;
    asm volatile("int $0x21"
                 : "+a"(regs.ax), "+b"(regs.bx), "+c"(regs.cx), "+d"(regs.dx), "+S"(regs.si),
                   "+D"(regs.di), "=@ccc"(carry)
                 :
                 : "memory");
    regs.carry = carry;
}

FarAddr pc_get_vector(uint8_t number) {
    // DOS answers in ES:BX; ES must be back to the program's segment before
    // compiled code runs again.
    uint16_t segment;
    uint16_t offset;
    asm volatile(
        "pushw %%es\n\t"
        "int $0x21\n\t"
        "movw %%es, %0\n\t"
        "popw %%es"
        : "=a"(segment), "=b"(offset)
        : "a"(dos_ax(dos_get_vector, number))
        : "memory");
    return static_cast<FarAddr>(segment) << 16 | offset;
}

void pc_set_vector(uint8_t number, FarAddr handler) {
    // DOS takes the new vector in DS:DX; DS comes back before anything else
    // can touch program data.
    uint16_t segment = static_cast<uint16_t>(handler >> 16);
    uint16_t offset = static_cast<uint16_t>(handler);
    asm volatile(
        "pushw %%ds\n\t"
        "movw %w2, %%ds\n\t"
        "int $0x21\n\t"
        "popw %%ds"
        :
        : "a"(dos_ax(dos_set_vector, number)), "d"(offset), "r"(segment)
        : "memory");
}

// ---- C++ runtime ---------------------------------------------------------------
// The program never ends by returning, so static destructors never need to run.

extern "C" {
void* __dso_handle = nullptr;
int __cxa_atexit(void (*)(void*), void*, void*) {
    return 0;
}
int atexit(void (*)()) {
    return 0;
}
[[noreturn]] void __cxa_pure_virtual() {
    pc_exit(1);
}
}
