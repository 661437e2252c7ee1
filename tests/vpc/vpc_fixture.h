// A simulated machine with a scripted line on COM1, made current so tests can
// speak to it through pc.h exactly as the program does.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "platform/host/machine.h"
#include "platform/host/testing/harness.h"
#include "platform/host/testing/test_line.h"
#include "platform/host/testing/uart_recorder.h"
#include "platform/pc.h"

namespace vpc_test {

constexpr uint16_t com1 = 0x3F8;
constexpr uint16_t com2 = 0x2F8;
constexpr vpc::Nanos us = 1'000;

class SimulatedPc : public ::testing::Test {
protected:
    explicit SimulatedPc(uint32_t baud = 115200, vpc::MachineConfig config = {.simulated = true})
        : machine(config), line(std::make_shared<vpc::TestLine>()), current(machine) {
        machine.wire(0, line, baud);
        (void)in(uart_scratch);  // the program's first touch opens the line
    }

    uint8_t in(uint16_t reg) { return pc_inb(static_cast<uint16_t>(com1 + reg)); }
    void out(uint16_t reg, uint8_t value) { pc_outb(static_cast<uint16_t>(com1 + reg), value); }
    vpc::Uart& uart() { return machine.uart(0); }
    vpc::Nanos char_time() { return uart().character_time(); }

    vpc::Machine machine;
    std::shared_ptr<vpc::TestLine> line;
    vpc::CurrentMachine current;
    vpc::UartRecorder com1_writes{machine.uart(0)};
};

}  // namespace vpc_test
