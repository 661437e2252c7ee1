// Command-line grammar of the cable. Every error is one line naming the
// argument that was not understood; main() prints it above the usage text.
#include "tools/vcable_config.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace vcable {

namespace {

// Thrown only inside this file and turned into ParseResult::error.
struct BadArgument {
    // Becomes ParseResult::error word for word, so it has to read as a complete one-line message
    // at the point of throwing.
    std::string message;
};

// Being noreturn lets parse_direction() and parse_end() finish on a call to this with no return
// statement after it. It has to keep throwing on every path.
[[noreturn]] void fail(const std::string& message) {
    throw BadArgument{message};
}

// Takes decimal digits and nothing else: from_chars skips no spaces and accepts no plus sign, nor
// a minus sign for an unsigned type. A value past 64 bits comes back as an error code, and "12x"
// fails because end stops short of last. Callers check their own upper limits.
uint64_t parse_unsigned(const std::string& text, const std::string& what) {
    uint64_t value = 0;
    const char* first = text.data();
    const char* last = first + text.size();
    auto [end, error] = std::from_chars(first, last, value);
    if (text.empty() || error != std::errc() || end != last) {
        fail("bad " + what + " '" + text + "': expected a whole number");
    }
    return value;
}

// strtod is looser than from_chars: it allows leading spaces, a sign, an exponent and the words
// inf and nan. The isfinite() test refuses those words as well as an overflow such as 1e999.
// Negative numbers pass, so each caller checks its own range.
double parse_real(const std::string& text, const std::string& what) {
    char* end = nullptr;
    double value = std::strtod(text.c_str(), &end);
    if (text.empty() || end != text.c_str() + text.size() || !std::isfinite(value)) {
        fail("bad " + what + " '" + text + "': expected a number");
    }
    return value;
}

// A span of time: "2s", "500ms", "250us" or a bare number of seconds.
Nanos parse_span(const std::string& text, const std::string& what) {
    std::string number = text;
    // Nanoseconds per unit of the number; a bare number keeps this default and counts as seconds.
    double scale = one_second;
    auto ends_with = [&](const char* suffix) {
        std::string s(suffix);
        // The strict comparison leaves at least one character for the number. A lone "ms" thus
        // misses the first test, loses only its "s" in the last one, and is then refused as the
        // number "m".
        return number.size() > s.size() &&
               number.compare(number.size() - s.size(), s.size(), s) == 0;
    };
    // The two-letter suffixes must be tried before "s", since "500ms" also ends in "s" and would
    // be cut to "500m", which is no number.
    if (ends_with("ms")) {
        number.resize(number.size() - 2);
        scale = one_ms;
    } else if (ends_with("us")) {
        number.resize(number.size() - 2);
        scale = 1000;
    } else if (ends_with("s")) {
        number.resize(number.size() - 1);
    }
    double value = 0;
    // By now the suffix is gone from number, so the message from parse_real() would quote "5x" for
    // an argument of "5xms". Catching it here lets the error show the argument as typed.
    try {
        value = parse_real(number, what);
    } catch (const BadArgument&) {
        fail("bad " + what + " '" + text + "': expected a time such as 2s or 500ms");
    }
    // The upper bound, 1e18 ns or a billion seconds, keeps the product inside what llround() can
    // return in 64 bits. Zero is accepted.
    if (value < 0 || value * scale > 1e18) {
        fail("bad " + what + " '" + text + "': out of range");
    }
    // Rounds to the nearest nanosecond: "1.5us" gives 1.5 * 1000 = 1500, while "0.0001us" comes
    // out as 0.
    return static_cast<Nanos>(std::llround(value * scale));
}

// Empty pieces are kept: "a,,b" yields three parts and an empty text yields one empty part. The
// result therefore has at least one element, and the parsers that receive the pieces refuse the
// empty ones.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t at = text.find(separator, start);
        // When no separator is left, at is npos and the huge count is clamped by substr() to the
        // rest of the text. After a trailing separator start equals the text's size, which
        // substr() still allows, giving an empty last part.
        parts.push_back(text.substr(start, at - start));
        if (at == std::string::npos) {
            return parts;
        }
        start = at + 1;
    }
}

