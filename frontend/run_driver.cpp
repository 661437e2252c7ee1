#include "frontend/run_driver.h"

#include "frontend/command_line.h"
#include "frontend/file_routines.h"
#include "frontend/logs.h"
#include "frontend/run_state.h"
#include "frontend/status_screen.h"
#include "platform/pc.h"
#include "protocol/receiver.h"
#include "protocol/sender.h"
#include "protocol/synchronise.h"
#include "serial/byte_io.h"
#include "serial/keys.h"
#include "serial/port.h"

namespace {

enum : uint16_t {
    beep_hertz = 440,
    beep_ms = 300,
};

// A receive that does not end complete must not leave a partial file.
void delete_partial_receive() {
    if (!run_state.sending) {
        file_delete(run_state.file_name);
    }
}

// 0 only for a file that went across completely.
int exit_status() {
    if (run_state.sending) {
        return run_state.send_complete && !run_state.send_failed ? 0 : 1;
    }
    return run_state.last_block && !run_state.receiver_cancelled ? 0 : 1;
}

// True once the transfer is over and the copy closed: what is left (the
// beeps, the window, the port) decides nothing about the copy.
bool transfer_settled = false;

// The ending once the transfer has settled: the window goes, a copy that is
// not whole goes, the port is put back.
int end_settled_run() {
    status_close();
    if (run_state.receiver_cancelled) {
        delete_partial_receive();
    }
    port_close();
    return exit_status();
}

// A break (Ctrl-C, Ctrl-Break, a termination signal) ends the run here, at
// any point: the window goes, a receive that was cut short leaves no file,
// and the vector, the 8259 mask, the UART and the BIOS words are put back.
// One that comes once the transfer has settled cuts the ending short but
// leaves its outcome alone: a whole copy stays, with exit status 0.
void on_break() {
    pc_nosound();
    if (transfer_settled) {
        pc_exit(static_cast<uint8_t>(end_settled_run()));
    }
    // The far end hears a cancel as if ESC had been pressed, unless CTS is
    // down: then it could not take the bytes anyway.
    if (port_is_open() && run_state.break_cancel_run != 0 && cts_present()) {
        send_repeated(CAN, run_state.break_cancel_run);
    }
    const bool had_transfer_file = run_state.transfer_file != pc_no_file;
    close_transfer_file();
    status_close();
    if (had_transfer_file) {
        delete_partial_receive();
    }
    port_close();
}

void end_beep() {
    for (int tone = 0; tone < 2; ++tone) {
        pc_sound(beep_hertz);
        pc_wait_ms(beep_ms);
        pc_nosound();
    }
}

bool bring_up_port() {
    run_state.stats.block_number = 1;
    run_state.length_field = 0;
    const uint8_t port_index = static_cast<uint8_t>(run_state.port_digit - '1');
    port_select(port_index);
    // An empty port reads FFh everywhere, carrier included: say so instead.
    if (!uart_present()) {
        char message[] = "No UART Found at COM?:\n";
        message[sizeof message - 4] = run_state.port_digit;
        log_error(message);
        pc_printf("%s", message);
        return false;
    }
    if (!carrier_present()) {
        log_error("Carrier NOT Detected!\n");
        pc_printf("Carrier NOT Detected!\n");
        ring_reset();
        return false;
    }
    ring_reset();
    port_open(port_index, run_state.options.fifo_enabled);
    if (carrier_present()) {
        ring_reset();
        return true;
    }
    log_error("Port Did NOT Initialize!\n");
    pc_printf("Port Did NOT Initialize!\n");
    port_close();
    ring_reset();
    return false;
}

}  // namespace

int zemlan_main(int argc, char** argv) {
    run_state_reset();
    port_state = PortState{};
    cancel_reset();
    transfer_settled = false;
    pc_on_break(on_break);

    if (argc - 1 < 2) {
        print_usage();
        return 1;
    }
    if (pc_peek_byte(bios_data_segment, bios_video_mode) == video_mode_monochrome) {
        run_state.frame_fg = 15;
        run_state.frame_bg = 0;
        run_state.text_fg = 15;
        run_state.text_bg = 0;
    } else {
        run_state.text_fg = 0;
        run_state.text_bg = 3;
    }
    if (!read_arguments(argc, argv) || !parse_options()) {
        print_usage();
        return 1;
    }
    con_set_direct_video(run_state.options.direct_video);
    if (!check_file()) {
        return 1;
    }
    if (!bring_up_port()) {
        return 1;
    }
    if (!synchronise()) {
        port_close();
        return 1;
    }
    status_draw();
    status_message("Allok! ");
    if (run_state.sending) {
        run_sender();
    } else {
        run_receiver();
    }
    if (!close_transfer_file() && !run_state.sending && !run_state.receiver_cancelled) {
        // The last buffered bytes could not be written: the copy is not whole.
        log_error(" *** Write to file failed! Disk full?");
        run_state.receiver_cancelled = true;
    }
    transfer_settled = true;
    if (run_state.options.sound_enabled) {
        end_beep();
    }
    return end_settled_run();
}
