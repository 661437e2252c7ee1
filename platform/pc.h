// The one door from the program to the machine.
//
// Everything the front end, the serial driver and the protocol need of a PC
// under MS-DOS is declared here: port I/O, the processor's interrupt flag, the
// interrupt vector table (DOS 25h/35h), the BIOS data area, millisecond busy
// waits, the text console with its BIOS and direct-video paths, standard
// output, the keyboard, the speaker, files, the calendar clock and process
// exit. platform/dos implements it on a real-mode PC; platform/host implements
// it on the virtual PC that the Linux program runs on.
//
// This header must stay usable from freestanding 16-bit code: only
// <stdint.h>, <stddef.h> and <stdarg.h>.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define PC_PRINTF_LIKE(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define PC_PRINTF_LIKE(fmt, args)
#endif

// ---- I/O ports and registers -------------------------------------------------

uint8_t pc_inb(uint16_t port);
void pc_outb(uint16_t port, uint8_t value);

// 8250/16450/16550 UART registers, as offsets from the port's base address.
enum UartRegister : uint16_t {
    uart_data = 0,  // RBR on read, THR on write (DLL while LCR.DLAB is set)
    uart_ier = 1,   // interrupt enable (DLM while LCR.DLAB is set)
    uart_iir = 2,   // interrupt identification, on read
    uart_fcr = 2,   // FIFO control, on write
    uart_lcr = 3,   // line control
    uart_mcr = 4,   // modem control
    uart_lsr = 5,   // line status
    uart_msr = 6,   // modem status
    uart_scratch = 7,
    uart_register_count = 8,
};

enum UartIerBits : uint8_t {
    ier_received_data = 0x01,
    ier_thr_empty = 0x02,
    ier_line_status = 0x04,
    ier_modem_status = 0x08,
};

enum UartIirBits : uint8_t {
    iir_no_interrupt = 0x01,
    iir_id_mask = 0x0E,
    iir_modem_status = 0x00,
    iir_thr_empty = 0x02,
    iir_received_data = 0x04,
    iir_line_status = 0x06,
    iir_char_timeout = 0x0C,
    iir_fifos_enabled = 0xC0,
};

enum UartFcrBits : uint8_t {
    fcr_enable = 0x01,
    fcr_clear_receive = 0x02,
    fcr_clear_transmit = 0x04,
    fcr_dma_mode = 0x08,
    fcr_trigger_mask = 0xC0,
    fcr_trigger_1 = 0x00,
    fcr_trigger_4 = 0x40,
    fcr_trigger_8 = 0x80,
    fcr_trigger_14 = 0xC0,
};

enum UartLcrBits : uint8_t {
    lcr_word_length_mask = 0x03,
    lcr_two_stop_bits = 0x04,
    lcr_parity_enable = 0x08,
    lcr_even_parity = 0x10,
    lcr_stick_parity = 0x20,
    lcr_break = 0x40,
    lcr_dlab = 0x80,
};

enum UartMcrBits : uint8_t {
    mcr_dtr = 0x01,
    mcr_rts = 0x02,
    mcr_out1 = 0x04,
    mcr_out2 = 0x08,  // gates the UART's interrupt output onto the bus
    mcr_loopback = 0x10,
};

enum UartLsrBits : uint8_t {
    lsr_data_ready = 0x01,
    lsr_overrun = 0x02,
    lsr_parity_error = 0x04,
    lsr_framing_error = 0x08,
    lsr_break = 0x10,
    lsr_thre = 0x20,  // transmit holding register empty
    lsr_temt = 0x40,  // transmitter (holding and shift register) empty
    lsr_fifo_error = 0x80,
};

enum UartMsrBits : uint8_t {
    msr_delta_cts = 0x01,
    msr_delta_dsr = 0x02,
    msr_trailing_ri = 0x04,
    msr_delta_dcd = 0x08,
    msr_cts = 0x10,
    msr_dsr = 0x20,
    msr_ri = 0x40,
    msr_dcd = 0x80,
};

// Master 8259 interrupt controller.
enum PicPort : uint16_t {
    pic_command = 0x20,
    pic_mask_register = 0x21,
};

enum PicCommand : uint8_t {
    pic_non_specific_eoi = 0x20,
};

enum : uint8_t { pic_vector_base = 0x08 };  // IRQ n arrives at vector 08h + n

// ---- Processor interrupts and vectors -------------------------------------------

void pc_disable_interrupts();
void pc_enable_interrupts();

// A far code address, segment in the high word, offset in the low word.
typedef uint32_t FarAddr;

FarAddr pc_get_vector(uint8_t number);                // DOS 35h
void pc_set_vector(uint8_t number, FarAddr handler);  // DOS 25h

// The far address of an interrupt entry that saves every register, makes the
// program's data reachable, calls `body`, restores every register and returns
// from the interrupt. There is one such entry; the last body given wins.
FarAddr pc_interrupt_entry(void (*body)());

