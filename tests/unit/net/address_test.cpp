// "[HOST:]PORT" as --serve and --gdb take it, and the loopback check that
// decides whether they warn.

#include <gtest/gtest.h>

#include <string>

#include "net/address.h"

namespace {

// One listen address as typed and what parsing it must give. For a refused text only the reason
// counts; for an accepted one the reason is not looked at.
struct AddressCase {
    const char* text;
    const char* host;  // nullptr: refused
    uint16_t port;
    // A part of the message is enough, so the wording around it can change.
    const char* why;
};

TEST(ListenAddress, IsTheLoopbackAddressUnlessAHostIsGivenAndAnythingElseIsRefusedSayingWhy)
{
    // Leading zeros are dropped, so "00080" is port 80, but signs, spaces and service names are
    // refused. An IPv6 host needs brackets because its own colons would leave it unclear where the
    // port begins. Port 0 is accepted, and so is the top port, 65535.
    const AddressCase cases[] = {
        {"3333", "127.0.0.1", 3333, ""},
        {"0", "127.0.0.1", 0, ""},
        {"00080", "127.0.0.1", 80, ""},
        {"0.0.0.0:2331", "0.0.0.0", 2331, ""},
        {"localhost:65535", "localhost", 65535, ""},
        {"[::1]:3333", "::1", 3333, ""},
        {"[::]:0", "::", 0, ""},
        {"::1:3333", nullptr, 0, "an IPv6 host goes in brackets"},
        {"[::1:3333", nullptr, 0, "not [HOST:]PORT"},
        {"[[::1]]:3333", nullptr, 0, "not [HOST:]PORT"},
        {"65536", nullptr, 0, "decimal port 0..65535"},
        {"100000", nullptr, 0, "decimal port 0..65535"},
        {"33x", nullptr, 0, "decimal port 0..65535"},
        {"127.0.0.1:http", nullptr, 0, "decimal port 0..65535"},
        {"+80", nullptr, 0, "decimal port 0..65535"},
        {"-1", nullptr, 0, "decimal port 0..65535"},
        {" 80", nullptr, 0, "decimal port 0..65535"},
        {":3333", nullptr, 0, "no host before the ':'"},
        {"[]:3333", nullptr, 0, "no host before the ':'"},
        {"host:", nullptr, 0, "decimal port 0..65535"},
        {"", nullptr, 0, "decimal port 0..65535"},
    };
    for (const AddressCase& c : cases) {
        std::string why;
        const auto parsed = net::parseListenAddress(c.text, &why);
        // This has to be an ASSERT: after a mismatch the branches below would compare against a
        // null host or look for a reason that was not expected.
        ASSERT_EQ(parsed.has_value(), c.host != nullptr) << c.text << ": " << why;
        if (parsed) {
            EXPECT_EQ(parsed->host, c.host) << c.text;
            EXPECT_EQ(parsed->port, c.port) << c.text;
        } else {
            EXPECT_NE(why.find(c.why), std::string::npos) << c.text << ": " << why;
        }
    }
}

TEST(Loopback, IsEveryAddressThatOnlyThisMachineReachesAndNoOther)
{
    const std::pair<const char*, bool> cases[] = {
        {"127.0.0.1", true},
        {"127.1.2.3", true},
        {"::1", true},
        {"::ffff:127.0.0.1", true},
        {"localhost", true},
        {"0.0.0.0", false},
        {"::", false},
        {"10.0.0.1", false},
        {"128.0.0.1", false},
        {"::ffff:10.0.0.1", false},
        {"::2", false},
    };
    for (const auto& [host, loopback] : cases) EXPECT_EQ(net::isLoopback(std::string(host)), loopback) << host;
}

}  // namespace
