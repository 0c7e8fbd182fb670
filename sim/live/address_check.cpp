/*
 * Builds the lower-case host:port spellings a request may carry once, in the constructor, then
 * compares request headers as whole strings. The origin check compares its two headers only with
 * each other, so it counts on a Host that hostAccepted has already passed.
 */
#include "address_check.h"

#include <algorithm>
#include <cctype>

namespace live {

namespace {

std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

bool loopback(const std::string& host)
{
    return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

}  // namespace

AddressCheck::AddressCheck(const std::string& host, uint16_t port)
{
    std::vector<std::string> names{lower(host)};
    if (loopback(names[0]) && names[0] != "localhost") names.push_back("localhost");
    for (const std::string& name : names) {
        // A colon in the name marks an IPv6 address, bracketed to keep it apart from the port: ::1
        // on 8080 becomes [::1]:8080.
        const std::string bracketed = name.find(':') != std::string::npos ? "[" + name + "]" : name;
        hosts_.push_back(bracketed + ":" + std::to_string(port));
        // A browser leaves out the port of http when it is 80.
        if (port == 80) hosts_.push_back(bracketed);
    }
}

bool AddressCheck::hostAccepted(const char* host) const
{
    return host != nullptr && std::find(hosts_.begin(), hosts_.end(), lower(host)) != hosts_.end();
}

bool AddressCheck::originAccepted(const char* origin, const char* host) const
{
    if (origin == nullptr) return true;  // not a browser's page: a client of its own
    return host != nullptr && lower(origin) == "http://" + lower(host);
}

}  // namespace live