int parse_direction(const std::string& text, const std::string& option) {
    if (text == "A2B") {
        return a_to_b;
    }
    if (text == "B2A") {
        return b_to_a;
    }
    fail("bad " + option + " direction '" + text + "': expected A2B or B2A");
}

int parse_end(const std::string& text, const std::string& option) {
    if (text == "A") {
        return end_a;
    }
    if (text == "B") {
        return end_b;
    }
    fail("bad " + option + " end '" + text + "': expected A or B");
}

// The name letter serves only the error messages. Fields the text doesn't mention, such as framing
// or host, keep the defaults of EndSpec.
EndSpec parse_end_spec(const std::string& text, char name) {
    const std::string what = std::string("end ") + name;
    EndSpec spec;
    // rfind with position 0 can match only at the very start, which makes it a prefix test; the
    // same idiom is used for the other prefixes below.
    if (text.rfind("pty:", 0) == 0) {
        spec.kind = EndSpec::Kind::pty;
        // Everything after the prefix belongs to the link name, commas and colons included, so a
        // pty end takes no framing suffix.
        spec.link = text.substr(4);
        if (spec.link.empty()) {
            fail("bad " + what + " '" + text + "': pty: needs a link name");
        }
        return spec;
    }
    if (text.rfind("listen:", 0) != 0) {
        fail("bad " + what + " '" + text +
             "': expected listen:[HOST:]PORT[,raw|,dosbox] or pty:LINK");
    }
    std::string address = text.substr(7);
    // The framing is cut off before the colon search so that only host and port remain.
    // "listen:localhost:5000,dosbox" becomes address "localhost:5000" and framing "dosbox", then
    // host "localhost" and port "5000".
    size_t comma = address.find(',');
    if (comma != std::string::npos) {
        std::string framing = address.substr(comma + 1);
        address.resize(comma);
        if (framing == "raw") {
            spec.framing = Framing::raw;
        } else if (framing == "dosbox") {
            spec.framing = Framing::dosbox;
        } else {
            fail("bad " + what + " framing '" + framing + "': expected raw or dosbox");
        }
    }
    // Searching from the right lets the host itself contain colons: "::1:5000" splits into "::1"
    // and "5000". Without a colon the whole address is the port.
    size_t colon = address.rfind(':');
    std::string port = address;
    if (colon != std::string::npos) {
        spec.host = address.substr(0, colon);
        port = address.substr(colon + 1);
        // ":5000" is an error and does not fall back to the default host; for that the colon has
        // to be left out as well.
        if (spec.host.empty()) {
            fail("bad " + what + " '" + text + "': empty host");
        }
    }
    uint64_t number = parse_unsigned(port, what + " port");
    // Must come before the cast to 16 bits, where 65536 would wrap to 0 and silently ask for any
    // free port.
    if (number > 65535) {
        fail("bad " + what + " port '" + port + "': out of range");
    }
    spec.port = static_cast<uint16_t>(number);
    return spec;
}

// "3" or "3+5": the fifth byte past the second SYN of the third SYN SYN pair.
FramePlace parse_frame_place(const std::string& text, const std::string& what) {
    FramePlace place;
    size_t plus = text.find('+');
    // Without a plus sign, plus is npos and substr() hands over the whole text. "3+5" gives pair 3
    // and after 5, while "3+" fails because its second number is empty.
    place.pair = parse_unsigned(text.substr(0, plus), what);
    if (plus != std::string::npos) {
        place.after = parse_unsigned(text.substr(plus + 1), what);
    }
    if (place.pair == 0) {
        fail("bad " + what + " '" + text + "': pairs count from 1");
    }
    return place;
}

