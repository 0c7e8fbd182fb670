// Which Host and Origin headers the live view accepts, by the address it
// listens on.

#include <gtest/gtest.h>

#include <string>

#include "live/address_check.h"

namespace {

// Builds an AddressCheck from a listening address and port, then asks it about Host values and
// about Origin values paired with a Host. Host names match without regard to case, an IPv6 address
// needs its brackets, and the port may be left out only in the case listening on port 80. The name
// localhost passes for the two loopback addresses but not for 192.0.2.7.
TEST(AddressCheck, AcceptsOnlyTheListeningAddressAndLocalhostForLoopback)
{
    const struct {
        std::string listen;
        uint16_t port;
        const char* host;
        bool accepted;
    } cases[] = {
        {"127.0.0.1", 8080, "127.0.0.1:8080", true},  {"127.0.0.1", 8080, "localhost:8080", true},
        {"127.0.0.1", 8080, "LOCALHOST:8080", true},  {"127.0.0.1", 8080, "127.0.0.1", false},
        {"127.0.0.1", 8080, "evil.example:8080", false}, {"127.0.0.1", 8080, "127.0.0.1:8081", false},
        {"127.0.0.1", 8080, nullptr, false},           {"127.0.0.1", 8080, "", false},
        {"::1", 9000, "[::1]:9000", true},              {"::1", 9000, "localhost:9000", true},
        {"::1", 9000, "::1:9000", false},               {"192.0.2.7", 80, "192.0.2.7", true},
        {"192.0.2.7", 80, "192.0.2.7:80", true},        {"192.0.2.7", 80, "localhost:80", false},
        {"panel.lan", 8080, "panel.lan:8080", true},    {"panel.lan", 8080, "Panel.LAN:8080", true},
        {"panel.lan", 8080, "other.lan:8080", false},
    };
    for (const auto& c : cases) {
        const live::AddressCheck check(c.listen, c.port);
        // A missing header is a null pointer, which the message must replace before streaming it.
        EXPECT_EQ(check.hostAccepted(c.host), c.accepted) << c.listen << " " << (c.host ? c.host : "(none)");
    }
}

TEST(AddressCheck, AcceptsNoOriginOrHttpOfTheRequestsOwnHost)
{
    const live::AddressCheck check("127.0.0.1", 8080);
    EXPECT_TRUE(check.originAccepted(nullptr, "127.0.0.1:8080"));
    EXPECT_TRUE(check.originAccepted("http://127.0.0.1:8080", "127.0.0.1:8080"));
    EXPECT_TRUE(check.originAccepted("http://localhost:8080", "localhost:8080"));
    for (const char* origin : {"https://127.0.0.1:8080", "ws://127.0.0.1:8080", "http://localhost:8080", "null",
                               "http://127.0.0.1:8080/", "http://evil.example:8080", ""})
        EXPECT_FALSE(check.originAccepted(origin, "127.0.0.1:8080")) << origin;
}

}  // namespace
