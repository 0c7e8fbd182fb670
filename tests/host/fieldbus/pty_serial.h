// A serial line for host tests: the master side of a pseudo-terminal, with
// the resident firmware's binary exchange over it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class PtySerial {
public:
    // Opens a pseudo-terminal pair, raw at 19200 baud; ok() tells whether it worked.
    PtySerial();
    ~PtySerial();
    PtySerial(const PtySerial&) = delete;
    PtySerial& operator=(const PtySerial&) = delete;

    bool ok() const { return fd_ >= 0; }
    // The handle that exchange() takes: the master's descriptor.
    uint32_t handle() const { return static_cast<uint32_t>(fd_); }
    // The device the peer opens.
    const std::string& peerPath() const { return peerPath_; }
    const std::string& error() const { return error_; }

    // The uart_BinSendCmd contract: sends the request, then collects reply bytes
    // until `responseLength` arrived, the line stays silent past a frame gap
    // after the first byte, or no byte came within the reply timeout. Returns
    // non-zero when any reply byte is in `response`.
    uint32_t exchange(uint32_t handle, const uint8_t* request, uint32_t requestLength, uint8_t* response,
                      uint32_t responseLength);

    // The bytes the last exchange received.
    const std::vector<uint8_t>& lastReply() const { return lastReply_; }

private:
    int fd_ = -1;
    std::string peerPath_;
    std::string error_;
    std::vector<uint8_t> lastReply_;
};
