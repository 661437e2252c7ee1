#include "frontend/run_driver.h"

#include "platform/pc.h"

int zemlan_main(int argc, char** argv) {
    (void)argc;
    (void)argv;
    pc_printf("ZEMLAN: not built yet\n");
    return 1;
}
