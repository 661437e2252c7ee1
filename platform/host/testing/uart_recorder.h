// Every register write the program makes to one UART, for tests: installed
// as the UART's write observer, so the shipped program keeps no history.
//
//   vpc::UartRecorder com1(machine.uart(0));
//   ... run the program ...
//   com1.register_written(uart_lcr); com1.dll_written(); com1.values_written(uart_mcr);
#pragma once

#include <cstdint>
#include <vector>

#include "platform/host/uart.h"

namespace vpc {

class UartRecorder {
public:
    explicit UartRecorder(Uart& uart) : uart_(uart) {
        uart_.set_write_observer([this](const UartWrite& write) { writes_.push_back(write); });
    }
    ~UartRecorder() { uart_.set_write_observer(nullptr); }
    UartRecorder(const UartRecorder&) = delete;
    UartRecorder& operator=(const UartRecorder&) = delete;

    const std::vector<UartWrite>& writes() const { return writes_; }
    // Whether the program wrote `reg` (an offset 0..7) in its ordinary
    // meaning (THR, IER, FCR, ...); the divisor latch is kept apart.
    bool register_written(uint16_t reg) const { return !values_written(reg).empty(); }
    bool dll_written() const { return latch_written(uart_data); }
    bool dlm_written() const { return latch_written(uart_ier); }
    // The values written to `reg` in its ordinary meaning, in order.
    std::vector<uint8_t> values_written(uint16_t reg) const {
        std::vector<uint8_t> values;
        for (const UartWrite& write : writes_) {
            if (write.reg == reg && !(write.dlab && reg <= uart_ier)) {
                values.push_back(write.value);
            }
        }
        return values;
    }

private:
    bool latch_written(uint16_t reg) const {
        for (const UartWrite& write : writes_) {
            if (write.reg == reg && write.dlab) {
                return true;
            }
        }
        return false;
    }

    Uart& uart_;
    std::vector<UartWrite> writes_;
};

}  // namespace vpc
