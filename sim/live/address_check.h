// Which requests the live view answers: a page of another site that the
// browser shows could send requests to it too, even under a name of its own
// that resolves to the panel's address (DNS rebinding). So only a Host
// header that names the address the server listens on is accepted, for
// every request, and an Origin (sent by browsers with a WebSocket) only of
// http:// that same host.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace live {

class AddressCheck {
public:
    // `host` as given with --serve (a name, an IPv4 or IPv6 address), and
    // the port listened on. A loopback address is named by "localhost" too.
    AddressCheck(const std::string& host, uint16_t port);

    // The Host header's value (nullptr when the request has none).
    bool hostAccepted(const char* host) const;
    // Origin (nullptr when none) for a request whose Host was accepted.
    bool originAccepted(const char* origin, const char* host) const;

    // What a Host header may say, lower case, for messages.
    const std::vector<std::string>& hosts() const { return hosts_; }

private:
    std::vector<std::string> hosts_;
};

}  // namespace live
