// A serial device's own speed sets the virtual UART's: the port comes up at
// what stty left, and a ,baud that says otherwise is refused by name.
#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <string>

#include "platform/host/lines/tty_line.h"
#include "tests/vpc/vpc_fixture.h"

namespace vpc_test {
namespace {

// A pseudo-terminal whose slave the test holds open at a speed set as stty
// would set it.
struct PtyAtSpeed {
    int master = -1;
    int keeper = -1;
    std::string slave_path;

    explicit PtyAtSpeed(speed_t speed) {
        master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        grantpt(master);
        unlockpt(master);
        slave_path = ptsname(master);
        keeper = ::open(slave_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        termios settings{};
        tcgetattr(keeper, &settings);
        cfsetispeed(&settings, speed);
        cfsetospeed(&settings, speed);
        tcsetattr(keeper, TCSANOW, &settings);
    }
    ~PtyAtSpeed() {
        ::close(keeper);
        ::close(master);
    }
};

int touches_com1(int, char**) {
    (void)pc_inb(com1 + uart_lcr);
    return 0;
}

TEST(DeviceSpeed, TheDevicesSpeedSetsTheDivisorAndADisagreeingBaudIsRefused) {
    struct Case {
        speed_t device;
        uint16_t baud_divisor;  // from ,baud=N; 0 for none
        uint16_t divisor;       // expected; 0: refused
        const char* error;
    };
    const Case cases[] = {
        {B115200, 0, 1, ""},
        {B19200, 0, 6, ""},
        {B9600, 0, 12, ""},
        {B110, 0, 1047, ""},
        {B115200, 1, 1, ""},  // ,baud=115200 agrees
        {B115200, 12, 0,
         ",baud=9600 disagrees with the device's own speed, 115200 bit/s: set the speed with "
         "stty and leave ,baud off"},
        {B230400, 0, 0,
         "the device runs at 230400 bit/s; the PC's UART goes up to 115200 (set the speed with "
         "stty)"},
    };
    for (const Case& c : cases) {
        PtyAtSpeed pty(c.device);
        vpc::Machine machine(vpc::MachineConfig{.simulated = true});
        const std::string path = pty.slave_path;
        machine.wire_lazily(
            0, path, [path](std::string&) { return std::make_unique<vpc::TtyLine>(path); },
            c.baud_divisor);
        const vpc::ProcessResult r = vpc::run_program(machine, {"zemlan"}, touches_com1);
        const std::string label = "device code " + std::to_string(c.device) + ", divisor " +
                                  std::to_string(c.baud_divisor);
        if (c.divisor != 0) {
            EXPECT_EQ(r.status, 0) << label << ": " << r.stderr_text;
            EXPECT_EQ(machine.uart(0).divisor(), c.divisor) << label;
        } else {
            EXPECT_EQ(r.status, 1) << label;
            EXPECT_EQ(r.stderr_text, "zemlan: COM1 (" + path + "): " + c.error + "\n") << label;
        }
        // The user's settings are back, speed and all.
        termios after{};
        tcgetattr(pty.keeper, &after);
        EXPECT_EQ(cfgetospeed(&after), c.device) << label;
    }
}

}  // namespace
}  // namespace vpc_test
