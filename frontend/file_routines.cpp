/*
 * Opens, closes and deletes files through the platform calls, reporting through the shared
 * file_error, and manages the one transfer file held in run_state. The opens take their name from
 * name_buffer, which log records also overwrite, so it must be filled right before each open.
 */
#include "frontend/file_routines.h"

#include "frontend/logs.h"
#include "frontend/run_state.h"
#include "frontend/text.h"

char name_buffer[name_buffer_size];
uint16_t file_error;

namespace {

// Serves as the buffer of the open output stream, so only one file at a time may be open through
// file_open_write.
uint8_t write_buffer[write_buffer_size];

void set_result(PcFile& handle, PcFile opened) {
    handle = opened;
    file_error = opened == pc_no_file ? 1 : 0;
}

}  // namespace

void file_open_read(PcFile& handle) {
    set_result(handle, pc_file_open_read(name_buffer));
}

void file_open_write(PcFile& handle) {
    set_result(handle, pc_file_create_new(name_buffer, write_buffer, write_buffer_size));
}

void file_open_append(PcFile& handle) {
    set_result(handle, pc_file_open_append(name_buffer));
}

void file_delete(const char* name) {
    file_error = pc_file_delete(name) ? 0 : 1;
}

bool close_transfer_file() {
    if (run_state.transfer_file == pc_no_file) {
        return true;
    }
    const bool written = pc_file_close(run_state.transfer_file);
    // Cleared even when the close failed, so a second call does nothing and returns true.
    run_state.transfer_file = pc_no_file;
    return written;
}

bool open_transfer_file() {
    text_copy(name_buffer, run_state.file_name, name_buffer_size);
    run_state.sending = run_state.mode_letter != 'R';
    if (run_state.sending) {
        file_open_read(run_state.transfer_file);
    } else {
        file_open_write(run_state.transfer_file);
    }
    if (file_error) {
        // Nothing has been sent yet; the run ends here.
        pc_printf(run_state.sending ? "%s cannot be opened!\n" : "%s cannot be created!\n",
                  run_state.file_name);
        log_error(run_state.sending ? " *** File cannot be opened!"
                                    : " *** File cannot be created!");
        return false;
    }
    return true;
}

void drop_transfer_file() {
    // The close comes first so that the delete acts on a closed file; a sender's source file is
    // kept.
    close_transfer_file();
    if (!run_state.sending) {
        file_delete(run_state.file_name);
    }
}
