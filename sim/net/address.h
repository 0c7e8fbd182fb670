// The address a server of the emulated panel listens on, as the options
// --serve and --gdb give it, and whether other machines can reach it.
//
//   std::string why;
//   const auto a = net::parseListenAddress("[::1]:3333", &why);  // host "::1", port 3333
//   if (!net::isLoopback(a->host)) warn(...);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct sockaddr;

namespace net {

struct ListenAddress {
    std::string host = "127.0.0.1";
    uint16_t port = 0;
};

// "[HOST:]PORT": HOST a name or a numeric address, an IPv6 address in
// brackets; PORT decimal, 0..65535 (0: the server picks a free one). HOST
// is 127.0.0.1 unless given. Nothing for any other text, with `why` saying
// what is wrong (without the text itself).
std::optional<ListenAddress> parseListenAddress(std::string_view text, std::string* why = nullptr);

// True when only this machine reaches the address: 127.0.0.0/8, ::1 and
// IPv4 loopback mapped into IPv6.
bool isLoopback(const sockaddr& address);
// The same for a host as given: true when it resolves and every address it
// resolves to is loopback ("localhost", "127.0.0.2", "::1").
bool isLoopback(const std::string& host);

}  // namespace net
