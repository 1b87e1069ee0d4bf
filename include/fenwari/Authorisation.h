#pragma once

/// @file
/// The Authorisation record: one SNMP version 3 user.

#include <string>

#include "fenwari/Export.h"
#include "fenwari/detail/Record.h"

namespace quelt::iface::fenwari {

class AuthorisationImpl;

/// One SNMP version 3 user. The text form masks the password; the getter and the wire carry it.
class FENWARI_API Authorisation {
public:
    ///@{
    /// The user name.
    std::string getUser() const;
    void setUser(const std::string& value);
    ///@}
    ///@{
    /// The password, in clear.
    std::string getPassword() const;
    void setPassword(const std::string& value);
    ///@}
    ///@{
    /// Whether the user may write, not only read.
    bool getReadwrite() const;
    void setReadwrite(bool value);
    ///@}

    FENWARI_RECORD_MEMBERS(Authorisation)
};

FENWARI_RECORD_OPERATORS(Authorisation)

}  // namespace quelt::iface::fenwari
