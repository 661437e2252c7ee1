// One end of the cable and its descriptors: a TCP port that takes one peer
// (raw bytes or DOSBox framing) or a pseudo-terminal reached through a link.
//
// set_up() listens or makes the pty and its link; accept() takes the peer;
// read() and flush() move bytes and say when the end has gone; hang_up()
// notes that no program holds a pty's slave open just now (the cable decides
// after a grace time whether that means gone); release() closes everything
// and removes the link, and runs again from the destructor, so no way out
// leaves a port or a link behind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "tools/vcable_config.h"
#include "tools/vcable_framing.h"

namespace vcable {

constexpr Nanos never = std::numeric_limits<Nanos>::max();

// Bytes (already framed) waiting to be written to an end.
class OutQueue {
public:
    bool empty() const { return head_ == bytes_.size(); }
    const uint8_t* data() const { return bytes_.data() + head_; }
    size_t size() const { return bytes_.size() - head_; }
    std::vector<uint8_t>& tail() { return bytes_; }
    void consume(size_t count) {
        head_ += count;
        if (empty()) {
            clear();
        }
    }
    void clear() {
        bytes_.clear();
        head_ = 0;
    }

private:
    std::vector<uint8_t> bytes_;
    size_t head_ = 0;
};

struct End {
    End(int end_index, const EndSpec& end_spec) : index(end_index), spec(end_spec) {}
    ~End() { release(); }
    End(const End&) = delete;
    End& operator=(const End&) = delete;

    char name() const { return end_name(index); }
    bool dosbox() const {
        return spec.kind == EndSpec::Kind::listen && spec.framing == Framing::dosbox;
    }
    bool pty() const { return spec.kind == EndSpec::Kind::pty; }
    bool connected() const { return phase == Phase::connected; }
    bool gone() const { return phase == Phase::gone; }

    // Listens or makes the pty and its link; false with a one-line reason.
    bool set_up(std::string& error);
    // What the ready line says after "A ready on ".
    std::string ready_text() const;
    // Takes the waiting peer on a listening end; false if it gave up
    // already. `peer` names it (host:port).
    bool accept(std::string& peer);
    // Reads up to `want` bytes. Returns how many; 0 with `gone_reason` set
    // when the end has gone, 0 with it empty when nothing is there now.
    size_t read(uint8_t* buffer, size_t want, Nanos now, std::string& gone_reason);
    // Writes what is queued, as far as the end takes it; `gone_reason` set
    // when the end has gone.
    void flush(Nanos now, std::string& gone_reason);
    // A pty whose slave no program holds open just now.
    void hang_up(Nanos now);
    // Looks at a pty master: true while no program holds the slave open.
    bool slave_closed() const;
    // Closes the descriptors and removes the link; the queue is dropped.
    void release();

    int index;
    EndSpec spec;
    enum class Phase { waiting, connected, gone } phase = Phase::waiting;
    int listen_fd = -1;
    int fd = -1;  // the accepted socket or the pty master
    std::string slave_path;
    bool link_made = false;
    bool hung_up = false;  // pty: no program holds the slave open just now
    Nanos hung_up_since = 0;
    DosboxDecoder decoder;
    OutQueue out;
    // The end's own RTS, DTR and break. A raw or pty end cannot say, and a
    // dosbox peer has not said yet: a connected end counts as up.
    uint8_t own_lines = line_rts | line_dtr;
    int sent_state = -1;   // the last line state sent to a dosbox end
    int carrier_down = 0;  // carrier-drop faults in force toward this end
    int cts_held = 0;      // hold-CTS faults in force toward this end
    bool break_logged = false;
    Nanos gone_at = never;
    Nanos read_after = 0;  // the cable's input coalescing
    Nanos last_read = -one_second;

private:
    bool set_up_listen(std::string& error);
    bool set_up_pty(std::string& error);
    void remove_link();
};

}  // namespace vcable
