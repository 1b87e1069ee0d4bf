#pragma once

// The shape shared by the value records: the clone operation of the record's body, then the body,
// which each record owns alone. The procedures behind it live in the library.

#include <iosfwd>
#include <memory>
#include <string>

#include "fenwari/Export.h"

namespace quelt::iface::fenwari::detail {

struct RecordAccess;

// Copying clones the body; a move hands the body over and leaves the source without one. A record
// without a body may only be destroyed, assigned, copied or moved.
template <class Body>
class RecordCore {
public:
    using Clone = std::shared_ptr<Body> (*)(const Body&);

    RecordCore(Clone clone, std::shared_ptr<Body> body);
    RecordCore(const RecordCore& other);
    RecordCore(RecordCore&& other) noexcept;
    RecordCore& operator=(const RecordCore& other);
    RecordCore& operator=(RecordCore&& other) noexcept;
    ~RecordCore();

    bool HasBody() const { return body_ != nullptr; }

private:
    friend struct RecordAccess;

    Clone clone_;
    std::shared_ptr<Body> body_;
};

}  // namespace quelt::iface::fenwari::detail

// The members that every record class has besides its getters and setters.
#define FENWARI_RECORD_MEMBERS(Name)                             \
public:                                                          \
    Name();                                                      \
    Name(const Name& other);                                     \
    Name(Name&& other) noexcept;                                 \
    Name& operator=(const Name& other);                          \
    Name& operator=(Name&& other) noexcept;                      \
    ~Name();                                                     \
    bool equals(const Name& other) const;                        \
    bool lessThan(const Name& other) const;                      \
    std::string toString() const;                                \
                                                                 \
private:                                                         \
    friend struct ::quelt::iface::fenwari::detail::RecordAccess; \
    ::quelt::iface::fenwari::detail::RecordCore<Name##Impl> core_;

// The free operators of a record class: comparisons through equals and lessThan, and the text form.
#define FENWARI_RECORD_OPERATORS(Name)                         \
    FENWARI_API bool operator==(const Name& a, const Name& b); \
    FENWARI_API bool operator!=(const Name& a, const Name& b); \
    FENWARI_API bool operator<(const Name& a, const Name& b);  \
    FENWARI_API bool operator<=(const Name& a, const Name& b); \
    FENWARI_API bool operator>(const Name& a, const Name& b);  \
    FENWARI_API bool operator>=(const Name& a, const Name& b); \
    FENWARI_API std::ostream& operator<<(std::ostream& out, const Name& record);
