/*
 * Compares two snapshots of the PC and returns a text for each setting that differs: vectors
 * first, then the interrupt mask, then port by port. An empty list means nothing was found
 * changed.
 */
#include "platform/host/pc_state.h"

#include <cstdio>

namespace vpc {

std::vector<std::string> changes_left(const PcState& found, const PcState& now, FarAddr entry) {
    std::vector<std::string> changes;
    for (int n = 0; n < PcState::vector_count; ++n) {
        // A vector equal to `entry` is reported even when it held the same value at the start,
        // because comparing the snapshots alone would miss it.
        if (now.vectors[n] != found.vectors[n] || now.vectors[n] == entry) {
            char text[32];
            std::snprintf(text, sizeof text, "vector %02Xh", static_cast<unsigned>(n));
            changes.emplace_back(text);
        }
    }
    if (now.pic_mask != found.pic_mask) {
        changes.emplace_back("the 8259 mask");
    }
    for (int port = 0; port < PcState::port_count; ++port) {
        const UartSetup& was = found.uarts[port];
        const UartSetup& is = now.uarts[port];
        const std::string com = "COM" + std::to_string(port + 1) + "'s ";
        if (is.ier != was.ier) {
            changes.push_back(com + "IER");
        }
        if (is.fifo_enabled != was.fifo_enabled) {
            changes.push_back(com + "FIFO");
        }
        // LCR and divisor share one text, so a port with both changed is listed once for them.
        if (is.lcr != was.lcr || is.divisor != was.divisor) {
            changes.push_back(com + "line control");
        }
        if (now.bios_com_words[port] != found.bios_com_words[port]) {
            changes.push_back("the BIOS word of COM" + std::to_string(port + 1));
        }
    }
    return changes;
}

}  // namespace vpc
