/*
 * Turns the argument words into the fields of run_state and tests the named file before the port
 * is touched. The three steps depend on each other in order: read_arguments stores the raw words,
 * parse_options checks the letter and digit and applies the option word, and check_file then
 * relies on a mode letter that is S or R. Each step returns false to stop the run. The file test
 * leaves the size in run_state for the status window.
 */
#include "frontend/command_line.h"

#include "frontend/file_routines.h"
#include "frontend/logs.h"
#include "frontend/run_state.h"
#include "frontend/text.h"
#include "platform/pc.h"

namespace {

enum : uint16_t { exists_pause_ms = 2000 };

// An argument that does not fit is refused, not shortened: 40 characters pass, 41 fail and leave
// the target empty.
bool copy_argument(char* target, const char* argument, const char* what) {
    if (text_copy(target, argument, argument_capacity)) {
        return true;
    }
    pc_printf("\n  %s longer than 40 characters: %s\n", what, argument);
    return false;
}

}  // namespace

void print_usage() {
    pc_printf("\n ZEMLAN %s", version_text);
    pc_printf("\n The required command line information is:\n");
    pc_printf("  S for Send File or R for Receive File.\n");
    pc_printf("  1 thru 4 to indicate communications port to use.\n");
    pc_printf("  Filename to transfer. Drive and Directory are optional.\n");
    pc_printf("  D - Use Directvideo for Status Screen.\n");
    pc_printf("  F - Enable FIFO buffer on 16550 UART.\n");
    pc_printf("  L - Disable Activity Log.\n");
    pc_printf("  S - Enable Sound (beeps) at transfer end.\n");
    pc_printf("\n Here are some samples of how to call ZEMLAN:\n\n");
    pc_printf(" ZEMLAN S4 [Drv][Dir]<filename.typ> {/D}  (send via COM4 DirectVideo)\n");
    pc_printf(" ZEMLAN R3 [Drv][Dir]<filename.typ> {/DF} (recv via COM3 Direct Vid/FIFO)\n");
    pc_printf(" ZEMLAN S2 [Drv][Dir]<filename.typ> {/L}  (send via COM2 BIOS Vid/No Log)\n");
    pc_printf(" ZEMLAN R4 [Drv][Dir]<filename.typ> {/S}  (recv via COM4 BIOS Vid/Sound On)\n\n");
}

// Reads argv[2] without a test, so the caller must already have made sure that two arguments
// follow the program name.
bool read_arguments(int argc, char** argv) {
    // Only the first two characters of the first word count.
    const char* first = argv[1];
    run_state.mode_letter = char_upper(first[0]);
    // With an empty first word, first[1] would lie beyond its terminator. The zero stored instead
    // is below '1', so parse_options rejects it.
    run_state.port_digit = first[0] != '\0' ? first[1] : '\0';
    if (!copy_argument(run_state.file_name, argv[2], "File name")) {
        return false;
    }
    // The option word is honoured only as the third and last argument.
    run_state.option_word_given = argc == 4;
    if (run_state.option_word_given &&
        !copy_argument(run_state.option_text, argv[3], "Option word")) {
        return false;
    }
    return true;
}

bool parse_options() {
    if (run_state.mode_letter != 'S' && run_state.mode_letter != 'R') {
        return false;
    }
    const uint8_t digit = static_cast<uint8_t>(run_state.port_digit);
    if (!(digit > '0') || !(digit < '5')) {
        return false;
    }
    if (run_state.option_word_given) {
        // Upper-casing in place lets /df work like /DF. Each letter is looked for anywhere in the
        // word, so order and the slash do not matter, and unknown letters are ignored.
        text_upper(run_state.option_text);
        Options& options = run_state.options;
        if (text_contains(run_state.option_text, 'D')) {
            options.direct_video = true;
        }
        if (text_contains(run_state.option_text, 'F')) {
            options.fifo_enabled = true;
        }
        // This letter switches something off, because run_state_reset starts with the log on.
        if (text_contains(run_state.option_text, 'L')) {
            options.log_enabled = false;
        }
        if (text_contains(run_state.option_text, 'S')) {
            options.sound_enabled = true;
        }
    }
    return true;
}

// Both modes try to open the file for reading; a send needs this to succeed and a receive needs it
// to fail.
bool check_file() {
    text_copy(name_buffer, run_state.file_name, name_buffer_size);
    PcFile file = pc_no_file;
    file_open_read(file);
    if (run_state.mode_letter == 'S') {
        if (file_error) {
            pc_printf("\n");
            pc_printf("  %s NOT found!\n", run_state.file_name);
            return false;
        }
        // A device, a directory or a pipe has no size to send and may never
        // end; a size beyond 31 bits cannot be counted. Both are refused
        // before the port is touched.
        const bool regular = pc_file_is_regular(file);
        // The length needs the open handle, so it is taken before the close.
        run_state.file_size = regular ? pc_file_length(file) : -1;
        pc_file_close(file);
        if (!regular || run_state.file_size < 0) {
            pc_printf("\n");
            pc_printf(regular ? "  %s is too large to send!\n" : "  %s is not a regular file!\n",
                      run_state.file_name);
            // log_error puts the log's name into name_buffer, so messages here take the name from
            // run_state.
            log_error(regular ? " *** File too large to send!" : " *** Not a regular file!");
            return false;
        }
        // An empty file counts as a multiple too, since 0 leaves no remainder.
        run_state.size_is_block_multiple = run_state.file_size % BLOCK_SIZE == 0;
        return true;
    }
    // A failed open for whatever reason passes as absent. The later create still refuses an
    // existing name.
    if (!file_error) {
        pc_file_close(file);
        pc_printf("%s already exists!\n", run_state.file_name);
        pc_wait_ms(exists_pause_ms);
        pc_exit(1);
    }
    return true;
}
