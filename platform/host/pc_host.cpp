// platform/pc.h on the virtual PC: every function acts on the current
// machine, on the device it means. Calls that need the bus, memory or time
// go through the machine's members; the rest enter the machine (time passes,
// interrupts are delivered) and then reach the device.
#include <cstdio>
#include <string>

#include "platform/host/machine.h"
#include "platform/pc.h"

namespace {

// Just a lookup: unlike the three helpers below it does not enter the machine, so functions built
// on it go straight to a Machine member.
vpc::Machine& pc() {
    return vpc::CurrentMachine::get();
}

vpc::Machine& entered() {
    vpc::Machine& machine = vpc::CurrentMachine::get();
    machine.enter();
    return machine;
}

// A platform call that DOS serves on a PC: where a break is acted on.
vpc::Machine& dos_entered() {
    vpc::Machine& machine = vpc::CurrentMachine::get();
    machine.enter_dos_call();
    return machine;
}

// A DOS call that goes to the disk: the strict PC's disk driver holds
// interrupts off for a while.
vpc::Machine& disk_entered() {
    vpc::Machine& machine = vpc::CurrentMachine::get();
    machine.enter_disk_call();
    return machine;
}

// The program placed the cursor: the screen is mirrored from now on.
void placed(vpc::Machine& machine) {
    machine.terminal().start_mirror(machine.clock().now());
}

// Expands a printf format in two passes over the same arguments: the first measures, the second
// fills a string of that size. For "%d bytes" with 512 the length is 9, so 10 characters are
// allocated and the last is dropped again.
std::string format(const char* format, va_list args) {
    va_list copy;
    // The measuring pass uses up the list it is given, so it gets a copy; passing args itself to
    // both calls would be undefined behaviour.
    va_copy(copy, args);
    const int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    // Zero is an empty result and a negative length a formatting error. Both come back as an empty
    // string, so callers need no error path.
    if (length <= 0) {
        return {};
    }
    // The extra character is room for the NUL that vsnprintf stores within the size it is given;
    // without it the last character of the text would be cut off.
    std::string text(static_cast<size_t>(length) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, args);
    // Takes that NUL off again, or it would count as part of the text and be sent to the screen or
    // file.
    text.pop_back();
    return text;
}

}  // namespace

// A macro because va_start has to run in the variadic function itself. It declares `args` and
// `text` in the caller's scope and is several statements, so it can stand once per scope and not
// as the body of an unbraced if.
#define VPC_FORMAT(text, fmt)             \
    va_list args;                         \
    va_start(args, fmt);                  \
    std::string text = format(fmt, args); \
    va_end(args)

uint8_t pc_inb(uint16_t port) {
    return pc().inb(port);
}
void pc_outb(uint16_t port, uint8_t value) {
    pc().outb(port, value);
}

void pc_disable_interrupts() {
    pc().disable_interrupts();
}
void pc_enable_interrupts() {
    pc().enable_interrupts();
}
FarAddr pc_get_vector(uint8_t number) {
    // Reading a vector goes through the DOS entry, so a break can be acted on here; pc_set_vector
    // below does not take that way.
    return dos_entered().vector(number);
}
void pc_set_vector(uint8_t number, FarAddr handler) {
    pc().set_vector(number, handler);
}
FarAddr pc_interrupt_entry(void (*body)()) {
    return pc().interrupt_entry(body);
}

uint8_t pc_peek_byte(uint16_t segment, uint16_t offset) {
    return pc().peek_byte(segment, offset);
}
uint16_t pc_peek_word(uint16_t segment, uint16_t offset) {
    return pc().peek_word(segment, offset);
}
uint32_t pc_read_tick_count() {
    return pc().read_tick_count();
}
void pc_poke_byte(uint16_t segment, uint16_t offset, uint8_t value) {
    pc().poke_byte(segment, offset, value);
}
void pc_poke_word(uint16_t segment, uint16_t offset, uint16_t value) {
    pc().poke_word(segment, offset, value);
}

