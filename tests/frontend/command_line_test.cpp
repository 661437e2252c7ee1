// The command line as a user meets it: exact output, exit status, and a port
// that is never touched when the run is refused.
#include "frontend/command_line.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "frontend/run_driver.h"
#include "frontend/run_state.h"
#include "platform/host/testing/harness.h"
#include "tests/frontend/scratch_dir.h"

namespace {

// Checks the program's command line at two levels. Most tests go through run, which starts the
// whole program on a simulated machine with four wired ports and keeps its result, whether a port
// was opened and the clock reading. The last two call the argument, option and file checks
// directly and read the outcome from the global run_state, which has to be reset before each case.
// Files live in a scratch directory, so a test can also show what was left untouched.
const std::string usage_text =
    "\n ZEMLAN 2.18 05-JAN-92 "
    "\n The required command line information is:\n"
    "  S for Send File or R for Receive File.\n"
    "  1 thru 4 to indicate communications port to use.\n"
    "  Filename to transfer. Drive and Directory are optional.\n"
    "  D - Use Directvideo for Status Screen.\n"
    "  F - Enable FIFO buffer on 16550 UART.\n"
    "  L - Disable Activity Log.\n"
    "  S - Enable Sound (beeps) at transfer end.\n"
    "\n Here are some samples of how to call ZEMLAN:\n\n"
    " ZEMLAN S4 [Drv][Dir]<filename.typ> {/D}  (send via COM4 DirectVideo)\n"
    " ZEMLAN R3 [Drv][Dir]<filename.typ> {/DF} (recv via COM3 Direct Vid/FIFO)\n"
    " ZEMLAN S2 [Drv][Dir]<filename.typ> {/L}  (send via COM2 BIOS Vid/No Log)\n"
    " ZEMLAN R4 [Drv][Dir]<filename.typ> {/S}  (recv via COM4 BIOS Vid/Sound On)\n\n";

struct Outcome {
    vpc::ProcessResult result;
    bool port_touched;
    vpc::Nanos elapsed;
};

Outcome run(const std::vector<std::string>& args) {
    vpc::Machine machine(vpc::MachineConfig{.simulated = true, .strict = true});
    auto line = std::make_shared<vpc::TestLine>();
    for (int port = 0; port < 4; ++port) {
        machine.wire(port, port == 0 ? line : std::make_shared<vpc::TestLine>());
    }
    // Braced initialisers are evaluated from left to right, so the program has finished before the
    // clock is read for `elapsed`.
    Outcome r{vpc::run_program(machine, args, zemlan_main), false, machine.clock().now()};
    for (int port = 0; port < 4; ++port) {
        // Looks at all four ports and not just the one named in the arguments, so opening a wrong
        // port is noticed too.
        r.port_touched = r.port_touched || machine.line_opened(port);
    }
    return r;
}

// One character more than the longest name or option word accepted.
const std::string forty_one(41, 'N');

}  // namespace

TEST(CommandLine, RefusedRunsShowTheUsageTextAndTouchNothing) {
    ScratchDir dir;
    ScratchDir::write("FILE", "x");
    // Besides missing words, the list holds a wrong direction letter, the digits 0 and 5 just
    // outside the range 1 to 4, and a colon where the digit belongs.
    const std::vector<std::vector<std::string>> refused = {
        {"zemlan"},
        {"zemlan", "S"},
        {"zemlan", "S1"},
        {"zemlan", "S", "FILE"},  // no port digit
        {"zemlan", "X1", "FILE"},
        {"zemlan", "S0", "FILE"},
        {"zemlan", "S5", "FILE"},
        {"zemlan", "r:", "FILE"},
    };
    for (const auto& args : refused) {
        const Outcome r = run(args);
        const std::string shown = args.size() > 1 ? args[1] : "(none)";
        EXPECT_EQ(r.result.status, 1) << shown;
        EXPECT_EQ(r.result.stdout_text, usage_text) << shown;
        EXPECT_FALSE(r.port_touched) << shown;
    }
    EXPECT_EQ(ScratchDir::read("FILE"), "x");
    // Refusal must come before the error and log files are created, not only before the port is
    // opened.
    EXPECT_FALSE(ScratchDir::exists("ZEMLAN.ERR"));
    EXPECT_FALSE(ScratchDir::exists("ZEMLAN.LOG"));
}

TEST(CommandLine, OverlongNameOrOptionWordIsRefusedNotShortened) {
    ScratchDir dir;
    Outcome r = run({"zemlan", "S1", forty_one});
    EXPECT_EQ(r.result.status, 1);
    // The particular reason comes first and the full usage text follows it.
    EXPECT_EQ(r.result.stdout_text,
              "\n  File name longer than 40 characters: " + forty_one + "\n" + usage_text);
    EXPECT_FALSE(r.port_touched);

    // The slash counts towards the length: with 40 letters behind it the word has 41 characters.
    r = run({"zemlan", "R1", "FILE", "/" + std::string(40, 'D')});
    EXPECT_EQ(r.result.status, 1);
    EXPECT_NE(r.result.stdout_text.find("Option word longer than 40 characters"),
              std::string::npos);
    EXPECT_FALSE(ScratchDir::exists("FILE"));
}

