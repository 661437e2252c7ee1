/*
 * Turns the text of a wiring target into a line object, which is not opened here. The prefix picks
 * the kind; the TCP forms give up their framing suffix first and are then split into host and
 * port, and what is left has to look like a device path. Each parsing step stops at its first
 * fault and puts the reason in `error`, which its callers pass up unchanged, so make_line()
 * returns null with the reason set. A target that failed to parse may be partly filled.
 */
#include "platform/host/lines/make_line.h"

#include <algorithm>
#include <cctype>

#include "platform/host/lines/line_target.h"
#include "platform/host/lines/tcp_line.h"
#include "platform/host/lines/tty_line.h"

namespace vpc {

namespace {

constexpr const char* listen_default_host = "127.0.0.1";
constexpr const char* forms_expected =
    "expected a device path, tcp:HOST:PORT or listen:[HOST:]PORT";

// `word` has to be in lower case, since only the characters of `text` are lowered: "TCP:" matches
// "tcp:". The size test comes first because std::equal would otherwise read past the end of a
// shorter text.
bool starts_with_word(const std::string& text, const std::string& word) {
    if (text.size() < word.size()) {
        return false;
    }
    return std::equal(word.begin(), word.end(), text.begin(), [](char expected, char given) {
        return std::tolower(static_cast<unsigned char>(given)) == expected;
    });
}

std::string lower(std::string text) {
    for (char& c : text) {
        // The cast matters where char is signed: std::tolower is undefined for negative values
        // other than EOF.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

bool parse_framing(const std::string& name, TcpFraming& framing, std::string& error) {
    const std::string wanted = lower(name);
    if (wanted == "raw") {
        framing = TcpFraming::raw;
        return true;
    }
    if (wanted == "dosbox") {
        framing = TcpFraming::dosbox;
        return true;
    }
    error = "unknown framing '," + name + "' (expected ,raw or ,dosbox)";
    return false;
}

bool parse_port(const std::string& text, uint16_t& port, std::string& error) {
    if (text.empty()) {
        error = "missing port number";
        return false;
    }
    const bool digits = std::all_of(text.begin(), text.end(), [](char c) {
        return std::isdigit(static_cast<unsigned char>(c));
    });
    unsigned long value = 0;
    // Five digits at most keep std::stoul from throwing. Text that fails either test leaves the
    // value at 0, so the range check below refuses it, just as it does "0" and "70000".
    if (digits && text.size() <= 5) {
        value = std::stoul(text);
    }
    if (value < 1 || value > 65535) {
        error = "bad port number '" + text + "' (expected 1 to 65535)";
        return false;
    }
    port = static_cast<uint16_t>(value);
    return true;
}

// HOST:PORT, [IPV6]:PORT, or (when a default host is given) PORT alone.
bool parse_host_port(const std::string& text, const char* default_host, LineTarget& target,
                     std::string& error) {
    std::string port_text;
    if (!text.empty() && text.front() == '[') {
        const size_t close = text.find(']');
        if (close == std::string::npos) {
            error = "missing ']' after the host in '" + text + "'";
            return false;
        }
        // In "[::1]:5000" the bracket closes at index 4, which gives the host "::1" and the port
        // text "5000".
        target.host = text.substr(1, close - 1);
        if (close + 1 >= text.size() || text[close + 1] != ':') {
            error = "missing ':PORT' after '" + text.substr(0, close + 1) + "'";
            return false;
        }
        port_text = text.substr(close + 2);
    } else {
        // Splitting at the last colon leaves earlier ones in the host: "::1:5000" without brackets
        // gives "::1" and "5000".
        const size_t colon = text.rfind(':');
        if (colon == std::string::npos) {
            if (default_host == nullptr) {
                error = "expected HOST:PORT, e.g. tcp:127.0.0.1:5000";
                return false;
            }
            target.host = default_host;
            port_text = text;
        } else {
            target.host = text.substr(0, colon);
            port_text = text.substr(colon + 1);
        }
    }
    // Catches "[]:5000" and ":5000". The latter fails for listen: too, as the default host stands
    // in only when there is no colon at all.
    if (target.host.empty()) {
        error = "empty host name";
        return false;
    }
    const bool blank = std::any_of(target.host.begin(), target.host.end(), [](char c) {
        return std::isspace(static_cast<unsigned char>(c)) ||
               std::iscntrl(static_cast<unsigned char>(c));
    });
    if (blank) {
        error = "bad host name '" + target.host + "'";
        return false;
    }
    return parse_port(port_text, target.port, error);
}

bool parse_tcp(const std::string& text, const char* default_host, LineTarget& target,
               std::string& error) {
    std::string address = text;
    // Everything after the first comma is the framing name, so "raw,raw" is refused as unknown.
    // With no comma the framing stays as parse_line_target() reset it, which is raw.
    const size_t comma = text.find(',');
    if (comma != std::string::npos) {
        address = text.substr(0, comma);
        if (!parse_framing(text.substr(comma + 1), target.framing, error)) {
            return false;
        }
    }
    return parse_host_port(address, default_host, target, error);
}

}  // namespace

bool parse_line_target(const std::string& text, LineTarget& target, std::string& error) {
    // Clears what an earlier parse left, so that fields the text does not mention hold their
    // defaults.
    target = LineTarget{};
    if (text.empty()) {
        error = std::string("no line given (") + forms_expected + ")";
        return false;
    }
    if (starts_with_word(text, "tcp:")) {
        target.kind = LineTarget::Kind::tcp_connect;
        return parse_tcp(text.substr(4), nullptr, target, error);
    }
    if (starts_with_word(text, "listen:")) {
        target.kind = LineTarget::Kind::tcp_listen;
        return parse_tcp(text.substr(7), listen_default_host, target, error);
    }
    // A word and a colon before any slash is a misspelt or unknown kind.
    const size_t colon = text.find(':');
    const size_t slash = text.find('/');
    // "tpc:host:5000" is refused here with "tpc:" quoted, while a path such as "/dev/a:b" passes
    // because its slash comes first.
    if (colon != std::string::npos && colon > 0 && (slash == std::string::npos || colon < slash)) {
        error = "unknown line kind '" + text.substr(0, colon + 1) + "' (" + forms_expected + ")";
        return false;
    }
    if (slash == std::string::npos) {
        error = "'" + text + "' is not a device path (" + forms_expected + ")";
        return false;
    }
    const size_t comma = text.rfind(',');
    if (comma != std::string::npos) {
        // Only the two framing names are refused after the last comma; a path with some other text
        // there is still taken as a device.
        const std::string suffix = lower(text.substr(comma + 1));
        if (suffix == "raw" || suffix == "dosbox") {
            error = "framing '," + text.substr(comma + 1) +
                    "' applies only to tcp: and listen: lines, not to a device";
            return false;
        }
    }
    target.kind = LineTarget::Kind::device;
    target.path = text;
    return true;
}

std::unique_ptr<Line> make_line(const std::string& target, std::string& error) {
    LineTarget parsed;
    if (!parse_line_target(target, parsed, error)) {
        return nullptr;
    }
    switch (parsed.kind) {
        case LineTarget::Kind::tcp_connect:
            return std::make_unique<TcpLine>(TcpLine::Role::connect, parsed.host, parsed.port,
                                             parsed.framing);
        case LineTarget::Kind::tcp_listen:
            return std::make_unique<TcpLine>(TcpLine::Role::listen, parsed.host, parsed.port,
                                             parsed.framing);
        case LineTarget::Kind::device:
            break;
    }
    // The device kind leaves the switch by its break and is built here, so the function ends in a
    // return.
    return std::make_unique<TtyLine>(parsed.path);
}

}  // namespace vpc
