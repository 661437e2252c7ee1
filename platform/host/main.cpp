// The zemlan program on Linux: builds the virtual PC from the environment and
// runs the program on it.
//
// ZEMLAN_COM1..ZEMLAN_COM4 say what is behind each port: "none" for no
// cable, or a target for make_line (a device path, tcp:HOST:PORT,
// listen:[HOST:]PORT), optionally ending in ",baud=N" to start the UART at
// that speed as the DOS MODE command would have left it (a device sets the
// UART's speed itself; a ",baud" there must agree with it). Unset means the
// PC's own port, /dev/ttyS0../dev/ttyS3. Nothing is opened until the program
// touches the port.
// "absent" stands for no UART at all: every register reads FFh.
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "frontend/command_line.h"
#include "frontend/run_driver.h"
#include "frontend/run_state.h"
#include "platform/host/lines/make_line.h"
#include "platform/host/lines/no_cable_line.h"
#include "platform/host/machine.h"
#include "platform/host/run_report.h"
#include "platform/pc.h"

namespace {

constexpr const char* baud_option = ",baud=";

bool colour_terminal() {
    const char* no_color = std::getenv("NO_COLOR");
    const char* term = std::getenv("TERM");
    if (no_color != nullptr && no_color[0] != '\0') {
        return false;
    }
    return term == nullptr || std::strcmp(term, "dumb") != 0;
}

// Splits ",baud=N" off `target`; false with a reason when N is unusable.
bool take_divisor(std::string& target, uint16_t& divisor, std::string& error) {
    divisor = 0;
    const size_t at = target.rfind(baud_option);
    if (at == std::string::npos) {
        return true;
    }
    const std::string digits = target.substr(at + std::strlen(baud_option));
    target.erase(at);
    char* end = nullptr;
    const unsigned long baud = std::strtoul(digits.c_str(), &end, 10);
    if (digits.empty() || *end != '\0' || baud == 0 || baud > vpc::uart_clock_baud ||
        vpc::uart_clock_baud % baud != 0) {
        error = "baud=" + digits +
                " is not a rate the UART can run at (115200 divided by a whole number)";
        return false;
    }
    divisor = static_cast<uint16_t>(vpc::uart_clock_baud / baud);
    return true;
}

bool wire_from_environment(vpc::Machine& machine) {
    for (int port = 0; port < vpc::Machine::port_count; ++port) {
        const std::string name = "ZEMLAN_COM" + std::to_string(port + 1);
        const char* value = std::getenv(name.c_str());
        std::string target = value != nullptr ? value : "/dev/ttyS" + std::to_string(port);
        uint16_t divisor = 0;
        std::string error;
        if (!take_divisor(target, divisor, error)) {
            std::fprintf(stderr, "zemlan: %s: %s\n", name.c_str(), error.c_str());
            return false;
        }
        if (target == "absent") {
            machine.uart(port).set_absent(true);
            target = "none";
        }
        if (target == "none") {
            machine.wire_lazily(
                port, target, [](std::string&) { return std::make_unique<vpc::NoCableLine>(); },
                divisor);
        } else {
            machine.wire_lazily(
                port, target,
                [target](std::string& reason) { return vpc::make_line(target, reason); }, divisor);
        }
        // DTR and RTS up, as an earlier run leaves them: two ends whose
        // carrier is the other's DTR would otherwise each wait for the other.
        machine.uart(port).preset_modem_control(mcr_dtr | mcr_rts);
    }
    return true;
}

constexpr const char* wiring_help =
    "\n On Linux each COM port's cable is set outside the command line:\n"
    "  ZEMLAN_COM1 .. ZEMLAN_COM4 (unset: /dev/ttyS0 .. /dev/ttyS3)\n"
    "    /dev/ttyUSB0            a serial device or pseudo-terminal, as stty left it\n"
    "    tcp:HOST:PORT           connect to a TCP peer\n"
    "    listen:[HOST:]PORT      wait for one TCP peer (host 127.0.0.1 unless given)\n"
    "    none                    no cable\n"
    "  tcp: and listen: take ,raw (the default) or ,dosbox (DOSBox's null-modem\n"
    "  framing); any value may end in ,baud=N, the UART's speed (default 9600).\n"
    "  Example: ZEMLAN_COM1=tcp:127.0.0.1:5000,baud=115200 zemlan S1 REPORT.TXT\n"
    "\n ESC or Ctrl-X cancels; Ctrl-C, SIGTERM and SIGHUP end the run. Exit status\n"
    " 0 when the file went across whole, 1 otherwise. Logs: ZEMLAN.LOG and\n"
    " ZEMLAN.ERR in the current directory. --version prints the version.\n\n";

// --help, -h and --version answer and end the process; they are no mode
// letter the program would take, so nothing else changes.
bool answer_convention(int argc, char** argv, vpc::Machine& machine) {
    if (argc != 2) {
        return false;
    }
    const std::string word = argv[1];
    if (word == "--version") {
        std::string version = version_text;
        version.erase(version.find_last_not_of(' ') + 1);
        std::printf("zemlan %s\n", version.c_str());
        return true;
    }
    if (word != "--help" && word != "-h") {
        return false;
    }
    {
        vpc::CurrentMachine current(machine);
        print_usage();
    }
    std::fputs("Usage: zemlan S|R<port 1-4> <file> [<options>]    zemlan --help | --version\n",
               stdout);
    std::fputs(machine.terminal().take_stdout().c_str(), stdout);
    std::fputs(wiring_help, stdout);
    return true;
}

// A record in the error log as the program writes its own: a blank line,
// the version and time, the text; lines end in CR LF.
void log_line_failure(const std::string& failure) {
    char stamp[64];
    const time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    strftime(stamp, sizeof stamp, "%a %b %d %H:%M:%S %Y", &local);
    std::ofstream log("ZEMLAN.ERR", std::ios::binary | std::ios::app);
    log << "\r\nVersion: " << version_text << "on " << stamp << "\r\n" << failure << "\r\n";
}

// Standard input, output and error closed by whoever started us: the next
// descriptors opened (a socket, the copy) would take their numbers, and the
// keyboard would read the line, the screen write into the copy. /dev/null
// holds each place instead.
bool hold_standard_descriptors() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) == -1 &&
            open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY) != fd) {
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (!hold_standard_descriptors()) {
        return 1;
    }
    {
        vpc::Machine usage_machine(vpc::MachineConfig{.simulated = true});
        if (answer_convention(argc, argv, usage_machine)) {
            return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
        }
    }
    // The end-to-end tests run the program on the strict PC (timer and
    // keyboard interrupts, entry latency, interrupts-off stretches, real
    // overruns); a test setting, so it is not in the help text.
    const char* strict = std::getenv("ZEMLAN_STRICT_PC");
    vpc::Machine machine(vpc::MachineConfig{.colour = colour_terminal(),
                                            .host_process = true,
                                            .strict = strict != nullptr && strict[0] == '1'});
    if (!wire_from_environment(machine)) {
        return 1;
    }
    vpc::RunReport report;
    machine.set_reports(vpc::HostReports{
        .waiting = &vpc::RunReport::waiting_line,
        .wired = &vpc::RunReport::wiring_line,
        .line_failed = log_line_failure,
        .progress = [&report] { return report.progress_line(); },
        .finished = [&report](const vpc::RunEnd& end) { return report.final_line(end); },
    });
    vpc::CurrentMachine current(machine);
    machine.start_host_process();
    machine.start_program();
    pc_exit(static_cast<uint8_t>(zemlan_main(argc, argv)));
}
