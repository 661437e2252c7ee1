// A port with no cable: no modem inputs, bytes sent vanish.
#pragma once

#include <string>

#include "platform/host/line.h"

namespace vpc {

class NoCableLine : public Line {
public:
    bool open(std::string& /*error*/) override { return true; }
    void set_outputs(ModemOutputs /*outputs*/, Nanos /*now*/) override {}
    void transmit(uint8_t /*byte*/, Nanos /*now*/) override {}
    bool receive(uint8_t& /*byte*/, Nanos /*now*/) override { return false; }
    ModemInputs inputs(Nanos /*now*/) override { return ModemInputs{}; }
};

}  // namespace vpc
