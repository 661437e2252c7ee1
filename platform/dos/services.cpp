// DOS services: files, standard output, the keyboard and the calendar clock.

#include "platform/dos/dos.h"
#include "platform/pc.h"

namespace {

enum : uint8_t {
    open_read_only = 0x00,
    open_write_only = 0x01,
};

enum : uint8_t {
    seek_from_start = 0,
    seek_from_current = 1,
    seek_from_end = 2,
};

enum : uint16_t { dos_error_file_not_found = 2 };
enum : uint8_t {
    ioctl_device_info = 0x00,
    ioctl_input_status = 0x06,
};
enum : uint16_t { device_info_is_device = 0x0080 };

// Full buffering for files made by pc_file_create_new, by DOS handle.
struct FileBuffer {
    // The memory stays the caller's: it must outlive the file's use up to pc_file_close, which
    // flushes it and then clears the slot.
    uint8_t* data;
    uint16_t size;
    uint16_t used;
    bool failed;  // a write to disk came up short
};

// A file whose handle is 32 or higher gets no slot and is written straight to DOS.
enum { max_buffered_handle = 32 };
FileBuffer buffers[max_buffered_handle];

// A null data pointer marks a free slot, so a null result means the file is unbuffered and its
// writes go directly to DOS.
FileBuffer* buffer_of(PcFile file) {
    if (file < 0 || file >= max_buffered_handle || buffers[file].data == nullptr)
        return nullptr;
    return &buffers[file];
}

// One DOS write; the count actually written.
uint16_t write_handle(uint16_t handle, const void* data, uint16_t count) {
    // DOS takes a write of zero bytes as an order to cut the file off at the current position, so
    // an empty run must not reach it.
    if (count == 0)
        return 0;
    DosRegs regs{};
    regs.ax = dos_ax(dos_write);
    regs.bx = handle;
    regs.cx = count;
    regs.dx = dos_offset(data);
    dos_call(regs);
    // With carry set, AX holds an error code rather than a count and must not be returned as one.
    return regs.carry ? 0 : regs.ax;
}

// Empties the buffer into the file. The failed flag is sticky: after one short write, each later
// flush, and so pc_file_close, returns false even with nothing left to write.
bool flush(PcFile file, FileBuffer& buffer) {
    if (buffer.used > 0) {
        // A full disk comes back without carry, just with a smaller count, so the count is what
        // gets compared.
        if (write_handle(static_cast<uint16_t>(file), buffer.data, buffer.used) != buffer.used)
            buffer.failed = true;
        // The bytes are dropped even after a short write; a retry would repeat the part that did
        // reach the disk.
        buffer.used = 0;
    }
    return !buffer.failed;
}

bool seek(PcFile file, uint8_t whence, int32_t offset, int32_t* position) {
    DosRegs regs{};
    regs.ax = dos_ax(dos_seek, whence);
    regs.bx = static_cast<uint16_t>(file);
    // DOS takes the offset as CX:DX. An offset of 0x00012345 goes in as CX = 0x0001 and DX =
    // 0x2345; the unsigned cast keeps the shift free of sign bits.
    regs.cx = static_cast<uint16_t>(static_cast<uint32_t>(offset) >> 16);
    regs.dx = static_cast<uint16_t>(offset);
    dos_call(regs);
    if (regs.carry)
        return false;
    // The new position comes back split the same way, in DX:AX.
    if (position != nullptr)
        *position = static_cast<int32_t>(static_cast<uint32_t>(regs.dx) << 16 | regs.ax);
    return true;
}

PcFile open_file(const char* name, uint8_t mode, uint16_t* error) {
    DosRegs regs{};
    regs.ax = dos_ax(dos_open, mode);
    regs.dx = dos_offset(name);
    dos_call(regs);
    if (regs.carry) {
        if (error != nullptr)
            *error = regs.ax;
        return pc_no_file;
    }
    return static_cast<PcFile>(regs.ax);
}

PcFile create_file(DosFunction function, const char* name) {
    DosRegs regs{};
    regs.ax = dos_ax(function);
    regs.cx = 0;  // normal attributes
    regs.dx = dos_offset(name);
    dos_call(regs);
    if (regs.carry)
        return pc_no_file;
    return static_cast<PcFile>(regs.ax);
}

struct FileFormatOut : FormatOut {
    PcFile file;
};

struct StdoutFormatOut : FormatOut {};

}  // namespace

// ---- Files -----------------------------------------------------------------------

PcFile pc_file_open_read(const char* name) {
    return open_file(name, open_read_only, nullptr);
}

PcFile pc_file_create_new(const char* name, uint8_t* buffer, uint16_t buffer_size) {
    // DOS 5Bh fails when the name exists, so nothing is ever overwritten.
    PcFile file = create_file(dos_create_new, name);
    // A zero-sized buffer has to stay out: pc_file_write would find no room, copy nothing, flush
    // nothing successfully and loop forever.
    if (file != pc_no_file && file < max_buffered_handle && buffer != nullptr && buffer_size > 0) {
        buffers[file] = FileBuffer{buffer, buffer_size, 0, false};
    }
    return file;
}

