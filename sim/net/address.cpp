/*
 * Splits the text of a listen address into host and port, and tells whether an address stays on
 * this machine. The host form of isLoopback resolves the name and puts each result to the sockaddr
 * form.
 */
#include "net/address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace net {

std::optional<ListenAddress> parseListenAddress(std::string_view text, std::string* why)
{
    const auto fail = [why](const char* reason) -> std::optional<ListenAddress> {
        if (why) *why = reason;
        return std::nullopt;
    };
    ListenAddress a;
    std::string_view port = text;
    // The last colon divides: "[::1]:3333" gives "[::1]" and "3333". A bare "::1" gives the host
    // ":", which is refused below for want of brackets.
    const size_t colon = text.rfind(':');
    if (colon != std::string_view::npos) {
        std::string_view host = text.substr(0, colon);
        port = text.substr(colon + 1);
        const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
        if (bracketed) host = host.substr(1, host.size() - 2);
        if (host.empty()) return fail("no host before the ':'");
        if (host.find_first_of("[]") != std::string_view::npos) return fail("not [HOST:]PORT");
        if (host.find(':') != std::string_view::npos && !bracketed)
            return fail("an IPv6 host goes in brackets: [HOST]:PORT");
        a.host = std::string(host);
    }
    // Five digits make at most 99999, so the sum below cannot overflow.
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos)
        return fail("not [HOST:]PORT with a decimal port 0..65535");
    unsigned number = 0;
    for (char c : port) number = number * 10 + unsigned(c - '0');
    if (number > 65535) return fail("not [HOST:]PORT with a decimal port 0..65535");
    a.port = static_cast<uint16_t>(number);
    return a;
}

bool isLoopback(const sockaddr& address)
{
    if (address.sa_family == AF_INET) {
        sockaddr_in v4;
        std::memcpy(&v4, &address, sizeof v4);
        return (ntohl(v4.sin_addr.s_addr) >> 24) == 127;
    }
    if (address.sa_family == AF_INET6) {
        sockaddr_in6 v6;
        // The reference must stand for storage that holds a whole sockaddr_in6, which is longer
        // than a plain sockaddr.
        std::memcpy(&v6, &address, sizeof v6);
        if (IN6_IS_ADDR_LOOPBACK(&v6.sin6_addr)) return true;
        // A mapped address keeps its IPv4 part in the last four bytes, so byte 12 is the 127 of
        // ::ffff:127.0.0.1.
        return IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr) && v6.sin6_addr.s6_addr[12] == 127;
    }
    return false;
}

bool isLoopback(const std::string& host)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return false;
    bool loopback = found != nullptr;
    // One address outside loopback makes the answer false for good.
    for (const addrinfo* a = found; a != nullptr; a = a->ai_next) loopback = loopback && isLoopback(*a->ai_addr);
    freeaddrinfo(found);
    return loopback;
}

}  // namespace net
