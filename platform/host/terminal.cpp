#include "platform/host/terminal.h"

#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/host/files.h"

namespace vpc {

volatile sig_atomic_t break_signal = 0;

namespace {

constexpr Nanos screen_interval = 50 * one_ms;
constexpr Nanos stdin_interval = 10 * one_ms;

struct termios saved_termios;
volatile sig_atomic_t termios_saved = 0;
volatile sig_atomic_t window_resized = 0;

void on_break_signal(int number) {
    if (break_signal) {
        // A second signal while the first is still being handled: leave now,
        // with no partial copy left behind.
        restore_terminal_now();
        remove_unfinished_file_now();
        _exit(1);
    }
    break_signal = number;
}

void on_window_change(int) {
    window_resized = 1;
}

// False when the terminal was left alone (none, or not in its foreground:
// a job in the background that changed its modes would be stopped).
bool enter_raw_keyboard() {
    if (termios_saved) {
        return true;
    }
    if (!isatty(STDIN_FILENO) || !in_terminal_foreground()) {
        return false;
    }
    struct termios raw;
    if (tcgetattr(STDIN_FILENO, &saved_termios) != 0) {
        return false;
    }
    raw = saved_termios;
    // Keys arrive one by one, unechoed; Ctrl-C, Ctrl-S/Q and CR come through as
    // bytes. Output processing stays on so a newline still returns the carriage.
    raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO | ISIG | IEXTEN));
    raw.c_iflag &= static_cast<tcflag_t>(~(ICRNL | INLCR | IGNCR | IXON));
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    termios_saved = 1;
    tcsetattr(STDIN_FILENO, TCSANOW, &raw);
    return true;
}

}  // namespace

bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        text.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

void restore_terminal_now() {
    leave_alternate_screen_now();
    if (termios_saved) {
        tcsetattr(STDIN_FILENO, TCSANOW, &saved_termios);
        termios_saved = 0;
    }
}

bool in_terminal_foreground() {
    const pid_t foreground = tcgetpgrp(STDIN_FILENO);
    return foreground < 0 || foreground == getpgrp();
}

void HostTerminal::start() {
    stdout_is_terminal_ = isatty(STDOUT_FILENO) != 0;
    stdin_is_terminal_ = isatty(STDIN_FILENO) != 0;
    stdin_open_ = true;
    // The program's busy waits sleep until the next character time, a tenth
    // of a millisecond at 115200 baud: the kernel's default 50 us of timer
    // slack would make every such wake-up late.
    prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
    if (stdin_is_terminal_ && !enter_raw_keyboard()) {
        stdin_open_ = false;
    }
    if (stdout_is_terminal_ && !in_terminal_foreground()) {
        stdout_is_terminal_ = false;
    }
    std::atexit(restore_terminal_now);
    struct sigaction action {};
    action.sa_handler = on_break_signal;
    sigemptyset(&action.sa_mask);
    // Every signal that would end the process by default ends the run
    // instead, the partial copy deleted and the terminal put back; those
    // that dump core stay as they are (a fault in the program itself).
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM,
                                    SIGVTALRM, SIGPROF, SIGXCPU, SIGPOLL}) {
        sigaction(signal_number, &action, nullptr);
    }
    action.sa_handler = on_window_change;
    sigaction(SIGWINCH, &action, nullptr);
    // A closed pipe on standard output must not kill the run mid-transfer,
    // nor a file size limit: a write past it fails instead, and the run
    // goes the way of a full disk (no copy kept, the far end told).
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
}

std::string HostTerminal::break_signal_name() const {
    switch (host_process_ ? break_signal : 0) {
        case 0:
            return {};
        case SIGINT:
            return "SIGINT (Ctrl-C)";
        case SIGHUP:
            return "SIGHUP (the terminal went away)";
        default:
            if (const char* name = sigabbrev_np(break_signal); name != nullptr) {
                return std::string("SIG") + name;
            }
            return "signal " + std::to_string(break_signal);
    }
}

void HostTerminal::look_after_screen(Nanos now) {
    if (!window_resized) {
        return;
    }
    window_resized = 0;
    int columns = 0;
    int rows = 0;
    if (mirror_.active() && terminal_size(columns, rows)) {
        mirror_.resize(console_, columns, rows);
        last_draw_ = now;
    }
}

// ---- Keyboard --------------------------------------------------------------------