// Files opened here get no FileBuffer, so pc_file_write passes their data straight to DOS.
PcFile pc_file_open_append(const char* name) {
    uint16_t error = 0;
    PcFile file = open_file(name, open_write_only, &error);
    if (file == pc_no_file) {
        // Plain create empties a file that exists, so it may follow only a "not found" error.
        // After any other error, such as access denied, the existing file is left alone.
        if (error != dos_error_file_not_found)
            return pc_no_file;
        file = create_file(dos_create, name);
        if (file == pc_no_file)
            return pc_no_file;
    }
    if (!seek(file, seek_from_end, 0, nullptr)) {
        pc_file_close(file);
        return pc_no_file;
    }
    return file;
}

// Returns 0 at the end of the file and on an error alike, so the caller cannot tell the two apart
// from the count.
uint16_t pc_file_read(PcFile file, void* buffer, uint16_t count) {
    if (count == 0)
        return 0;
    DosRegs regs{};
    regs.ax = dos_ax(dos_read);
    regs.bx = static_cast<uint16_t>(file);
    regs.cx = count;
    regs.dx = dos_offset(buffer);
    dos_call(regs);
    return regs.carry ? 0 : regs.ax;
}

uint16_t pc_file_write(PcFile file, const void* data, uint16_t count) {
    FileBuffer* buffer = buffer_of(file);
    if (buffer == nullptr)
        return write_handle(static_cast<uint16_t>(file), data, count);
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    uint16_t done = 0;
    // With a 512-byte buffer holding 500 bytes, a write of 30 copies 12, flushes, then copies the
    // other 18 and returns 30.
    while (done < count) {
        if (buffer->failed)
            return done;
        uint16_t room = static_cast<uint16_t>(buffer->size - buffer->used);
        uint16_t take =
            static_cast<uint16_t>(count - done) < room ? static_cast<uint16_t>(count - done) : room;
        for (uint16_t i = 0; i < take; ++i)
            buffer->data[buffer->used + i] = bytes[done + i];
        buffer->used = static_cast<uint16_t>(buffer->used + take);
        done = static_cast<uint16_t>(done + take);
        // Flushing as soon as the buffer fills leaves room for the next call. When the flush
        // fails, the chunk just copied is left out of the count; bytes accepted by earlier calls
        // were already reported as written, so their loss shows in pc_file_flush or pc_file_close.
        if (buffer->used == buffer->size && !flush(file, *buffer))
            return static_cast<uint16_t>(done - take);
    }
    return done;
}

void pc_file_printf(PcFile file, const char* format, ...) {
    FileFormatOut out;
    out.file = file;
    // The lambda captures nothing and finds the file by casting self back to FileFormatOut, so it
    // must be handed this same out object. Write counts are dropped here; for a buffered file a
    // failure stays recorded until the flush or close.
    out.write = [](FormatOut* self, const char* text, uint16_t length) {
        PcFile target = static_cast<FileFormatOut*>(self)->file;
        // "\n" goes to the file as CR LF.
        uint16_t start = 0;
        for (uint16_t i = 0; i < length; ++i) {
            if (text[i] != '\n')
                continue;
            // For "a\nb" this writes "a", then CR LF, and the call after the loop writes "b".
            pc_file_write(target, text + start, static_cast<uint16_t>(i - start));
            pc_file_write(target, "\r\n", 2);
            start = static_cast<uint16_t>(i + 1);
        }
        pc_file_write(target, text + start, static_cast<uint16_t>(length - start));
    };
    va_list args;
    va_start(args, format);
    format_v(&out, format, args);
    va_end(args);
}

bool pc_file_close(PcFile file) {
    bool ok = true;
    // The slot is cleared along with the close because DOS hands out handle numbers again: a later
    // file with the same number would otherwise write into this buffer.
    if (FileBuffer* buffer = buffer_of(file)) {
        ok = flush(file, *buffer);
        *buffer = FileBuffer{};
    }
    DosRegs regs{};
    regs.ax = dos_ax(dos_close);
    regs.bx = static_cast<uint16_t>(file);
    dos_call(regs);
    // The DOS close runs even when the flush failed, so the handle is released either way; the
    // result covers both steps.
    return ok && !regs.carry;
}

bool pc_file_flush(PcFile file) {
    if (FileBuffer* buffer = buffer_of(file))
        return flush(file, *buffer);
    return true;
}

