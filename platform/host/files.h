// The program's files on the host: a small handle table over descriptors.
//
// Names are relative to the process's current directory. A file made with
// create_new is written through the caller's buffer: a full buffer goes out
// in one write, a failed write-out makes write() return short and close()
// return false. Append files turn "\n" into CR LF when printed to. Handles
// look like DOS ones (5 upwards); a bad handle is refused, never trusted.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "platform/pc.h"

namespace vpc {

class FileTable {
public:
    static constexpr int capacity = 16;
    static constexpr PcFile first_handle = 5;

    FileTable() = default;
    FileTable(const FileTable&) = delete;
    FileTable& operator=(const FileTable&) = delete;
    ~FileTable() { close_all(); }

    PcFile open_read(const char* name);
    PcFile create_new(const char* name, uint8_t* buffer, uint16_t buffer_size);
    PcFile open_append(const char* name);
    uint16_t read(PcFile file, void* buffer, uint16_t count);
    uint16_t write(PcFile file, const void* buffer, uint16_t count);
    void print(PcFile file, std::string_view text);
    bool flush(PcFile file);
    bool close(PcFile file);
    int32_t length(PcFile file);
    bool is_regular(PcFile file);
    bool remove(const char* name);
    // A drive that is not ready (a floppy drive with no disk in it): every
    // open, create or delete of a name on it fails, as the DOS call fails
    // when the program's critical-error handler answers "Fail".
    void set_drive_not_ready(char drive) { not_ready_drive_ = drive & ~0x20; }
    // A disk with only `bytes` free, shared by every file written from now
    // on: a write that finds it full goes out short, and a file removed
    // gives its bytes back. Negative: as much room as the host has.
    void set_disk_free(int64_t bytes) { disk_free_ = bytes; }
    // Closes whatever the program left open. As when a DOS process ends, the
    // handles close but data still in a caller's buffer is not written.
    void close_all();
    int open_count() const;
    // The system's reason (errno) of the last open that failed; 0 for none.
    int last_error() const { return last_error_; }
    // The reason of the first write-out of a created file that failed (a
    // full disk, a size limit); 0 for none.
    int write_error() const { return write_error_; }

private:
    enum class Kind { unused, reading, writing, appending };
    struct Entry {
        Kind kind = Kind::unused;
        int fd = -1;
        uint8_t* buffer = nullptr;
        uint16_t size = 0;
        uint16_t fill = 0;
        bool failed = false;
    };

    Entry* find(PcFile file);
    // True when `name` is on the drive that is not ready.
    bool on_drive_not_ready(const char* name);
    PcFile add(Kind kind, int fd, uint8_t* buffer, uint16_t size);
    bool flush(Entry& entry);
    // A write to `entry` fell short: it fails from now on, and the first
    // such error is kept.
    void note_write_failure(Entry& entry);
    // write_fully within the disk's free space.
    size_t write_out(int fd, const uint8_t* data, size_t count);
    // The created file `entry` stands for is being closed.
    static void forget_if_unfinished(const Entry& entry);

    std::array<Entry, capacity> entries_{};
    int last_error_ = 0;
    int write_error_ = 0;
    char not_ready_drive_ = 0;
    int64_t disk_free_ = -1;
};

// For a process that must end at once, in a signal handler: removes the
// file create_new made if it is still open, a copy never finished (the run
// deletes it itself when it has the time). Async-signal-safe.
void remove_unfinished_file_now();

}  // namespace vpc