// ---- Memory (the BIOS data area) ------------------------------------------------

enum : uint16_t {
    bios_data_segment = 0x0040,
    bios_com_base_words = 0x0000,  // four words: COM1..COM4 base addresses
    bios_com3_base = 0x0004,
    bios_com4_base = 0x0006,
    bios_video_mode = 0x0049,     // byte: 7 is the monochrome text mode
    bios_tick_count = 0x006C,     // dword: timer ticks since midnight
    bios_midnight_flag = 0x0070,  // byte
};

enum : uint8_t { video_mode_monochrome = 7 };

uint8_t pc_peek_byte(uint16_t segment, uint16_t offset);
uint16_t pc_peek_word(uint16_t segment, uint16_t offset);
void pc_poke_byte(uint16_t segment, uint16_t offset, uint8_t value);
void pc_poke_word(uint16_t segment, uint16_t offset, uint16_t value);
// The BIOS tick count (the dword at bios_tick_count), read whole: the two
// words with interrupts off, so the timer's handler cannot move the count
// between them, and interrupts on again after.
uint32_t pc_read_tick_count();

// ---- Time ------------------------------------------------------------------------

// A busy wait of `ms` milliseconds.
void pc_wait_ms(uint16_t ms);

struct PcDateTime {
    uint16_t year;    // e.g. 1992
    uint8_t month;    // 1..12
    uint8_t day;      // 1..31
    uint8_t weekday;  // 0 Sunday .. 6 Saturday
    uint8_t hour;     // 0..23
    uint8_t minute;
    uint8_t second;
};

// The current calendar time, local.
void pc_local_time(PcDateTime* now);

// ---- Text console ----------------------------------------------------------------
// Coordinates are 1-based. con_window takes screen coordinates; con_goto and
// con_where_* are relative to the current window.

void con_window(uint8_t left, uint8_t top, uint8_t right, uint8_t bottom);
void con_goto(uint8_t x, uint8_t y);
uint8_t con_where_x();
uint8_t con_where_y();
// Writes at the cursor in the current attribute, wrapping at the window's
// right edge and scrolling the window at its bottom.
void con_printf(const char* format, ...) PC_PRINTF_LIKE(1, 2);
uint8_t con_get_attribute();
void con_set_attribute(uint8_t attribute);
void con_set_foreground(uint8_t colour);
void con_set_background(uint8_t colour);
void con_clear_window();
// On: console output goes straight into video memory; off: through the BIOS.
void con_set_direct_video(bool on);

// Keyboard: is a key waiting (DOS 0Bh)? Read one without echo. An extended
// key (arrows, function keys, Alt combinations) reads as one 0, its scan
// code consumed with it.
bool con_key_waiting();
uint8_t con_read_key();

// ---- Standard output -------------------------------------------------------------

void pc_printf(const char* format, ...) PC_PRINTF_LIKE(1, 2);

// ---- Speaker ---------------------------------------------------------------------

void pc_sound(uint16_t hertz);
void pc_nosound();

// ---- Files -----------------------------------------------------------------------

typedef int16_t PcFile;
enum : int16_t { pc_no_file = -1 };

// Opens an existing file for reading raw bytes. It never waits: a named
// pipe with no writer opens at once (and is no regular file).
PcFile pc_file_open_read(const char* name);
// Creates a new file for writing raw bytes, fully buffered in `buffer`. Fails
// when the name already exists (it never truncates or follows a link).
PcFile pc_file_create_new(const char* name, uint8_t* buffer, uint16_t buffer_size);
// Opens a text file for appending, creating it when absent; "\n" becomes CR LF.
PcFile pc_file_open_append(const char* name);
// Each returns the number of bytes moved; fewer than asked means end of file
// (read) or a failed write (write).
uint16_t pc_file_read(PcFile file, void* buffer, uint16_t count);
uint16_t pc_file_write(PcFile file, const void* buffer, uint16_t count);
void pc_file_printf(PcFile file, const char* format, ...) PC_PRINTF_LIKE(2, 3);
// Writes what is buffered out to the file; false when it could not be.
bool pc_file_flush(PcFile file);
// False when buffered data could not be written out.
bool pc_file_close(PcFile file);
// The file's length; -1 when it cannot be had or does not fit 31 bits.
int32_t pc_file_length(PcFile file);
// True for a plain file on a disk; false for a device or anything else
// that has no fixed length (a directory, a pipe).
bool pc_file_is_regular(PcFile file);
bool pc_file_delete(const char* name);

// ---- Process ---------------------------------------------------------------------

// Ends the process with `status`. Restores what the platform borrowed (the
// terminal on the host); the program restores its own borrowings first.
[[noreturn]] void pc_exit(uint8_t status);

// `handler` runs when the user breaks the program (Ctrl-C, Ctrl-Break, or a
// termination signal on the host); the process then ends with status 1.
void pc_on_break(void (*handler)());