bool HostTerminal::pump_stdin(Keyboard& keyboard, Nanos now, bool& ctrl_c) {
    last_stdin_check_ = now;
    bool any = false;
    if (!host_process_ || !stdin_open_) {
        return any;
    }
    // An ESC that nothing followed is a key of its own.
    for (const char key : stdin_is_terminal_ ? key_decoder_.flush(now) : std::string()) {
        keyboard.press(static_cast<uint8_t>(key), now);
        any = true;
    }
    for (;;) {
        pollfd fd{STDIN_FILENO, POLLIN, 0};
        if (poll(&fd, 1, 0) <= 0) {
            return any;
        }
        uint8_t buffer[256];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n <= 0) {
            stdin_open_ = false;  // end of input: no more keys
            return any;
        }
        // From a terminal, escape sequences (arrow keys) are no keys of the
        // PC's, and Ctrl-C is a break.
        const std::string keys =
            stdin_is_terminal_
                ? key_decoder_.feed(buffer, static_cast<size_t>(n), now)
                : std::string(reinterpret_cast<char*>(buffer), static_cast<size_t>(n));
        for (const char key : keys) {
            constexpr uint8_t key_ctrl_c = 0x03;
            if (stdin_is_terminal_ && static_cast<uint8_t>(key) == key_ctrl_c) {
                ctrl_c = true;
            } else {
                keyboard.press(static_cast<uint8_t>(key), now);
            }
        }
        any = true;
    }
}

bool HostTerminal::stdin_due(Nanos now) const {
    return host_process_ && now - last_stdin_check_ >= stdin_interval;
}

int HostTerminal::stdin_fd() const {
    return host_process_ && stdin_open_ ? STDIN_FILENO : -1;
}

// ---- Screen ----------------------------------------------------------------------

Nanos HostTerminal::screen_due() const {
    if (!mirror_.active() || mirror_.drawn_version() == console_.version()) {
        return never;
    }
    return last_draw_ + screen_interval;
}

void HostTerminal::refresh_screen(Nanos now, bool force) {
    if (!mirror_.active() || mirror_.drawn_version() == console_.version()) {
        return;
    }
    if (force || now - last_draw_ >= screen_interval) {
        mirror_.refresh(console_);
        last_draw_ = now;
    }
}

void HostTerminal::start_mirror(Nanos now) {
    plain_break_due_ = true;
    if (host_process_ && stdout_is_terminal_ && !mirror_.active() && !finished_ &&
        in_terminal_foreground()) {
        std::fflush(stdout);
        mirror_.start(console_);
        last_draw_ = now;
    }
}

// ---- Output ----------------------------------------------------------------------

std::string HostTerminal::last_printed_line() const {
    return printing_line_.find_first_not_of(" \r") != std::string::npos ? printing_line_
                                                                        : printed_line_;
}

void HostTerminal::print(std::string_view text) {
    for (const char c : text) {
        if (c != '\n') {
            printing_line_ += c;
        } else if (printing_line_.find_first_not_of(" \r") != std::string::npos) {
            printed_line_ = std::exchange(printing_line_, {});
        }
    }
    // Plain bytes into a pipe or file, and onto the terminal until the
    // screen is mirrored there; never an escape code.
    if (!host_process_ || !stdout_is_terminal_ || !mirror_.active()) {
        write_stdout(text);
    }
}

void HostTerminal::write_stdout(std::string_view text) {
    if (!host_process_) {
        stdout_text_ += text;
        return;
    }
    // Plain text reads as lines: a message placed elsewhere on the screen
    // starts a line of its own.
    if (plain_break_due_ && plain_line_open_ && !text.empty()) {
        write_all(STDOUT_FILENO, "\n");
    }
    plain_break_due_ = false;
    if (!text.empty()) {
        plain_line_open_ = text.back() != '\n';
    }
    write_all(STDOUT_FILENO, text);
}

void HostTerminal::write_stdout_line(std::string_view line) {
    plain_break_due_ = true;
    write_stdout(line);
}

void HostTerminal::write_stderr(std::string_view text) {
    if (host_process_) {
        write_all(STDERR_FILENO, text);
    } else {
        stderr_text_ += text;
    }
}

void HostTerminal::bell() {
    if (host_process_ && stdout_is_terminal_) {
        write_all(STDOUT_FILENO, "\a");
    }
}

void HostTerminal::finish() {
    if (finished_) {
        return;
    }
    finished_ = true;
    if (!host_process_) {
        return;
    }
    if (mirror_.active()) {
        mirror_.finish(console_);
    } else if (plain_line_open_) {
        write_all(STDOUT_FILENO, "\n");
    }
    restore_terminal_now();
}

}  // namespace vpc
