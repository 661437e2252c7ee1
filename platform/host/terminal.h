// The host terminal: what the zemlan process has of the Linux terminal it
// runs in, or, inside a test, what the program wrote.
//
// Keyboard: while the run lasts, a terminal on standard input is put into a
// raw, no-echo mode (no signal keys, no CR translation) so that ESC, Ctrl-X
// and Ctrl-C reach the program as bytes; what comes in is pressed on the
// virtual keyboard, less the escape sequences of arrow and function keys
// (key_decoder.h). restore_terminal_now puts the terminal back and is safe
// to call from a signal handler or atexit.
//
// Output: plain text goes to standard output as lines; once the program
// places the cursor and standard output is a terminal, the screen is
// mirrored there instead (screen_mirror.h). The bell rings the terminal's.
//
// Signals: SIGINT, SIGTERM and SIGHUP ask the program to break off; a second
// one while the first is handled leaves at once.
//
// Not the whole process (tests): nothing of the host is touched, and what
// the program writes to standard output and error is kept in strings.
#pragma once

#include <csignal>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "platform/host/console.h"
#include "platform/host/key_decoder.h"
#include "platform/host/keyboard.h"
#include "platform/host/line.h"
#include "platform/host/screen_mirror.h"

namespace vpc {

// The number of the break signal that arrived (SIGINT, SIGTERM...), or 0.
extern volatile sig_atomic_t break_signal;

// Puts the keyboard back as it was found and leaves the alternate screen;
// async-signal-safe.
void restore_terminal_now();

// The process is in its terminal's foreground (or has no terminal on
// standard input): only then may it change the terminal's modes or read it.
bool in_terminal_foreground();

// Writes all of `text` to a descriptor, retrying short writes.
bool write_all(int fd, std::string_view text);

class HostTerminal {
public:
    HostTerminal(const Console& console, bool host_process, bool colour)
        : console_(console), host_process_(host_process), mirror_(colour) {}

    bool host_process() const { return host_process_; }
    // The zemlan process: raw keyboard, break signals, atexit restore. In
    // the background of its terminal it leaves the terminal alone: no raw
    // mode, no reads (which would stop the job), no mirrored screen.
    void start();
    // A break signal has arrived: asked at every platform call.
    bool break_signalled() const { return host_process_ && break_signal != 0; }
    // What the break signal was ("SIGTERM", ...); empty for none.
    std::string break_signal_name() const;
    // A resize (SIGWINCH) draws the screen anew.
    void look_after_screen(Nanos now);
    bool stdout_is_terminal() const { return stdout_is_terminal_; }
    // The program's last line on standard output with something on it.
    std::string last_printed_line() const;

    // Standard input: presses what it holds on `keyboard`. A Ctrl-C from a
    // terminal is a break instead (`ctrl_c`). True when anything came in.
    bool pump_stdin(Keyboard& keyboard, Nanos now, bool& ctrl_c);
    bool stdin_due(Nanos now) const;
    // The descriptor to wake on (a key may be Ctrl-C); -1 for none.
    int stdin_fd() const;

    // The program placed the cursor: from now on the screen is mirrored.
    void start_mirror(Nanos now);
    void refresh_screen(Nanos now, bool force);
    // When the mirror next wants drawing; `never` when nothing changed.
    Nanos screen_due() const;

    // Plain text from the program's standard output.
    void print(std::string_view text);
    void write_stdout(std::string_view text);
    // A line of the host's own among the program's plain output.
    void write_stdout_line(std::string_view line);
    void write_stderr(std::string_view text);
    void bell();

    // Not the whole process: what the program wrote.
    const std::string& stdout_text() const { return stdout_text_; }
    std::string take_stdout() { return std::exchange(stdout_text_, {}); }
    std::string take_stderr() { return std::exchange(stderr_text_, {}); }

    // Leaves the terminal as it was found, the cursor below the screen.
    void finish();

private:
    const Console& console_;
    bool host_process_;
    TerminalMirror mirror_;
    Nanos last_draw_ = 0;
    bool stdout_is_terminal_ = false;
    bool plain_line_open_ = false;  // plain output's last line has no line feed yet
    bool plain_break_due_ = false;  // the cursor was placed since the last plain output
    bool stdin_is_terminal_ = false;
    bool stdin_open_ = false;
    Nanos last_stdin_check_ = 0;
    KeyDecoder key_decoder_;
    std::string printing_line_;  // standard output since its last line feed
    std::string printed_line_;   // the last line with something on it
    bool finished_ = false;
    std::string stdout_text_;
    std::string stderr_text_;
};

}  // namespace vpc
