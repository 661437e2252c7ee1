/*
 * Maps small DOS-style handles onto host file descriptors through a fixed table of entries. An
 * open goes through add, which claims an unused entry; later calls reach it through find, and
 * closing returns it to unused. Written bytes go straight out or collect in a buffer the caller
 * supplied, and both ways pass through write_out, which charges them to a limited amount of free
 * disk space when one is set. A failed write marks its entry, so the loss still shows when the
 * file is closed. File-level variables name the newly created file, so that a quick exit can
 * unlink it.
 */
#include "platform/host/files.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

namespace vpc {

namespace {

constexpr mode_t new_file_mode = 0644;

// The file create_new made, while it is open: one at a time, the received
// copy. Read by a signal handler.
char unfinished_name[4096];
int unfinished_fd = -1;
// Set last, after the name is complete, and volatile sig_atomic_t so a handler that interrupts the
// main code reads it whole.
volatile sig_atomic_t unfinished_open = 0;

// Writes out as much as the descriptor takes; returns the bytes written.
size_t write_fully(int fd, const uint8_t* data, size_t count) {
    errno = 0;  // a write that takes nothing and says nothing leaves it so
    size_t done = 0;
    while (done < count) {
        const ssize_t n = ::write(fd, data + done, count - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Zero ends the loop as an error does, since retrying a write that takes nothing could
        // spin forever.
        if (n <= 0) {
            break;
        }
        done += static_cast<size_t>(n);
    }
    return done;
}

}  // namespace

// Gives nullptr for handles outside the table and for entries already closed, so callers need just
// one check.
FileTable::Entry* FileTable::find(PcFile file) {
    const int index = file - first_handle;
    if (index < 0 || index >= capacity || entries_[index].kind == Kind::unused) {
        return nullptr;
    }
    return &entries_[index];
}

// Takes ownership of fd: it ends up in the table or is closed here. A negative fd means the open
// just failed, so errno must still be that of the failure when this is called.
PcFile FileTable::add(Kind kind, int fd, uint8_t* buffer, uint16_t size) {
    if (fd < 0) {
        last_error_ = errno;
        return pc_no_file;
    }
    for (int i = 0; i < capacity; ++i) {
        if (entries_[i].kind == Kind::unused) {
            entries_[i] = Entry{kind, fd, buffer, size, 0, false};
            return static_cast<PcFile>(first_handle + i);
        }
    }
    ::close(fd);  // no free handle: DOS would say "too many open files"
    return pc_no_file;
}

// Must run while the entry is still filled in. The kind is compared as well as the descriptor
// because the host reuses descriptor numbers, for instance for a log.
void FileTable::forget_if_unfinished(const Entry& entry) {
    if (entry.kind == Kind::writing && entry.fd == unfinished_fd) {
        unfinished_open = 0;  // closing: a quick exit no longer removes it
    }
}

// Uses nothing but the flag, the static name and unlink, which POSIX allows inside a signal
// handler.
void remove_unfinished_file_now() {
    if (unfinished_open) {
        ::unlink(unfinished_name);
    }
}

bool FileTable::on_drive_not_ready(const char* name) {
    // Clearing bit 0x20 folds ASCII case: 'a' (0x61) becomes 'A' (0x41), so the stored drive
    // letter has to be upper case. Zero means no drive is marked.
    if (not_ready_drive_ == 0 || name[0] == '\0' || name[1] != ':' ||
        (name[0] & ~0x20) != not_ready_drive_) {
        return false;
    }
    last_error_ = EIO;
    return true;
}

PcFile FileTable::open_read(const char* name) {
    if (on_drive_not_ready(name)) {
        return pc_no_file;
    }
    // Without O_NONBLOCK a named pipe with no writer would block the open.
    const int fd = ::open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    // Back to blocking, so that a later read on a pipe waits for data instead of ending early with
    // EAGAIN.
    if (fd >= 0) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    }
    return add(Kind::reading, fd, nullptr, 0);
}

PcFile FileTable::create_new(const char* name, uint8_t* buffer, uint16_t buffer_size) {
    if (on_drive_not_ready(name)) {
        return pc_no_file;
    }
    // O_EXCL makes the open fail when the name exists, so no existing file is overwritten, or
    // later unlinked as unfinished.
    const int fd =
        ::open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, new_file_mode);
    if (fd >= 0 && std::strlen(name) < sizeof unfinished_name) {
        std::strcpy(unfinished_name, name);
        unfinished_fd = fd;
        unfinished_open = 1;
    }
    // Buffering needs both a buffer and a size above zero; lacking either, write takes its direct
    // path and never divides by a zero size. The buffer stays the caller's and must live until the
    // file is closed.
    return add(Kind::writing, fd, buffer_size > 0 ? buffer : nullptr,
               buffer != nullptr ? buffer_size : 0);
}