int32_t pc_file_length(PcFile file) {
    // DOS knows nothing of bytes still in the buffer. After 1000 bytes through a 512-byte buffer
    // it would report 512 without this flush.
    if (FileBuffer* buffer = buffer_of(file))
        flush(file, *buffer);
    int32_t here = 0;
    int32_t end = 0;
    // Moving by 0 from the current position changes nothing and reads the position, which is
    // restored after the end has been measured.
    if (!seek(file, seek_from_current, 0, &here))
        return -1;
    if (!seek(file, seek_from_end, 0, &end))
        return -1;
    seek(file, seek_from_start, here, nullptr);
    // A FAT32 file of 2 GB or more reads back negative: it does not fit.
    return end < 0 ? -1 : end;
}

bool pc_file_is_regular(PcFile file) {
    // A device (CON, NUL, AUX, ...) opens like a file; IOCTL 00h tells.
    DosRegs regs{};
    regs.ax = dos_ax(dos_ioctl, ioctl_device_info);
    regs.bx = static_cast<uint16_t>(file);
    dos_call(regs);
    return !regs.carry && !(regs.dx & device_info_is_device);
}

bool pc_file_delete(const char* name) {
    DosRegs regs{};
    regs.ax = dos_ax(dos_delete);
    regs.dx = dos_offset(name);
    dos_call(regs);
    return !regs.carry;
}

// ---- Standard output -------------------------------------------------------------

void dos_write_text(uint16_t handle, const char* text, uint16_t length) {
    uint16_t start = 0;
    for (uint16_t i = 0; i < length; ++i) {
        if (text[i] != '\n')
            continue;
        // An empty run, as between two newlines in a row, is skipped by write_handle.
        write_handle(handle, text + start, static_cast<uint16_t>(i - start));
        write_handle(handle, "\r\n", 2);
        start = static_cast<uint16_t>(i + 1);
    }
    write_handle(handle, text + start, static_cast<uint16_t>(length - start));
}

void pc_printf(const char* format, ...) {
    StdoutFormatOut out;
    out.write = [](FormatOut*, const char* text, uint16_t length) {
        dos_write_text(dos_stdout, text, length);
    };
    va_list args;
    va_start(args, format);
    format_v(&out, format, args);
    va_end(args);
}

// ---- Keyboard --------------------------------------------------------------------

bool con_key_waiting() {
    // 0Bh also lets DOS notice Ctrl-C.
    DosRegs regs{};
    regs.ax = dos_ax(dos_key_status);
    dos_call(regs);
    // AL is 0 when no key is waiting.
    if (static_cast<uint8_t>(regs.ax) == 0)
        return false;
    // With standard input redirected from a file, DOSBox's 0Bh keeps
    // reporting a key at the end of the file; the handle's input status
    // (IOCTL 06h) does not.
    DosRegs status{};
    status.ax = dos_ax(dos_ioctl, ioctl_input_status);
    status.bx = dos_stdin;
    dos_call(status);
    // If DOS refuses the status query, the answer from 0Bh stands and a key is reported.
    return status.carry || static_cast<uint8_t>(status.ax) != 0;
}

uint8_t con_read_key() {
    // An extended key arrives as 0 and then its scan code; the caller sees
    // the 0 only.
    DosRegs regs{};
    regs.ax = dos_ax(dos_read_key_no_echo);
    dos_call(regs);
    uint8_t key = static_cast<uint8_t>(regs.ax);
    // The scan code has to be consumed here, or the next call would return it as an ordinary key:
    // F1 sends 0 and then 3Bh, which is also the code of ";".
    if (key == 0) {
        regs = DosRegs{};
        regs.ax = dos_ax(dos_read_key_no_echo);
        dos_call(regs);
    }
    return key;
}

// ---- Calendar clock --------------------------------------------------------------

void pc_local_time(PcDateTime* now) {
    // Read the date on both sides of the time so a midnight in between
    // cannot pair one day's date with the next day's time.
    for (;;) {
        DosRegs date{};
        date.ax = dos_ax(dos_get_date);
        dos_call(date);
        DosRegs time{};
        time.ax = dos_ax(dos_get_time);
        dos_call(time);
        DosRegs again{};
        again.ax = dos_ax(dos_get_date);
        dos_call(again);
        // DX holds month and day, which is enough: a change of year changes them too, from 12/31
        // to 1/1.
        if (again.dx != date.dx)
            continue;
        now->year = date.cx;
        // DOS packs two values to a register: DX = 0x0C1F is month 12, day 31, and CX = 0x173B in
        // the time is 23:59.
        now->month = static_cast<uint8_t>(date.dx >> 8);
        now->day = static_cast<uint8_t>(date.dx);
        now->weekday = static_cast<uint8_t>(date.ax);
        now->hour = static_cast<uint8_t>(time.cx >> 8);
        now->minute = static_cast<uint8_t>(time.cx);
        // The low byte of DX holds hundredths of a second, which are dropped.
        now->second = static_cast<uint8_t>(time.dx >> 8);
        return;
    }
}
