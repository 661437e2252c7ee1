/*
 * Calls a main-style function on a machine the caller supplies; a normal return or a thrown
 * ProcessExit both end as a status, and recorded strict faults become an exception.
 */
#include "platform/host/testing/harness.h"

#include <stdexcept>

namespace vpc {

ProcessResult run_program(Machine& machine, const std::vector<std::string>& args,
                          ProgramMain program) {
    CurrentMachine current(machine);
    // The program may write into its argument strings, as C allows.
    std::vector<std::string> storage(args);
    std::vector<char*> argv;
    for (std::string& arg : storage) {
        argv.push_back(arg.data());
    }
    // Not counted in argc: three arguments give argc 3 and four pointers.
    argv.push_back(nullptr);

    ProcessResult result;
    machine.start_program();
    try {
        result.status = program(static_cast<int>(storage.size()), argv.data());
        machine.finish(result.status);
    } catch (const ProcessExit& exit) {
        result.status = exit.status;
        result.called_exit = true;
    }
    // Tested before the output is taken, so a faulted run yields no result.
    if (!machine.strict_faults().empty()) {
        throw std::logic_error(machine.strict_faults_text());
    }
    result.stdout_text = machine.terminal().take_stdout();
    result.stderr_text = machine.terminal().take_stderr();
    return result;
}

}  // namespace vpc
