#include "service/Replies.h"

#include <algorithm>
#include <cstring>
#include <sstream>

#include "fenwari/testing/SimulatedService.h"
#include "service/Text.h"

namespace quelt::iface::fenwari::testkit {

namespace {

constexpr std::size_t kListLimit = SimulatedService::kListLimit;
constexpr std::size_t kValueLimit = SimulatedService::kValueLimit;
constexpr std::size_t kKept = SimulatedService::kValueBytesKept;
static_assert(kKept > 4 * kValueLimit, "a string's kept bytes hold kValueLimit characters of 4 bytes and one more");

template <class Record>
std::string ElementText(const Record& record, std::size_t left) {
    std::ostringstream out;
    out << record;
    const std::string text = out.str();
    // The record's strings were cut by `left` bytes in all: the full text is that much longer, and
    // what was cut lies beyond the characters shown.
    return Shortened(text, text.size() + left, kValueLimit);
}

// Reads a reply's bytes in wire order; after the first failure every read fails.
class Cursor {
public:
    Cursor(const std::uint8_t* data, std::size_t size) : at_(data), left_(size) {}

    bool Int32(std::int32_t& value) {
        if (left_ < sizeof value) return Fail("the reply ends inside a number");
        std::memcpy(&value, at_, sizeof value);
        Skip(sizeof value);
        return true;
    }
    // Any byte other than 0 is true, as the library reads it.
    bool Bool(bool& value) {
        if (left_ < 1) return Fail("the reply ends before a bool");
        value = *at_ != 0;
        Skip(1);
        return true;
    }
    // A string: its first kKept bytes into `head` (nothing without one) and its length into `size`.
    bool String(std::string* head, std::size_t& size) {
        std::int32_t count;
        if (!Int32(count)) return false;
        if (count < 0) return Fail("a string of negative length");
        size = static_cast<std::size_t>(count);
        if (size > left_) return Fail("a string longer than the bytes left");
        if (head) head->assign(reinterpret_cast<const char*>(at_), std::min(size, kKept));
        Skip(size);
        return true;
    }
    const char* Problem() const { return problem_; }

private:
    bool Fail(const char* why) {
        if (!problem_) problem_ = why;
        left_ = 0;
        return false;
    }
    void Skip(std::size_t n) {
        at_ += n;
        left_ -= n;
    }

    const std::uint8_t* at_;
    std::size_t left_;
    const char* problem_ = nullptr;
};

// Reads one element, kept (true) or only checked; appends the text of a kept one to `text`.
bool ReadCommunity(Cursor& in, bool keep, std::string& text) {
    std::string name;
    std::size_t size = 0;
    bool readwrite = false;
    if (!in.String(keep ? &name : nullptr, size) || !in.Bool(readwrite)) return false;
    if (!keep) return true;
    Community community;
    community.setCommunityName(name);
    community.setReadwrite(readwrite);
    text += ElementText(community, size - name.size());
    return true;
}

// The password is masked in the text, so none of it is kept.
bool ReadAuthorisation(Cursor& in, bool keep, std::string& text) {
    std::string user;
    std::size_t userSize = 0;
    std::size_t passwordSize = 0;
    bool readwrite = false;
    if (!in.String(keep ? &user : nullptr, userSize) || !in.String(nullptr, passwordSize) || !in.Bool(readwrite))
        return false;
    if (!keep) return true;
    Authorisation authorisation;
    authorisation.setUser(user);
    authorisation.setReadwrite(readwrite);
    text += ElementText(authorisation, userSize - user.size());
    return true;
}

// A count of 0 or less is the empty list, as the library decodes it; every element is read, so a
// count beyond the elements that are there is a problem, as it is for the library.
template <class ReadElement>
ReplyText ListFromBytes(const std::uint8_t* data, std::size_t size, ReadElement read) {
    Cursor in(data, size);
    std::int32_t count;
    if (!in.Int32(count)) return {"", in.Problem()};
    std::string text = "[";
    const std::size_t total = count > 0 ? static_cast<std::size_t>(count) : 0;
    for (std::size_t i = 0; i < total; ++i) {
        const bool keep = i < kListLimit;
        if (keep && i > 0) text += ", ";
        if (!read(in, keep, text)) return {"", in.Problem()};
    }
    if (total > kListLimit) text += ", ... " + std::to_string(total - kListLimit) + " more";
    return {text + "]", nullptr};
}

template <class Element>
std::string ListOfValues(const std::vector<Element>& list) {
    std::string text = "[";
    const std::size_t shown = std::min(list.size(), kListLimit);
    for (std::size_t i = 0; i < shown; ++i) {
        std::ostringstream element;
        element << list[i];
        text += (i ? ", " : "") + Shortened(element.str(), kValueLimit);
    }
    if (shown < list.size()) text += ", ... " + std::to_string(list.size() - shown) + " more";
    return text + "]";
}

}  // namespace

std::string ListText(const std::vector<Community>& list) {
    return ListOfValues(list);
}

std::string ListText(const std::vector<Authorisation>& list) {
    return ListOfValues(list);
}

std::string ValueText(const std::string& value) {
    return Shortened(value, kValueLimit);
}

ReplyText CommunitiesText(const std::uint8_t* data, std::size_t size) {
    return ListFromBytes(data, size, ReadCommunity);
}

ReplyText AuthorisationsText(const std::uint8_t* data, std::size_t size) {
    return ListFromBytes(data, size, ReadAuthorisation);
}

ReplyText StringText(const std::uint8_t* data, std::size_t size) {
    Cursor in(data, size);
    std::string head;
    std::size_t length = 0;
    if (!in.String(&head, length)) return {"", in.Problem()};
    return {Shortened(head, length, kValueLimit), nullptr};
}

}  // namespace quelt::iface::fenwari::testkit
