// PCTEST.COM: exercises the DOS platform on a real or emulated PC.
//
//   PCTEST            runs every check; one line per check, status = failures
//   PCTEST FORMATS    prints formatted output, for comparison with a golden file
//   PCTEST ARGS ...   prints the command line as the start-up split it
//   PCTEST EXIT n     ends through pc_exit(n)
//   PCTEST RETURN n   returns n from the program's entry
//   PCTEST KEYS       reads keys (fed on standard input) until none is waiting
//   PCTEST VECTORS    prints the int 1Bh and int 23h vectors found at start
//   PCTEST BREAK23    raises int 23h as DOS does on Ctrl-C
//   PCTEST BREAK1B    raises int 1Bh as the BIOS does on Ctrl-Break
//   PCTEST UART n     prints COMn's line control register and divisor
//   PCTEST STATE n    prints what a program on COMn must leave as it found
//                     it: vectors, the 8259's mask, COMn's IER, format and
//                     FIFO, the BIOS's COM words

#include "platform/dos/dos.h"
#include "platform/pc.h"

namespace {

// Counted by check() and, for the console checks, by hand; program_main turns it into the exit
// status.
int failures = 0;

// Prints the result line whether or not the check passed, and lets the run go on after a failure.
// Both words take four columns so that the descriptions line up.
void check(bool ok, const char* what) {
    pc_printf("%s %s\n", ok ? "ok  " : "FAIL", what);
    if (!ok)
        ++failures;
}

// The loop stops at the first difference or at the end of `a`. The characters there are equal only
// when both strings have ended, so "AB" does not match "ABC".
bool same_text(const char* a, const char* b) {
    while (*a != '\0' && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}

// Stops at the first character that is not a digit. A missing number arrives as an empty string
// and gives 0; values past 32 bits wrap.
uint32_t parse(const char* text) {
    uint32_t n = 0;
    while (*text >= '0' && *text <= '9')
        n = n * 10 + static_cast<uint32_t>(*text++ - '0');
    return n;
}

// ---- Formats ----------------------------------------------------------------------

void print_formats() {
    pc_printf("plain text\n");
    pc_printf("[%d] [%d] [%d] [%i]\n", 0, 42, -42, 2147483647);
    // The lowest int is built by subtraction because 2147483648 is itself too large for an int
    // literal.
    pc_printf("[%d] [%u] [%u]\n", static_cast<int>(-2147483647 - 1), 4294967295u, 0u);
    pc_printf("[%ld] [%lu] [%ld]\n", 123456789L, 4000000000UL, -7L);
    pc_printf("[%x] [%X] [%x] [%lX]\n", 255u, 255u, 0u, 0xDEADBEEFUL);
    // Expected: "[   42] [42   ] [00042] [-0042]".
    pc_printf("[%5d] [%-5d] [%05d] [%05d]\n", 42, 42, 42, -42);
    // A width smaller than the number does not cut it: 12345 in "%3d" comes out whole.
    pc_printf("[%3d] [%1u] [%04X] [%08lx]\n", 12345, 678u, 0x3F8u, 0x1234UL);
    pc_printf("[%s] [%8s] [%-8s] [%.3s] [%s]\n", "abc", "abc", "abc", "abcdef", "");
    pc_printf("[%c%c%c] [%3c] [%-3c]\n", 'Z', 'E', 'M', 'x', 'y');
    // The widths come from the arguments: 7 is padded to six columns on the left, 8 to four on the
    // right.
    pc_printf("[%%] [100%%] [%*d] [%-*d]\n", 6, 7, 4, 8);
    pc_printf("[%.4d] [%6.3u]\n", 5, 9u);
    // The h letter keeps the low 16 bits: 70000 - 65536 = 4464, and 65535 read as signed is -1.
    pc_printf("[%hu] [%hd]\n", 70000u, 65535);
    pc_printf("two\nlines\n");
    pc_printf(
        "%s",
        "a long piece of text that is longer than the staging buffer of the engine, so it goes out "
        "in more than one piece\n");
    pc_printf("%d%s%c%u\n", 1, "-", '-', 2u);
}

// ---- Files ------------------------------------------------------------------------

uint8_t pattern_byte(uint16_t i) {
    // The product alone repeats after 256 bytes. Adding the high byte of the index makes the
    // blocks differ: offset 0 gives 0 and offset 256 gives 1, so data moved by a whole block is
    // noticed in the comparison.
    return static_cast<uint8_t>(i * 7 + (i >> 8));
}

// Writes a file, reads it back, then appends to a second one in two sessions. The order matters,
// since later steps use the files that earlier ones leave behind. Leftovers of an interrupted run
// are deleted first, because create_new has to meet a free name; those results are ignored, as the
// files are normally absent.
void check_files() {
    static const char data_name[] = "PCTEST.DAT";
    static const char log_name[] = "PCTEST.LOG";
    static uint8_t write_buffer[512];
    static uint8_t block[1600];
    pc_file_delete(data_name);
    pc_file_delete(log_name);

    // Pieces of 100 and one of 1300 bytes cross the 512-byte buffer both ways.
    for (uint16_t i = 0; i < sizeof block; ++i)
        block[i] = pattern_byte(i);
    PcFile file = pc_file_create_new(data_name, write_buffer, sizeof write_buffer);
    check(file != pc_no_file, "create a new file");
    bool wrote = true;
    for (uint16_t at = 0; at < 300; at = static_cast<uint16_t>(at + 100)) {
        // After one short write the && skips the remaining ones, so a failure is reported once and
        // not hidden by later successes.
        wrote = wrote && pc_file_write(file, block + at, 100) == 100;
    }
    wrote = wrote && pc_file_write(file, block + 300, 1300) == 1300;
    check(wrote, "buffered writes report every byte");
    // 300 + 1300 = 1600 bytes, asked for before the close.
    check(pc_file_length(file) == 1600, "length of a file being written counts buffered bytes");
    check(pc_file_close(file), "close flushes and succeeds");
    // The file closed just above still exists, so the same call that succeeded before must now be
    // refused.
    check(pc_file_create_new(data_name, write_buffer, sizeof write_buffer) == pc_no_file,
          "create refuses an existing name");

    file = pc_file_open_read(data_name);
    check(file != pc_no_file, "open for reading");
    check(pc_file_length(file) == 1600, "length of a closed file");
    static uint8_t readback[1600];
    // The 1600 bytes are asked for as 700 + 700 + 700, so the third read must return 200 and a
    // fourth one 0. The length asked for just before must not have moved the position, or these
    // counts would be wrong.
    uint16_t got = pc_file_read(file, readback, 700);
    bool lengths_ok = got == 700;
    got = pc_file_read(file, readback + 700, 700);
    lengths_ok = lengths_ok && got == 700;
    got = pc_file_read(file, readback + 1400, 700);
    lengths_ok = lengths_ok && got == 200;
    lengths_ok = lengths_ok && pc_file_read(file, readback, 10) == 0;
    check(lengths_ok, "reads come up short at the end of the file");
    bool same = true;
    for (uint16_t i = 0; i < sizeof block; ++i)
        same = same && readback[i] == block[i];
    check(same, "read back what was written");
    check(pc_file_length(file) == 1600, "length leaves the position alone");
    check(pc_file_write(file, block, 10) == 0, "writing to a read-only file fails");
    check(pc_file_close(file), "close a read file");

    file = pc_file_open_append(log_name);
    check(file != pc_no_file, "append creates an absent file");
    pc_file_printf(file, "one %d\n", 1);
    check(pc_file_close(file), "close the appended file");
    file = pc_file_open_append(log_name);
    // The first session wrote "one 1" and a line end; this text must follow it and not replace it.
    // The last line has no newline, so the end of the file shows that nothing is added.
    pc_file_printf(file, "two\n%s", "three");
    pc_file_close(file);
    file = pc_file_open_read(log_name);
    static char text[40];
    // One byte is held back for the terminator, which the read does not supply; `got` is at most
    // 39.
    got = pc_file_read(file, text, sizeof text - 1);
    text[got] = '\0';
    pc_file_close(file);
    check(same_text(text, "one 1\r\ntwo\r\nthree"), "append adds at the end with CR LF");

    check(pc_file_delete(data_name), "delete a file");
    check(!pc_file_delete(data_name), "delete fails for an absent file");
    check(pc_file_open_read(data_name) == pc_no_file, "open fails for an absent file");
    pc_file_delete(log_name);
}

// ---- Time -------------------------------------------------------------------------

// Starts right after a tick so a count of ticks measures to within one.
uint32_t next_tick() {
    // Waits for the count to change, so the interval starts at a tick edge and not somewhere
    // inside a tick. It needs interrupts on, since the timer interrupt is what advances the count.
    uint32_t start = pc_read_tick_count();
    uint32_t now;
    while ((now = pc_read_tick_count()) == start) {
    }
    return now;
}

void check_time() {
    // 18.2 ticks per second.
    uint32_t start = next_tick();
    pc_wait_ms(1000);
    // At 18.2 ticks per second a second started on an edge spans 18 ticks; the check allows one
    // either way.
    uint32_t ticks = pc_read_tick_count() - start;
    pc_printf("     one wait of 1000 ms took %lu ticks\n", static_cast<unsigned long>(ticks));
    check(ticks >= 17 && ticks <= 19, "pc_wait_ms(1000) lasts a second by the BIOS clock");

    start = next_tick();
    // The same second cut into 500 parts. The time spent between calls adds to the total, hence
    // the upper limit of 20 instead of 19.
    for (int i = 0; i < 500; ++i)
        pc_wait_ms(2);
    ticks = pc_read_tick_count() - start;
    pc_printf("     500 waits of 2 ms took %lu ticks\n", static_cast<unsigned long>(ticks));
    check(ticks >= 17 && ticks <= 20, "short waits add up");

    PcDateTime now;
    pc_local_time(&now);
    // Sakamoto's weekday rule.
    static const uint8_t month_offset[] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
    // January and February count with the year before, which puts the leap day at the end of the
    // counted year. For 1 March 2000: 2000 + 500 - 20 + 5 + 2 + 1 = 2488, and 2488 % 7 = 3, a
    // Wednesday with Sunday as 0.
    uint32_t y = now.year - (now.month < 3 ? 1 : 0);
    uint32_t weekday =
        (y + y / 4 - y / 100 + y / 400 + month_offset[(now.month - 1) % 12] + now.day) % 7;
    check(now.year >= 1980 && now.month >= 1 && now.month <= 12 && now.day >= 1 && now.day <= 31 &&
              now.hour < 24 && now.minute < 60 && now.second < 60,
          "calendar time in range");
    check(weekday == now.weekday, "weekday agrees with the date");
}

// ---- Machine ----------------------------------------------------------------------

volatile uint32_t body_calls = 0;
// Volatile, like the other values set by the interrupt bodies, because they change behind the
// compiler's back during an int instruction or a wait.
volatile uint16_t body_segment = 0;

// Runs inside the interrupt entry. It records DS so that the check can tell whether the entry
// loaded the program's own segment.
void count_body() {
    body_calls = body_calls + 1;
    uint16_t ds;
    asm volatile("movw %%ds, %0" : "=r"(ds));
    body_segment = ds;
}

// Enters the interrupt entry again from inside the body, as a second
// interrupt does once the body has turned interrupts on: the outer body's
// frame must survive the inner one.
volatile bool nested_frame_intact = false;

void nesting_body() {
    body_calls = body_calls + 1;
    // The inner call sees a count of 2 and returns here, which ends the nesting. The caller must
    // therefore set body_calls to 0 first.
    if (body_calls != 1)
        return;
    // Volatile keeps this value in the outer frame's memory, where an inner call on the same stack
    // would overwrite it.
    volatile uint32_t local = 0xCAFEF00D;
    pc_enable_interrupts();
    asm volatile("int $0x60" ::: "memory");
    // The count of 2 proves that the inner interrupt really ran; an intact local alone would not.
    nested_frame_intact = local == 0xCAFEF00D && body_calls == 2;
}

enum : uint8_t {
    // The asm statements below spell this number out as $0x60, so the two must change together.
    vector_user = 0x60,
    // The BIOS raises this vector from its own timer interrupt, about 18.2 times per second.
    vector_timer_tick = 0x1C,
};

enum : uint16_t {
    bios_intra_application_area = 0x00F0,
    bios_cursor_page0 = 0x0050,
    system_control_port = 0x61,
};

void check_machine() {
    pc_poke_word(bios_data_segment, bios_intra_application_area, 0xBEEF);
    // Words are stored low byte first, so 0xBEEF reads as 0xEF and then 0xBE. Replacing the second
    // byte with 0x12 must give the word 0x12EF.
    bool peeks = pc_peek_byte(bios_data_segment, bios_intra_application_area) == 0xEF &&
                 pc_peek_byte(bios_data_segment, bios_intra_application_area + 1) == 0xBE;
    pc_poke_byte(bios_data_segment, bios_intra_application_area + 1, 0x12);
    peeks = peeks && pc_peek_word(bios_data_segment, bios_intra_application_area) == 0x12EF;
    check(peeks, "BIOS data area poke and peek");

    uint16_t com1 = pc_peek_word(bios_data_segment, bios_com_base_words);
    pc_printf("     COM1 base %04Xh\n", com1);
    // The BIOS leaves 0 here when it found no port; the UART check is then skipped and not counted
    // as a failure.
    if (com1 != 0) {
        // 0x5A and 0xA5 are complements, so between them the two passes test both states of each
        // bit.
        pc_outb(static_cast<uint16_t>(com1 + uart_scratch), 0x5A);
        bool scratch = pc_inb(static_cast<uint16_t>(com1 + uart_scratch)) == 0x5A;
        pc_outb(static_cast<uint16_t>(com1 + uart_scratch), 0xA5);
        scratch = scratch && pc_inb(static_cast<uint16_t>(com1 + uart_scratch)) == 0xA5;
        check(scratch, "port I/O through the UART scratch register");
    }

    pc_sound(880);
    // Sampled while the tone is on; after pc_nosound the same two bits must read 0.
    bool on = (pc_inb(system_control_port) & 0x03) == 0x03;
    pc_nosound();
    check(on && (pc_inb(system_control_port) & 0x03) == 0, "speaker gate on and off");

    // A software interrupt through the entry: every register must survive,
    // and the body must run with the program's data segment.
    FarAddr original = pc_get_vector(vector_user);
    // pc_interrupt_entry keeps a single body and returns the address of the one shared entry, so a
    // later call changes what an already installed vector runs.
    FarAddr entry = pc_interrupt_entry(count_body);
    pc_set_vector(vector_user, entry);
    check(pc_get_vector(vector_user) == entry, "vector set and read back");
    // Full 32-bit values, so that a lost upper half shows up as well as a lost lower one.
    uint32_t b = 0x11223344, c = 0x55667788, d = 0x99AABBCC, si = 0xDDEE0011, di = 0x22330044;
    uint32_t b2 = b, c2 = c, d2 = d, si2 = si, di2 = di;
    uint16_t fs_before = 0x1234, fs_after = 0;
    // FS is loaded from AX with 0x1234, and after the interrupt it is read back into AX. The push
    // and pop around this give the program its own FS again.
    asm volatile(
        "pushw %%fs\n\t"
        "movw %w6, %%fs\n\t"
        "int $0x60\n\t"
        "movw %%fs, %w6\n\t"
        "popw %%fs"
        : "+b"(b2), "+c"(c2), "+d"(d2), "+S"(si2), "+D"(di2), "=m"(fs_after), "+a"(fs_before)
        :
        : "memory", "cc");
    // The asm returned the FS it found after the interrupt in the operand of fs_before, so the
    // value is moved to the variable that the check names.
    fs_after = fs_before;
    uint16_t ds;
    asm volatile("movw %%ds, %0" : "=r"(ds));
    check(body_calls == 1 && body_segment == ds,
          "interrupt entry runs the body with the program's segment");
    check(b2 == b && c2 == c && d2 == d && si2 == si && di2 == di && fs_after == 0x1234,
          "interrupt entry keeps every register");
    // nesting_body tells the outer call from the inner one by this count.
    body_calls = 0;
    // The vector already points at the shared entry, so replacing the body is enough.
    pc_interrupt_entry(nesting_body);
    b2 = b;
    si2 = si;
    // The registers that are not compared are listed as clobbered, so the compiler keeps nothing
    // in them across the interrupt.
    asm volatile("int $0x60" : "+b"(b2), "+S"(si2) : : "eax", "ecx", "edx", "edi", "memory", "cc");
    check(nested_frame_intact && b2 == b && si2 == si,
          "interrupt entry entered again from its body");
    pc_set_vector(vector_user, original);
    check(pc_get_vector(vector_user) == original, "vector restored");

    // The timer tick arrives asynchronously, in the middle of a busy wait.
    body_calls = 0;
    original = pc_get_vector(vector_timer_tick);
    // The body is stored before the vector is set, because the argument is evaluated first; a tick
    // arriving in between still goes to the old handler.
    pc_set_vector(vector_timer_tick, pc_interrupt_entry(count_body));
    // 0.55 s at 18.2 ticks per second is about 10 ticks, checked below to within one.
    pc_wait_ms(550);
    // Putting the vector back before printing stops the count, so the printed number is the one
    // that is checked.
    pc_set_vector(vector_timer_tick, original);
    pc_printf("     %lu timer ticks through the entry in 550 ms\n",
              static_cast<unsigned long>(body_calls));
    check(body_calls >= 9 && body_calls <= 11, "hardware interrupts reach the body during a wait");
}

// ---- Console ----------------------------------------------------------------------

uint16_t screen_cell(uint8_t column, uint8_t row) {
    // Reads video memory directly, so the BIOS path is judged by what reached the screen and not
    // by the console's own state.
    uint16_t segment =
        pc_peek_byte(bios_data_segment, bios_video_mode) == video_mode_monochrome ? 0xB000 : 0xB800;
    // Columns and rows count from 1, with two bytes per cell: column 11, row 6 is (5 * 80 + 10) *
    // 2 = 820. The high byte is the attribute and the low byte the character.
    return pc_peek_word(segment, static_cast<uint16_t>(((row - 1) * 80 + (column - 1)) * 2));
}

// Compares a screen row from `column` with `text`, all in `attribute`.
bool screen_row_is(uint8_t column, uint8_t row, const char* text, uint8_t attribute) {
    for (uint8_t i = 0; text[i] != '\0'; ++i) {
        // The cast to unsigned stops a character above 0x7F from spreading its sign over the
        // attribute.
        uint16_t want = static_cast<uint16_t>(attribute << 8 | static_cast<uint8_t>(text[i]));
        if (screen_cell(static_cast<uint8_t>(column + i), row) != want)
            return false;
    }
    return true;
}

bool bios_cursor_at(uint8_t column, uint8_t row) {
    uint16_t position = pc_peek_word(bios_data_segment, bios_cursor_page0);
    // The BIOS counts from 0 with the row in the high byte: column 14, row 7 is 0x060D.
    return position == static_cast<uint16_t>((row - 1) << 8 | (column - 1));
}

// Runs one script of console operations over the path chosen by `direct`. Each step starts from
// the screen and cursor that the previous one left, so a step cannot be moved or dropped without
// working out the later ones again. Results are printed here and not through check(), because the
// lines also name the path.
void check_console(bool direct) {
    const char* path = direct ? " (direct video)" : " (BIOS)";
    con_set_direct_video(direct);
    con_window(1, 1, 80, 25);
    con_set_attribute(0x07);
    con_clear_window();
    con_goto(1, 1);
    con_printf("PCTEST console%s", path);

    // A 10 x 4 window at columns 11-20, rows 6-9.
    con_window(11, 6, 20, 9);
    bool ok = con_where_x() == 1 && con_where_y() == 1 && bios_cursor_at(11, 6);
    con_set_attribute(0x1E);
    con_clear_window();
    // The cells just outside the window must keep the blank 0x0720 from the full-screen clear;
    // 0x1E there would mean that the clear went past an edge.
    ok = ok && screen_row_is(11, 6, "          ", 0x1E) &&
         screen_row_is(11, 9, "          ", 0x1E) && screen_cell(10, 6) == 0x0720 &&
         screen_cell(21, 9) == 0x0720 && screen_cell(11, 10) == 0x0720;
    pc_printf("%s clear a window%s\n", ok ? "ok  " : "FAIL", path);
    failures += ok ? 0 : 1;

    // Thirteen characters in a window ten wide: ten fill row 6, "ABC" wraps to row 7, and the
    // cursor ends at window position (4, 2), screen column 14. con_printf starts from the BIOS
    // cursor, so the result relies on nothing having moved that since the window was cleared.
    con_printf("0123456789ABC");
    ok = screen_row_is(11, 6, "0123456789", 0x1E) && screen_row_is(11, 7, "ABC       ", 0x1E) &&
         con_where_x() == 4 && con_where_y() == 2 && bios_cursor_at(14, 7);
    pc_printf("%s wrap at the right edge%s\n", ok ? "ok  " : "FAIL", path);
    failures += ok ? 0 : 1;

    // A line feed alone keeps the column: "line3" ends with the cursor in column 6, so X lands in
    // column 6 of the last row.
    con_printf("\r\nline3\nX");
    ok = screen_row_is(11, 8, "line3     ", 0x1E) && screen_row_is(11, 9, "     X    ", 0x1E) &&
         con_where_x() == 7 && con_where_y() == 4;
    // On the last row a line feed scrolls. The row of digits goes, the others move up one, and the
    // cursor stays at (7, 4).
    con_printf("\n");
    ok = ok && screen_row_is(11, 6, "ABC       ", 0x1E) &&
         screen_row_is(11, 7, "line3     ", 0x1E) && screen_row_is(11, 8, "     X    ", 0x1E) &&
         screen_row_is(11, 9, "          ", 0x1E) && con_where_x() == 7 && con_where_y() == 4 &&
         screen_cell(10, 9) == 0x0720 && screen_cell(11, 5) == 0x0720;
    pc_printf("%s line feed, carriage return and scrolling%s\n", ok ? "ok  " : "FAIL", path);
    failures += ok ? 0 : 1;

    // Writing in the last cell wraps and scrolls at once, so Z ends up one row higher, at column
    // 20, row 8. The new bottom row is blanked in the current attribute 0x14, while the older
    // blanks keep 0x1E.
    con_goto(10, 4);
    con_set_foreground(0x04);
    con_printf("Z");
    ok = con_get_attribute() == 0x14 && screen_row_is(11, 7, "     X    ", 0x1E) &&
         screen_row_is(11, 8, "         ", 0x1E) && screen_cell(20, 8) == 0x145A &&
         screen_row_is(11, 9, "          ", 0x14) && con_where_x() == 1 && con_where_y() == 4;
    con_set_background(0x02);
    ok = ok && con_get_attribute() == 0x24;
    pc_printf("%s last column wraps and scrolls; colours%s\n", ok ? "ok  " : "FAIL", path);
    failures += ok ? 0 : 1;

    // Three requests to be ignored: a column past the window's width of 10, a right edge past 80,
    // and a left edge beyond the right one. The cursor must stay at (1, 4).
    con_goto(11, 1);
    con_window(70, 1, 81, 2);
    con_window(5, 5, 4, 6);
    ok = con_where_x() == 1 && con_where_y() == 4;
    // Landing on screen column 13, row 7 shows that the old window is still in force.
    con_goto(3, 2);
    ok = ok && con_where_x() == 3 && con_where_y() == 2 && bios_cursor_at(13, 7);
    pc_printf("%s refuse a window or cursor off the screen%s\n", ok ? "ok  " : "FAIL", path);
    failures += ok ? 0 : 1;

    con_window(1, 1, 80, 25);
    con_set_attribute(0x07);
    con_goto(1, 25);
    // The newline on row 25 scrolls the whole screen, so the text is looked for on row 24.
    con_printf("bottom row\n");
    ok = screen_row_is(1, 24, "bottom row", 0x07) && screen_row_is(1, 25, "          ", 0x07) &&
         con_where_y() == 25;
    pc_printf("%s whole-screen scroll%s\n", ok ? "ok  " : "FAIL", path);
    failures += ok ? 0 : 1;
    con_clear_window();
}

// ---- Modes ------------------------------------------------------------------------

// The vectors as the program found them, before its own hooks.
void print_vectors() {
    pc_printf("00=%08lX 1B=%08lX 23=%08lX 24=%08lX\n",
              static_cast<unsigned long>(dos_original_divide_error),
              static_cast<unsigned long>(dos_original_ctrl_break),
              static_cast<unsigned long>(dos_original_ctrl_c),
              static_cast<unsigned long>(dos_original_critical_error));
}

void print_uart(uint32_t port) {
    // A missing number was parsed as 0 and prints nothing.
    if (port < 1 || port > 4)
        return;
    // The table holds one word per port, so COM2 is 2 bytes after COM1.
    uint16_t base = pc_peek_word(bios_data_segment,
                                 static_cast<uint16_t>(bios_com_base_words + 2 * (port - 1)));
    if (base == 0) {
        pc_printf("COM%lu absent\n", static_cast<unsigned long>(port));
        return;
    }
    // While the DLAB bit is set, the first two registers are the divisor and not data and
    // interrupt enable. Interrupts stay off until the old line control value is back, so no
    // handler meets the UART in that state.
    pc_disable_interrupts();
    uint8_t line = pc_inb(static_cast<uint16_t>(base + uart_lcr));
    pc_outb(static_cast<uint16_t>(base + uart_lcr), static_cast<uint8_t>(line | lcr_dlab));
    uint8_t low = pc_inb(static_cast<uint16_t>(base + uart_data));
    uint8_t high = pc_inb(static_cast<uint16_t>(base + uart_ier));
    pc_outb(static_cast<uint16_t>(base + uart_lcr), line);
    pc_enable_interrupts();
    pc_printf("COM%lu LCR=%02X divisor=%u\n", static_cast<unsigned long>(port), line,
              high << 8 | low);
}

// MCR is left out: a program may leave DTR and RTS up for the next one.
void print_state(uint32_t port) {
    pc_printf("vectors");
    // On a PC these are the timer, the keyboard, and the interrupt lines usual for COM2 and COM1.
    static const uint8_t hooked[] = {0x08, 0x09, 0x0B, 0x0C};
    for (uint8_t number : hooked)
        pc_printf(" %02X=%08lX", number, static_cast<unsigned long>(pc_get_vector(number)));
    pc_printf(" ");
    print_vectors();  // those this program hooks itself, as it found them
    pc_printf("8259 mask=%02X\n", pc_inb(pic_mask_register));
    pc_printf("BIOS COM words");
    for (uint16_t i = 0; i < 4; ++i)
        pc_printf(" %04X", pc_peek_word(bios_data_segment,
                                        static_cast<uint16_t>(bios_com_base_words + 2 * i)));
    pc_printf("\n");
    // Without a valid port number the general state above is still printed.
    if (port < 1 || port > 4)
        return;
    uint16_t base = pc_peek_word(bios_data_segment,
                                 static_cast<uint16_t>(bios_com_base_words + 2 * (port - 1)));
    if (base == 0)
        return;
    // Ends without a newline, because print_uart completes the line.
    pc_printf("COM%lu IER=%02X FIFO=%s ", static_cast<unsigned long>(port),
              pc_inb(static_cast<uint16_t>(base + uart_ier)),
              pc_inb(static_cast<uint16_t>(base + uart_iir)) & iir_fifos_enabled ? "on" : "off");
    print_uart(port);
}

void on_break() {
    pc_printf("break handler ran\n");
}

// A second break while the handler is still at work (as Ctrl-C pressed again
// while a partial file is deleted) must not cut the handler short.
void on_break_twice() {
    pc_printf("break handler started\n");
    asm volatile("int $0x23" ::: "memory");
    // Leaves the mark of a Ctrl-Break too, which a later DOS call would otherwise act on. The
    // "finished" line appears only if both breaks are ignored.
    dos_break_pending = 1;
    pc_printf("break handler finished\n");
}

// What the critical-error entry answers: DOS passes the allowed actions in
// AH (bit 3: fail allowed) and takes the answer from AL.
void print_critical_error_answer() {
    // 0x38 in AH sets bits 3, 4 and 5; AL starts at 0, so a nonzero answer was put there by the
    // handler.
    uint16_t ax = 0x3800;
    asm volatile("int $0x24" : "+a"(ax) : : "memory");
    pc_printf("critical error answer %u\n", static_cast<unsigned>(ax & 0xFF));
}

// The asm makes the processor really divide, so b = 0 raises the divide error at run time. DX is
// cleared because divw takes DX:AX as the dividend.
[[gnu::noinline]] uint16_t divide(uint16_t a, uint16_t b) {
    uint16_t quotient;
    asm volatile("xorw %%dx, %%dx\n\tdivw %2" : "=a"(quotient) : "a"(a), "r"(b) : "dx");
    return quotient;
}

void read_keys() {
    // The limit of 16 ends the loop even if the input never runs dry.
    for (int i = 0; i < 16 && con_key_waiting(); ++i)
        pc_printf("%02X ", con_read_key());
    pc_printf("\n");
}

}  // namespace

// Picks one mode by an exact, upper-case match of the first argument; without arguments the checks
// run. The modes that end the program or print machine state are separate runs, since their result
// is an exit status or text to be judged from outside.
int program_main(int argc, char** argv) {
    const char* mode = argc > 1 ? argv[1] : "";
    if (same_text(mode, "FORMATS")) {
        print_formats();
        return 0;
    }
    if (same_text(mode, "ARGS")) {
        pc_printf("argc=%d\n", argc);
        for (int i = 0; i < argc; ++i)
            pc_printf("[%s]\n", argv[i]);
        // Status 1 reports that the argument list is not closed by a null pointer.
        return argv[argc] == nullptr ? 0 : 1;
    }
    // EXIT and RETURN cover the two ways of ending: through pc_exit, with the number cut to 8
    // bits, and through the value returned from here.
    if (same_text(mode, "EXIT"))
        pc_exit(static_cast<uint8_t>(parse(argc > 2 ? argv[2] : "")));
    if (same_text(mode, "RETURN"))
        return static_cast<int>(parse(argc > 2 ? argv[2] : ""));
    if (same_text(mode, "KEYS")) {
        read_keys();
        return 0;
    }
    if (same_text(mode, "VECTORS")) {
        print_vectors();
        return 0;
    }
    if (same_text(mode, "BREAK23") || same_text(mode, "BREAK1B")) {
        pc_on_break(on_break);
        // Shows the vectors from before the hooks, so they can be compared with those found after
        // the program has ended.
        print_vectors();
        if (same_text(mode, "BREAK23")) {
            asm volatile("int $0x23" ::: "memory");
        } else {
            asm volatile("int $0x1B" ::: "memory");
        }
        // Seeing this line means that the break did not end the program.
        pc_printf("after the break\n");
        return 0;
    }
    if (same_text(mode, "BREAK2")) {
        pc_on_break(on_break_twice);
        asm volatile("int $0x23" ::: "memory");
        pc_printf("after the break\n");
        return 0;
    }
    if (same_text(mode, "CRITICAL")) {
        print_critical_error_answer();
        return 0;
    }
    if (same_text(mode, "DIVIDE")) {
        pc_on_break(on_break);
        // A missing number gives 0 and so the divide error; 2 prints quotient 3.
        pc_printf("quotient %u\n",
                  divide(7, static_cast<uint16_t>(parse(argc > 2 ? argv[2] : ""))));
        return 0;
    }
    if (same_text(mode, "STATE")) {
        print_state(parse(argc > 2 ? argv[2] : ""));
        return 0;
    }
    if (same_text(mode, "UART")) {
        print_uart(parse(argc > 2 ? argv[2] : ""));
        return 0;
    }
    if (mode[0] != '\0') {
        pc_printf("PCTEST: unknown mode %s\n", mode);
        // Differs from the 1 that failed checks return.
        return 2;
    }

    check_files();
    check_time();
    check_machine();
    check_console(false);
    check_console(true);
    pc_printf("PCTEST: %d failed\n", failures);
    // The status tells only pass from fail; the number of failures is in the line above.
    return failures > 0 ? 1 : 0;
}
