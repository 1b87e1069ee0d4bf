#pragma once

// What the service renders of a provider's lists and strings, made either from the values (a
// provider of this process, a read that a test waits for) or straight from the bytes of a remote
// provider's reply. From the bytes only the first SimulatedService::kListLimit elements are
// decoded, each string kept to SimulatedService::kValueBytesKept bytes; the rest is skipped with
// every count and length checked against the bytes, so a reply of any content costs a few kB
// beyond its own buffer. Both ways give the same text for the same value.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fenwari/Authorisation.h"
#include "fenwari/Community.h"

namespace quelt::iface::fenwari::testkit {

// At most kListLimit elements, each cut to kValueLimit characters, and the count of the others:
// "[Community; community_name=public; readwrite=0, ... 3 more]".
std::string ListText(const std::vector<Community>& list);
std::string ListText(const std::vector<Authorisation>& list);
// The value cut to kValueLimit characters, with its length beyond.
std::string ValueText(const std::string& value);

// The text of a reply's bytes as above, or what is wrong with them (then `text` is empty).
struct ReplyText {
    std::string text;
    const char* problem = nullptr;
};
// The bytes of a reply to getV1V2cCommunities, getAuthorisations, or a getter of a string. Bytes
// after the value are ignored, as the library's proxies ignore them.
ReplyText CommunitiesText(const std::uint8_t* data, std::size_t size);
ReplyText AuthorisationsText(const std::uint8_t* data, std::size_t size);
ReplyText StringText(const std::uint8_t* data, std::size_t size);

}  // namespace quelt::iface::fenwari::testkit
