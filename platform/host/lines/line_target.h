// The parsed form of a wiring target (see make_line.h).
#pragma once

#include <cstdint>
#include <string>

#include "platform/host/lines/tcp_line.h"

namespace vpc {

struct LineTarget {
    enum class Kind { device, tcp_connect, tcp_listen };
    Kind kind = Kind::device;
    std::string path;  // device
    std::string host;  // tcp_connect, tcp_listen
    uint16_t port = 0;
    TcpFraming framing = TcpFraming::raw;
};

// False with a one-line reason in `error` when `text` is malformed.
bool parse_line_target(const std::string& text, LineTarget& target, std::string& error);

}  // namespace vpc
