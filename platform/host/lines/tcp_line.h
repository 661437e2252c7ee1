// A serial line carried over one TCP connection, for a peer that is another
// zemlan, DOSBox's null-modem port or any program that speaks bytes.
//
// The line either connects to HOST:PORT or waits on HOST:PORT for one peer
// (the listening socket is closed once the peer is in). Two framings:
//   raw     the stream is the serial data, all 256 byte values as they are;
//           CTS, DSR and DCD are present while connected.
//   dosbox  DOSBox's non-transparent framing (dosbox_framing.h), which also
//           carries RTS, DTR and break: the far RTS is our CTS, the far DTR our
//           DSR. It has no carrier detect, so DCD is "connected and the far DTR
//           is up". Until the far end's first line state arrives CTS and DSR
//           count as present.
// A connection that ends (EOF or an error) is carrier loss: CTS, DSR and DCD
// drop once every byte that came before the end has been taken, and the line
// stays down; bytes sent after that go nowhere.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/host/line.h"
#include "platform/host/lines/descriptor_looks.h"
#include "platform/host/lines/dosbox_framing.h"
#include "platform/host/lines/line_inbox.h"
#include "platform/host/lines/transmit_batching.h"

namespace vpc {

enum class TcpFraming { raw, dosbox };

class TcpLine : public Line {
public:
    // With batching on, transmit() hands bytes on once this many are held
    // (the UART hands over a run-ahead's bytes together, and one send call
    // each is what keeps a sender's system calls down); flush() hands on
    // the rest.
    static constexpr size_t transmit_batch = 4 * 1024;
    enum class Role { connect, listen };

    TcpLine(Role role, std::string host, uint16_t port, TcpFraming framing);
    ~TcpLine() override;
    TcpLine(const TcpLine&) = delete;
    TcpLine& operator=(const TcpLine&) = delete;

    // Connects (with a timeout), or waits for one peer as long as it takes.
    bool open(std::string& error) override;
    // Sends what is still queued (briefly) and closes the connection.
    void close() override;

    void set_outputs(ModemOutputs outputs, Nanos now) override;
    bool can_transmit(Nanos now) override;
    void transmit(uint8_t byte, Nanos now) override;
    bool receive(uint8_t& byte, Nanos now) override;
    ModemInputs inputs(Nanos now) override;
    // The connection's socket; -1 before open and once the connection is gone.
    int wait_fd() const override { return socket_; }
    void descriptor_ready() override;
    void descriptor_quiet() override { looks_.descriptor_quiet(); }
    size_t bytes_waiting() const override { return inbox_.bytes_waiting(); }
    // With batching on, transmitted bytes wait for this, a full batch or
    // the start of a message (see TransmitBatching).
    void set_batching(bool on) override { batching_.set(on); }
    void flush(Nanos now) override;

    Role role() const { return role_; }
    const std::string& host() const { return host_; }
    uint16_t port() const { return port_; }
    TcpFraming framing() const { return framing_; }
    bool connected() const { return socket_ >= 0; }

private:
    bool connect_to_peer(std::string& error);
    bool accept_peer(std::string& error);
    void await_first_line_state();
    ModemInputs inputs_now() const;
    void read_socket();
    void take_in(const uint8_t* data, size_t size);
    void flush_output();
    void lose_carrier();

    const Role role_;
    const std::string host_;
    const uint16_t port_;
    const TcpFraming framing_;

    int socket_ = -1;
    LineInbox inbox_;
    DosboxDecoder decoder_;
    std::vector<DosboxItem> decoded_;
    // The far end's line state (dosbox framing), once it has sent one.
    bool far_state_heard_ = false;
    bool far_rts_ = false;
    bool far_dtr_ = false;

    ModemOutputs outputs_;
    ModemOutputs outputs_sent_;
    // Bytes the socket would not take yet, oldest first.
    std::vector<uint8_t> backlog_;

    DescriptorLooks looks_;
    TransmitBatching batching_;
};

}  // namespace vpc
