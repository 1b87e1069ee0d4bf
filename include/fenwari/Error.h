#pragma once

/// @file
/// The Error record: one reported peripheral error.

#include <string>

#include "fenwari/Enums.h"
#include "fenwari/Export.h"
#include "fenwari/detail/Record.h"

namespace quelt::iface::fenwari {

class ErrorImpl;

/// One reported peripheral error.
class FENWARI_API Error {
public:
    ///@{
    /// The kind of error.
    ErrorType getErrorType() const;
    void setErrorType(ErrorType value);
    ///@}
    ///@{
    /// The error code, such as W-17.
    std::string getCode() const;
    void setCode(const std::string& value);
    ///@}
    ///@{
    /// The MRI, a second reference text beside the code; its meaning is the service's.
    std::string getMri() const;
    void setMri(const std::string& value);
    ///@}
    ///@{
    /// The text for the operator.
    std::string getMessage() const;
    void setMessage(const std::string& value);
    ///@}

    FENWARI_RECORD_MEMBERS(Error)
};

FENWARI_RECORD_OPERATORS(Error)

}  // namespace quelt::iface::fenwari