// "A2B@bytes=20000,for=2s" or "B@time=2s" (the head names a direction or an end).
LineFaultSpec parse_line_fault(LineFaultKind kind, const std::string& text,
                               const std::string& option) {
    LineFaultSpec spec;
    spec.kind = kind;
    // Splits "A2B@bytes=20000,for=2s" into the head "A2B" and the items "bytes=20000" and
    // "for=2s".
    size_t at = text.find('@');
    if (at == std::string::npos) {
        fail("bad " + option + " value '" + text + "': expected " +
             (kind == LineFaultKind::hold_cts ? "END" : "DIR") +
             "@time=T[,for=T], @bytes=N[,for=T] or @frame=K[+N][,for=T]");
    }
    std::string head = text.substr(0, at);
    if (kind == LineFaultKind::hold_cts) {
        // CTS governs what the named end sends, so a byte count reads that direction.
        spec.target_end = parse_end(head, option);
        // An end's number doubles as the number of the direction it sends in, so end_a must equal
        // a_to_b and end_b must equal b_to_a. "B@time=2s" targets end B and reads direction B2A.
        spec.direction = spec.target_end;
    } else {
        spec.direction = parse_direction(head, option);
        // The fault strikes the receiving end. This relies on ends being numbered 0 and 1 and on a
        // direction sharing its sender's number, so that A2B yields end B.
        spec.target_end = 1 - spec.direction;
    }
    // Enforces the order of items: one trigger first, then at most one for=. A second trigger, a
    // for= ahead of the trigger or a repeated for= matches no branch below and ends in the
    // "unexpected" error.
    bool have_trigger = false;
    for (const std::string& item : split(text.substr(at + 1), ',')) {
        size_t eq = item.find('=');
        std::string key = item.substr(0, eq);
        // An item without "=" needs its own case because npos + 1 wraps to 0, and substr() would
        // then return the key as its own value. The empty string used here is refused by the value
        // parsers.
        std::string value = eq == std::string::npos ? "" : item.substr(eq + 1);
        if (key == "time" && !have_trigger) {
            spec.trigger.kind = Trigger::Kind::time;
            // The cast cannot meet a negative number, as parse_span() refuses those. For this kind
            // of trigger, value holds nanoseconds; for bytes= it holds a count.
            spec.trigger.value = static_cast<uint64_t>(parse_span(value, option));
            have_trigger = true;
        } else if (key == "bytes" && !have_trigger) {
            spec.trigger.kind = Trigger::Kind::bytes;
            spec.trigger.value = parse_unsigned(value, option + " bytes");
            have_trigger = true;
        } else if (key == "frame" && !have_trigger) {
            spec.trigger.kind = Trigger::Kind::frame;
            spec.trigger.place = parse_frame_place(value, option + " frame");
            have_trigger = true;
        } else if (key == "for" && have_trigger && !spec.span) {
            // Stays unset when there is no for=, which is how a fault that lasts until exit is
            // expressed.
            spec.span = parse_span(value, option + " for");
        } else {
            fail("bad " + option + " value '" + text + "': unexpected '" + item + "'");
        }
    }
    if (!have_trigger) {
        fail("bad " + option + " value '" + text + "': needs time=, bytes= or frame=");
    }
    return spec;
}

