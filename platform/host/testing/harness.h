// Running the whole program inside a test process, on a simulated machine.
//
//   vpc::Machine machine(vpc::MachineConfig{.simulated = true, .colour = true,
//                                           .start_time_of_day = 10 * 3600 * vpc::one_second,
//                                           .calendar_start = 708'000'000});
//   auto line = std::make_shared<vpc::TestLine>();
//   line->on_transmit = [&](uint8_t byte, vpc::Nanos at) { line->feed(at + delay, answer(byte)); };
//   machine.wire(0, line, 115200);      // COM1 at 115200 baud, as MODE left it
//   machine.keyboard().press(0x1B, 30 * vpc::one_second);
//   vpc::ProcessResult r = vpc::run_program(machine, {"zemlan", "S1", "FILE"}, zemlan_main);
//   r.status; r.stdout_text; r.stderr_text;
//   machine.console().row_text(14); machine.tones(); machine.clock().now();
//   machine.uart(0).peek(uart_ier);  // and register writes: uart_recorder.h
//   machine.pic().mask(); machine.vector(0x0C); machine.bios_word(bios_com3_base);
//
// run_program makes the machine current for the pc_* functions, runs main
// with the arguments, turns pc_exit into a returned status, puts back what
// the platform borrowed and hands over what the program wrote to standard
// output and standard error. Run a program once per Machine.
#pragma once

#include <string>
#include <vector>

#include "platform/host/machine.h"
#include "platform/host/testing/test_line.h"

namespace vpc {

struct ProcessResult {
    int status = 0;
    bool called_exit = false;  // ended through pc_exit rather than returning
    std::string stdout_text;
    std::string stderr_text;
};

using ProgramMain = int (*)(int argc, char** argv);

ProcessResult run_program(Machine& machine, const std::vector<std::string>& args,
                          ProgramMain program);

}  // namespace vpc
