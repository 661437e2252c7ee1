// Turns a wiring target (what ZEMLAN_COMn names) into the line behind a
// virtual UART:
//   /dev/ttyUSB0                      a serial device or pseudo-terminal
//   tcp:HOST:PORT[,raw|,dosbox]       connect to a peer
//   listen:[HOST:]PORT[,raw|,dosbox]  wait for one peer (host 127.0.0.1)
// The line comes back unopened; nothing is touched until Line::open.
#pragma once

#include <memory>
#include <string>

#include "platform/host/line.h"

namespace vpc {

// nullptr with a one-line reason in `error` when `target` is malformed.
std::unique_ptr<Line> make_line(const std::string& target, std::string& error);

}  // namespace vpc