// "A2B:rate=1e-4", "A2B:at=100,5000" or "A2B:frame=2,5+1".
ByteFaultSpec parse_byte_fault(ByteFaultKind kind, const std::string& text,
                               const std::string& option) {
    // One of rate, offsets and places is filled according to the form used; the others keep their
    // defaults. A fault that needs two forms is given as two options.
    ByteFaultSpec spec;
    spec.kind = kind;
    size_t colon = text.find(':');
    if (colon == std::string::npos) {
        fail("bad " + option + " value '" + text +
             "': expected DIR:rate=R, DIR:at=N[,N...] or DIR:frame=K[+N][,...]");
    }
    spec.direction = parse_direction(text.substr(0, colon), option);
    std::string rest = text.substr(colon + 1);
    if (rest.rfind("rate=", 0) == 0) {
        spec.rate = parse_real(rest.substr(5), option + " rate");
        // Both bounds are allowed. NaN, which would slip past these two comparisons, has been
        // refused by parse_real().
        if (spec.rate < 0 || spec.rate > 1) {
            fail("bad " + option + " rate '" + rest.substr(5) + "': expected 0 to 1");
        }
    } else if (rest.rfind("at=", 0) == 0) {
        for (const std::string& offset : split(rest.substr(3), ',')) {
            spec.offsets.push_back(parse_unsigned(offset, option + " offset"));
        }
        // unique() removes only neighbouring duplicates, so the sort has to come first:
        // "5000,100,100" ends up as 100, 5000.
        std::sort(spec.offsets.begin(), spec.offsets.end());
        spec.offsets.erase(std::unique(spec.offsets.begin(), spec.offsets.end()),
                           spec.offsets.end());
    } else if (rest.rfind("frame=", 0) == 0) {
        // Unlike byte offsets, frame places keep the order and the duplicates of the command line.
        for (const std::string& place : split(rest.substr(6), ',')) {
            spec.places.push_back(parse_frame_place(place, option + " frame"));
        }
    } else {
        fail("bad " + option + " value '" + text +
             "': expected DIR:rate=R, DIR:at=N[,N...] or DIR:frame=K[+N][,...]");
    }
    return spec;
}

// Reads options in one pass and the two ends after it. A repeated plain option overwrites the
// earlier value, whereas fault options add up. Any error leaves through fail(), so a normal return
// means either help or a checked configuration.
ParseResult parse(const std::vector<std::string>& args) {
    ParseResult result;
    CableConfig config;
    // Collected first and interpreted after the loop, so options may stand before, between or
    // after the ends.
    std::vector<std::string> ends;
    for (size_t i = 0; i < args.size(); ++i) {
        std::string option = args[i];
        std::optional<std::string> inline_value;
        if (option.rfind("--", 0) == 0) {
            // Cuts at the first "=", leaving later ones in the value: "--flip=A2B:rate=1e-4"
            // becomes "--flip" and "A2B:rate=1e-4". Arguments without the leading dashes are not
            // cut, so a pty link name may contain "=".
            size_t eq = option.find('=');
            if (eq != std::string::npos) {
                // Has to be copied out before the resize below discards it.
                inline_value = option.substr(eq + 1);
                option.resize(eq);
            }
        }
        // Moves i past the argument it takes, so a branch must call it exactly once; a second call
        // would swallow another argument. The next argument is taken even if it begins with a
        // dash.
        auto value = [&]() -> std::string {
            if (inline_value) {
                // "--baud=" supplies an empty value here and leaves the next argument alone; the
                // number parser then refuses it.
                return *inline_value;
            }
            if (i + 1 >= args.size()) {
                fail(option + " needs a value");
            }
            return args[++i];
        };
        auto no_value = [&] {
            if (inline_value) {
                fail(option + " takes no value");
            }
        };
        // Returns at once, so help works without any ends and whatever follows is not looked at. A
        // bad argument ahead of it is still reported first.
        if (option == "--help" || option == "-h") {
            result.help = true;
            return result;
        } else if (option == "--baud") {
            uint64_t baud = parse_unsigned(value(), "--baud");
            // Checked while still 64 bits wide, so the cast to 32 bits below cannot lose anything.
            if (baud > 100'000'000) {
                fail("bad --baud '" + std::to_string(baud) + "': out of range");
            }
            config.baud = static_cast<uint32_t>(baud);
        } else if (option == "--unpaced") {
            no_value();
            // Zero is the mark for no pacing, the same as --baud 0. Of several --baud and
            // --unpaced options the last one wins.
            config.baud = 0;
        } else if (option == "--fifo" || option == "--batch") {
            uint64_t size = parse_unsigned(value(), option);
            // Zero is refused for both sizes, and the limit 1 << 24 is the 16777216 quoted in the
            // message. The conditional below then picks the field that is assigned.
            if (size < 1 || size > (1u << 24)) {
                fail("bad " + option + " '" + std::to_string(size) + "': expected 1 to 16777216");
            }
            (option == "--fifo" ? config.fifo : config.batch) = size;
        } else if (option == "--seed") {
            config.seed = parse_unsigned(value(), "--seed");
        } else if (option == "--exit-when-one-closes") {
            no_value();
            config.exit_when_one_closes = true;
        } else if (option == "--drop-carrier") {
            // Line faults of all three kinds share one list in command-line order; the byte faults
            // have a list of their own.
            config.line_faults.push_back(
                parse_line_fault(LineFaultKind::drop_carrier, value(), option));
        } else if (option == "--hold-cts") {
            config.line_faults.push_back(
                parse_line_fault(LineFaultKind::hold_cts, value(), option));
        } else if (option == "--stall") {
            config.line_faults.push_back(parse_line_fault(LineFaultKind::stall, value(), option));
        } else if (option == "--flip") {
            config.byte_faults.push_back(parse_byte_fault(ByteFaultKind::flip, value(), option));
        } else if (option == "--drop") {
            config.byte_faults.push_back(parse_byte_fault(ByteFaultKind::drop, value(), option));
        } else if (option == "--insert") {
            config.byte_faults.push_back(parse_byte_fault(ByteFaultKind::insert, value(), option));
        } else if (option.size() > 1 && option[0] == '-') {
            // An inline value has already been cut off, so "--foo=3" is reported as "--foo". A
            // lone "-" does not get here: it is taken as an end and refused by parse_end_spec().
            fail("unknown option '" + option + "'");
        } else {
            ends.push_back(option);
        }
    }
    if (ends.size() != 2) {
        fail("expected two ends (A and B), got " + std::to_string(ends.size()));
    }
    config.ends[end_a] = parse_end_spec(ends[0], 'A');
    config.ends[end_b] = parse_end_spec(ends[1], 'B');
    // Both ends would otherwise want to create the same symlink. The names are compared as text.
    if (config.ends[0].kind == EndSpec::Kind::pty && config.ends[1].kind == EndSpec::Kind::pty &&
        config.ends[0].link == config.ends[1].link) {
        fail("ends A and B name the same pty link '" + config.ends[0].link + "'");
    }
    // Done after the loop so that the order of --fifo and --batch does not matter. The batch is
    // lowered without an error because "--fifo 100" alone already falls below the default batch of
    // 512.
    if (config.batch > config.fifo) {
        config.batch = config.fifo;
    }
    // Stored only once every check has passed; the help return above leaves the result's config at
    // its default.
    result.config = config;
    return result;
}

}  // namespace