void pc_wait_ms(uint16_t ms) {
    pc().wait_ms(ms);
}
void pc_local_time(PcDateTime* now) {
    *now = dos_entered().clock().local_time();
}

void con_window(uint8_t left, uint8_t top, uint8_t right, uint8_t bottom) {
    // The console is changed before the mirror is started, and the clock is read after the machine
    // was entered, so start_mirror gets the time as it stands after the entry. con_goto and
    // con_clear_window keep the same order.
    vpc::Machine& machine = entered();
    machine.console().window(left, top, right, bottom);
    placed(machine);
}
void con_goto(uint8_t x, uint8_t y) {
    vpc::Machine& machine = entered();
    machine.console().go_to(x, y);
    placed(machine);
}
uint8_t con_where_x() {
    return static_cast<uint8_t>(entered().console().where_x());
}
uint8_t con_where_y() {
    return static_cast<uint8_t>(entered().console().where_y());
}
void con_printf(const char* fmt, ...) {
    // The text is built before the machine is entered. Entering may run interrupt handlers, and
    // these could change what a pointer argument refers to.
    VPC_FORMAT(text, fmt);
    vpc::Machine& machine = entered();
    // The bell count is compared before and after the write, so a text with several bells rings
    // the terminal once, and one without any leaves it silent.
    const int bells = machine.console().bells();
    machine.console().write(text);
    if (machine.console().bells() != bells) {
        machine.terminal().bell();
    }
}
uint8_t con_get_attribute() {
    return entered().console().attribute();
}
void con_set_attribute(uint8_t attribute) {
    entered().console().set_attribute(attribute);
}
void con_set_foreground(uint8_t colour) {
    entered().console().set_foreground(colour);
}
void con_set_background(uint8_t colour) {
    entered().console().set_background(colour);
}
void con_clear_window() {
    vpc::Machine& machine = entered();
    machine.console().clear_window();
    placed(machine);
}
void con_set_direct_video(bool on) {
    entered().console().set_direct_video(on);
}
bool con_key_waiting() {
    return pc().key_waiting();
}
uint8_t con_read_key() {
    return pc().read_key();
}

void pc_printf(const char* fmt, ...) {
    VPC_FORMAT(text, fmt);
    // Unlike con_printf, this hands the text on twice, to the console and to the terminal's own
    // output, and it is a point where a break can take effect.
    vpc::Machine& machine = dos_entered();
    machine.console().teletype(text);
    machine.terminal().print(text);
}

void pc_sound(uint16_t hertz) {
    pc().sound(hertz);
}
void pc_nosound() {
    pc().nosound();
}

PcFile pc_file_open_read(const char* name) {
    return disk_entered().files().open_read(name);
}
PcFile pc_file_create_new(const char* name, uint8_t* buffer, uint16_t buffer_size) {
    return disk_entered().files().create_new(name, buffer, buffer_size);
}
PcFile pc_file_open_append(const char* name) {
    return disk_entered().files().open_append(name);
}
uint16_t pc_file_read(PcFile file, void* buffer, uint16_t count) {
    return disk_entered().files().read(file, buffer, count);
}
uint16_t pc_file_write(PcFile file, const void* buffer, uint16_t count) {
    return disk_entered().files().write(file, buffer, count);
}
void pc_file_printf(PcFile file, const char* fmt, ...) {
    VPC_FORMAT(text, fmt);
    disk_entered().files().print(file, text);
}
bool pc_file_close(PcFile file) {
    return disk_entered().files().close(file);
}
bool pc_file_flush(PcFile file) {
    return disk_entered().files().flush(file);
}
int32_t pc_file_length(PcFile file) {
    // This and the regular-file query take the plain DOS entry: they skip the interrupts-off time
    // that the other file calls here go through.
    return dos_entered().files().length(file);
}
bool pc_file_is_regular(PcFile file) {
    return dos_entered().files().is_regular(file);
}
bool pc_file_delete(const char* name) {
    return disk_entered().files().remove(name);
}

void pc_exit(uint8_t status) {
    pc().exit(status);
}
void pc_on_break(void (*handler)()) {
    pc().on_break(handler);
}
