#pragma once

/// @file
/// The library's inner part of the value records, which their headers include: the body that each
/// record owns, and the macros that declare the records' common members and operators
/// (documented on each record). Not for a program to include or use: it may change with any
/// version.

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
#define FENWARI_RECORD_MEMBERS(Name)                                                   \
public:                                                                                \
    /** A record with every field at its default. */                                   \
    Name();                                                                            \
    /** A copy with a body of its own. */                                              \
    Name(const Name& other);                                                           \
    /** Takes over the body of `other`, which is then left without one. */             \
    Name(Name&& other) noexcept;                                                       \
    /** Replaces the fields with a copy of those of `other`. */                        \
    Name& operator=(const Name& other);                                                \
    /** Takes over the body of `other`, which is then left without one. */             \
    Name& operator=(Name&& other) noexcept;                                            \
    /** Destroys the record and its body. */                                           \
    ~Name();                                                                           \
    /** True when every field equals the field of `other`. */                          \
    bool equals(const Name& other) const;                                              \
    /** Orders by the fields in declaration order, the first that differs deciding. */ \
    bool lessThan(const Name& other) const;                                            \
    /** The text form: the record's name, then "; name=value" for each field. */       \
    std::string toString() const;                                                      \
                                                                                       \
private:                                                                               \
    friend struct ::quelt::iface::fenwari::detail::RecordAccess;                       \
    ::quelt::iface::fenwari::detail::RecordCore<Name##Impl> core_;

// The free operators of a record class: comparisons through equals and lessThan, and the text form.
#define FENWARI_RECORD_OPERATORS(Name)                              \
    /** Equality through the record's equals. */                    \
    FENWARI_API bool operator==(const Name& a, const Name& b);      \
    /** Inequality through the record's equals. */                  \
    FENWARI_API bool operator!=(const Name& a, const Name& b);      \
    /** The order of the record's lessThan. */                      \
    FENWARI_API bool operator<(const Name& a, const Name& b);       \
    /** The order of the record's lessThan. */                      \
    FENWARI_API bool operator<=(const Name& a, const Name& b);      \
    /** The order of the record's lessThan. */                      \
    FENWARI_API bool operator>(const Name& a, const Name& b);       \
    /** The order of the record's lessThan. */                      \
    FENWARI_API bool operator>=(const Name& a, const Name& b);      \
    /** Writes the record's text form, as its toString gives it. */ \
    FENWARI_API std::ostream& operator<<(std::ostream& out, const Name& record);