TEST(CommandLine, MissingFileToSend) {
    ScratchDir dir;
    // The lowercase letter is accepted; the run gets past the argument check and fails on the
    // missing file, so no usage text is shown.
    const Outcome r = run({"zemlan", "s1", "NOFILE.TXT"});
    EXPECT_EQ(r.result.status, 1);  // a failure, not success
    EXPECT_EQ(r.result.stdout_text, "\n  NOFILE.TXT NOT found!\n");
    EXPECT_FALSE(r.port_touched);
}

TEST(CommandLine, ExistingFileToReceiveIsLeftAlone) {
    ScratchDir dir;
    ScratchDir::write("HERE.TXT", "keep me");
    const Outcome r = run({"zemlan", "R2", "HERE.TXT"});
    EXPECT_EQ(r.result.status, 1);
    EXPECT_EQ(r.result.stdout_text, "HERE.TXT already exists!\n");
    // The wait is measured on the machine's clock and not on that of the test run.
    EXPECT_GE(r.elapsed, 2 * vpc::one_second);  // the user gets time to read it
    EXPECT_FALSE(r.port_touched);
    EXPECT_EQ(ScratchDir::read("HERE.TXT"), "keep me");
}

struct OptionCase {
    std::vector<std::string> args;
    bool direct_video, fifo, log, sound;
};

TEST(CommandLine, OptionLettersAnywhereInTheThirdAndLastWord) {
    // D, F and S switch something on while L switches the log off, in either case and with other
    // letters ignored. Repeating a letter, as in /DD, does not toggle it back. With a further word
    // after /D the options are not read at all, and in S12 only the first digit counts.
    const OptionCase cases[] = {
        {{"zemlan", "S1", "F", "/dfls"}, true, true, false, true},
        {{"zemlan", "S1", "F", "SLFD"}, true, true, false, true},
        {{"zemlan", "S1", "F", "xdxfxlxs"}, true, true, false, true},
        {{"zemlan", "S1", "F", "/Q"}, false, false, true, false},
        {{"zemlan", "S1", "F", "/DD"}, true, false, true, false},
        {{"zemlan", "S1", "F", "/D", "EXTRA"}, false, false, true, false},
        {{"zemlan", "S12", "F"}, false, false, true, false},
    };
    for (const OptionCase& c : cases) {
        std::vector<char*> argv;
        // The arguments are handed over as writable char pointers, so they point into a copy and
        // the constant case table stays out of reach.
        std::vector<std::string> copies = c.args;
        for (std::string& s : copies) {
            argv.push_back(s.data());
        }
        // Options are kept in global state; without the reset, a letter from one case would still
        // be in force in the next.
        run_state_reset();
        ASSERT_TRUE(read_arguments(static_cast<int>(argv.size()), argv.data()));
        ASSERT_TRUE(parse_options()) << c.args.back();
        const Options& o = run_state.options;
        EXPECT_EQ(o.direct_video, c.direct_video) << c.args.back();
        EXPECT_EQ(o.fifo_enabled, c.fifo) << c.args.back();
        EXPECT_EQ(o.log_enabled, c.log) << c.args.back();
        EXPECT_EQ(o.sound_enabled, c.sound) << c.args.back();
        EXPECT_EQ(run_state.port_digit, '1');
    }
}

TEST(CommandLine, FileSizeAndBlockMultiple) {
    ScratchDir dir;
    const struct {
        size_t size;
        // The sizes sit at the edges: an empty file counts as a multiple, and one byte past 4096
        // no longer does.
        bool multiple;
    } cases[] = {{0, true}, {1, false}, {4096, true}, {4097, false}};
    vpc::Machine machine(vpc::MachineConfig{.simulated = true, .strict = true});
    // check_file is called directly here and not through run_program, so the machine is made
    // current by hand for the length of the test.
    vpc::CurrentMachine current(machine);
    for (const auto& c : cases) {
        ScratchDir::write("SIZED", std::string(c.size, 'z'));
        run_state_reset();
        // Mode and name are filled in directly, standing in for read_arguments; 'S' makes this a
        // send, for which the file has to exist.
        run_state.mode_letter = 'S';
        std::strcpy(run_state.file_name, "SIZED");
        ASSERT_TRUE(check_file());
        EXPECT_EQ(run_state.file_size, static_cast<int32_t>(c.size));
        EXPECT_EQ(run_state.size_is_block_multiple, c.multiple) << c.size;
    }
}