// The boundary where BadArgument stops. The error is put into a fresh ParseResult, so nothing from
// the half-finished parse reaches the caller.
ParseResult parse_command_line(const std::vector<std::string>& args) {
    try {
        return parse(args);
    } catch (const BadArgument& bad) {
        ParseResult result;
        result.error = bad.message;
        return result;
    }
}

// Any number other than a_to_b reads as B2A, so the caller must pass a valid direction; end_name()
// treats ends the same way.
const char* direction_name(int direction) {
    return direction == a_to_b ? "A2B" : "B2A";
}

char end_name(int end) {
    return end == end_a ? 'A' : 'B';
}

std::string usage_text() {
    // The delimiter word is needed because the text contains a closing parenthesis followed by a
    // quote, in the ready line ending "(raw)", which would end a plain raw string. Defaults,
    // limits and forms are spelled out here by hand and have to be changed together with the
    // parsers above.
    return R"usage(usage: vcable [options] A-END B-END

A virtual null-modem cable: carries bytes and modem lines between end A and
end B at a chosen line speed, optionally injecting faults.

Ends:
  listen:[HOST:]PORT[,raw|,dosbox]
        accept one TCP peer on HOST (default 127.0.0.1) and PORT (0: any free
        port; the ready line names it), then stops listening. raw (default):
        bytes pass untouched and the peer's RTS and DTR count as up while it
        is connected.
        dosbox: DOSBox's null-modem framing; FFh travels as FF FF and FF b
        (b != FF) carries line state: bit 0 RTS, bit 1 DTR, bit 2 break.
  pty:LINK
        make a pseudo-terminal (raw mode) and the symlink LINK to its slave;
        the end connects when a program opens the slave and goes when no
        program has held it open for 200 ms. LINK is removed when it goes.

Wiring (null modem): A's RTS -> B's CTS; A's DTR -> B's DSR and DCD; and
B -> A the same. A dosbox end is told its CTS (bit 0) and DSR/DCD (bit 1) in
line-state messages when it connects (all down until both ends are there),
whenever they change, and when the far end has gone and what it sent has
been delivered. A dosbox peer's own lines count as up until it reports them.
A raw or pty end cannot be told about modem lines: carrier loss toward it
closes it (a raw peer sees its connection closed), and a held CTS or a break
toward it is only logged.

Line:
  --baud N        line speed, 10 bits a character per direction (default 115200)
  --baud 0, --unpaced
                  carry bytes as fast as the ends allow
  --fifo N        bytes held per direction (default 2048); the cable stops
                  reading from an end while its direction's fifo is full, so a
                  fast writer is slowed to the line speed
  --batch N       while the line is busy, deliver at most every N characters
                  (default 512, at most the fifo); 1 delivers each character
                  at the end of its own stop bit. The last character queued
                  always arrives at its own time, so a short message is never
                  split. A larger batch costs less CPU per byte but leaves
                  longer gaps inside a long run of bytes (512 characters are
                  0.53 s at 9600 baud, 44 ms at 115200).

Faults (repeatable; times count from when both ends are connected; bytes=N
counts bytes carried in the direction named, for --hold-cts END the
direction END sends in; without for= a fault lasts until exit). WHEN is
time=T, bytes=N or frame=K[+N] (see Frame places), then [,for=T]:
  --drop-carrier DIR@WHEN
                  the receiving end of DIR loses carrier: a dosbox end sees
                  DSR/DCD drop (and rise again after for=); a raw or pty end is
                  closed. Data keeps flowing toward a dosbox end.
  --hold-cts END@WHEN
                  END sees CTS low (dosbox ends only)
  --stall DIR@WHEN
                  nothing is delivered in DIR; its fifo fills and reading stops
  --flip DIR:rate=R | DIR:at=N[,N...] | DIR:frame=K[+N][,...]
                  flip one bit of bytes at random (chance R per byte), at the
                  given byte offsets of DIR's stream or at frame places
  --drop DIR:...  lose bytes (the same forms)
  --insert DIR:...
                  add a random byte before a byte (the same forms)
Frame places: K[+N] is the byte N places (default 0) past the second SYN of
the K-th SYN SYN pair carried in DIR (K from 1; a SYN is never in two
pairs). With data free of SYN bytes, K counts block frames as sent, resends
included; N 0 is the second SYN, 1 to 4 the length and CRC bytes. A line
fault at a frame place starts once that byte has been carried:
--stall A2B@frame=K,for=5s holds the line right after the K-th SYN SYN.
  --seed N        seed for rate faults, bits and inserted values (default 1);
                  the same seed and stream give the same faults

Other:
  --exit-when-one-closes
                  exit as soon as either end goes (after delivering what was
                  in flight toward the other, for at most 2 s)
  -h, --help      show this text

DIR is A2B or B2A; END is A or B; T is a time such as 3s, 500ms or 2.5.
Readiness: once every end is set up, stderr gets one line per end,
  "vcable: A ready on 127.0.0.1:PORT (raw)" or
  "vcable: B ready on pty LINK -> /dev/pts/N",
then nothing is carried until both ends are connected. Faults and events are
logged to stderr with direction, time and byte offset; on exit (and on
SIGUSR1) each direction's counts and achieved rate and the cable's CPU time
are printed. Once an end has gone, bytes toward it are read and discarded.
The cable exits when both ends have gone, on SIGINT or SIGTERM (status 0),
with status 1 if an end cannot be set up and 2 on bad arguments.
)usage";
}

}  // namespace vcable