PcFile FileTable::open_append(const char* name) {
    if (on_drive_not_ready(name)) {
        return pc_no_file;
    }
    // A log is a plain file of the directory's own. A link named like it
    // would point its records wherever the link goes (the transfer file
    // itself, say); a named pipe would hold the open until a reader came.
    // Neither is opened, and the run goes on without that log.
    int fd = ::open(name, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                    new_file_mode);
    struct stat st;
    // Checks the opened descriptor, not the name, so the answer is about the very file that will
    // be written. This catches a pipe that already has a reader, which O_NONBLOCK lets through.
    if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        ::close(fd);
        fd = -1;
        // Set after the close, which may change errno; add records this value.
        errno = EINVAL;
    }
    if (fd >= 0) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    }
    return add(Kind::appending, fd, nullptr, 0);
}

// Loops over short reads, so a result below count means end of file or an error, without telling
// which.
uint16_t FileTable::read(PcFile file, void* buffer, uint16_t count) {
    Entry* entry = find(file);
    if (entry == nullptr || entry->kind != Kind::reading || buffer == nullptr) {
        return 0;
    }
    auto* out = static_cast<uint8_t*>(buffer);
    size_t done = 0;
    while (done < count) {
        const ssize_t n = ::read(entry->fd, out + done, count - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        done += static_cast<size_t>(n);
    }
    return static_cast<uint16_t>(done);
}

// A negative disk_free_ means no limit. With 100 bytes free and 300 asked, 100 are written,
// disk_free_ drops to 0 and errno becomes ENOSPC.
size_t FileTable::write_out(int fd, const uint8_t* data, size_t count) {
    if (disk_free_ < 0) {
        return write_fully(fd, data, count);
    }
    const size_t room = std::min(count, static_cast<size_t>(disk_free_));
    const size_t written = write_fully(fd, data, room);
    disk_free_ -= static_cast<int64_t>(written);
    // When the host itself stopped short of the room, its own errno is kept.
    if (written == room && room < count) {
        errno = ENOSPC;
    }
    return written;
}

// Keeps the first error code only; later failures do not replace it.
void FileTable::note_write_failure(Entry& entry) {
    entry.failed = true;
    if (write_error_ == 0) {
        write_error_ = errno != 0 ? errno : EIO;
    }
}

bool FileTable::flush(Entry& entry) {
    const size_t written = write_out(entry.fd, entry.buffer, entry.fill);
    if (written < entry.fill) {
        // Keep what did not go out, so the loss is counted against the caller.
        std::memmove(entry.buffer, entry.buffer + written, entry.fill - written);
        entry.fill = static_cast<uint16_t>(entry.fill - written);
        note_write_failure(entry);
        return false;
    }
    entry.fill = 0;
    return true;
}

uint16_t FileTable::write(PcFile file, const void* buffer, uint16_t count) {
    Entry* entry = find(file);
    if (entry == nullptr || entry->kind == Kind::reading || entry->failed || buffer == nullptr) {
        return 0;
    }
    const auto* in = static_cast<const uint8_t*>(buffer);
    if (entry->buffer == nullptr) {
        const size_t written = write_out(entry->fd, in, count);
        entry->failed = written < count;
        return static_cast<uint16_t>(written);
    }
    size_t done = 0;
    while (done < count) {
        // Only an empty buffer may be bypassed, or bytes would reach the file out of order. With a
        // size of 512 and 1300 bytes to write, 1024 go straight out and 276 are buffered.
        if (entry->fill == 0 && count - done >= entry->size) {
            // Whole buffers' worth go straight to the file in one system
            // call, as the buffer would have sent them, one after another.
            const size_t whole = (count - done) / entry->size * entry->size;
            const size_t written = write_out(entry->fd, in + done, whole);
            done += written;
            if (written < whole) {
                note_write_failure(*entry);
                return static_cast<uint16_t>(done);
            }
            continue;
        }
        const size_t n = std::min<size_t>(count - done, entry->size - entry->fill);
        std::memcpy(entry->buffer + entry->fill, in + done, n);
        entry->fill = static_cast<uint16_t>(entry->fill + n);
        done += n;
        // Older bytes leave the buffer first. With size 512, fill 500 and a 100-byte call, 12
        // bytes top it up; if the flush writes 505, 7 remain and the call returns 12 - 7 = 5. If
        // more than 12 remain, it returns 0.
        if (entry->fill == entry->size && !flush(*entry)) {
            // This call's bytes still in the buffer never reached the file.
            return static_cast<uint16_t>(done - std::min<size_t>(done, entry->fill));
        }
    }
    return static_cast<uint16_t>(done);
}

void FileTable::print(PcFile file, std::string_view text) {
    Entry* entry = find(file);
    if (entry == nullptr) {
        return;
    }
    if (entry->kind != Kind::appending) {
        write(file, text.data(), static_cast<uint16_t>(std::min<size_t>(text.size(), 0xFFFF)));
        return;
    }
    // Logs get DOS line ends, CR before each LF, and are written at once without a buffer.
    std::string dos_text;
    for (const char c : text) {
        if (c == '\n') {
            dos_text += '\r';
        }
        dos_text += c;
    }
    if (write_out(entry->fd, reinterpret_cast<const uint8_t*>(dos_text.data()), dos_text.size()) <
        dos_text.size()) {
        entry->failed = true;
    }
}

bool FileTable::close(PcFile file) {
    Entry* entry = find(file);
    if (entry == nullptr) {
        return false;
    }
    bool ok = true;
    if (entry->kind == Kind::writing && entry->buffer != nullptr && entry->fill > 0) {
        ok = flush(*entry);
    }
    // Comes after the flush, so a quick exit during it still removes the file, and before the
    // descriptor number is given up.
    forget_if_unfinished(*entry);
    ok = ok && !entry->failed;
    // The host may report a delayed write error only at close, which matters for written files but
    // not for read ones.
    if (::close(entry->fd) != 0 && entry->kind != Kind::reading) {
        ok = false;
    }
    *entry = Entry{};
    return ok;
}

// Hands the buffer to the host without forcing it to disk; an earlier failed write also gives
// false.
bool FileTable::flush(PcFile file) {
    Entry* entry = find(file);
    if (entry == nullptr) {
        return false;
    }
    if (entry->kind == Kind::writing && entry->buffer != nullptr && entry->fill > 0 &&
        !flush(*entry)) {
        return false;
    }
    return !entry->failed;
}

int32_t FileTable::length(PcFile file) {
    Entry* entry = find(file);
    struct stat st;
    if (entry == nullptr || ::fstat(entry->fd, &st) != 0) {
        return -1;
    }
    // Adds the bytes still in the buffer, which the host's size lacks. A total above 2147483647
    // does not fit the result and gives -1.
    const long long size = static_cast<long long>(st.st_size) + entry->fill;
    return size > INT32_MAX ? -1 : static_cast<int32_t>(size);
}

bool FileTable::is_regular(PcFile file) {
    Entry* entry = find(file);
    struct stat st;
    return entry != nullptr && ::fstat(entry->fd, &st) == 0 && S_ISREG(st.st_mode);
}

bool FileTable::remove(const char* name) {
    struct stat st;
    // The size must be read before the unlink, while the name still exists; it is added to the
    // free space only once the unlink has succeeded.
    const bool sized = disk_free_ >= 0 && ::stat(name, &st) == 0;
    if (on_drive_not_ready(name) || ::unlink(name) != 0) {
        return false;
    }
    if (sized) {
        disk_free_ += st.st_size;
    }
    return true;
}

// Unlike close, this does not flush: bytes still in a buffer are dropped.
void FileTable::close_all() {
    for (int i = 0; i < capacity; ++i) {
        if (entries_[i].kind != Kind::unused) {
            forget_if_unfinished(entries_[i]);
            ::close(entries_[i].fd);
            entries_[i] = Entry{};
        }
    }
}

int FileTable::open_count() const {
    return static_cast<int>(std::count_if(entries_.begin(), entries_.end(),
                                          [](const Entry& e) { return e.kind != Kind::unused; }));
}

}  // namespace vpc
