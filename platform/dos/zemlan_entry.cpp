// ZEMLAN.COM's entry: the start-up hands the command line to the program.

#include "frontend/run_driver.h"
#include "platform/dos/dos.h"

int program_main(int argc, char** argv) {
    return zemlan_main(argc, argv);
}
