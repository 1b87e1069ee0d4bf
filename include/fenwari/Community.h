#pragma once

/// @file
/// The Community record: one SNMP version 1/2c community.

#include <string>

#include "fenwari/Export.h"
#include "fenwari/detail/Record.h"

namespace quelt::iface::fenwari {

class CommunityImpl;

/// One SNMP version 1/2c community.
class FENWARI_API Community {
public:
    ///@{
    /// The community name.
    std::string getCommunityName() const;
    void setCommunityName(const std::string& value);
    ///@}
    ///@{
    /// Whether the community may write, not only read.
    bool getReadwrite() const;
    void setReadwrite(bool value);
    ///@}

    FENWARI_RECORD_MEMBERS(Community)
};

FENWARI_RECORD_OPERATORS(Community)

}  // namespace quelt::iface::fenwari
