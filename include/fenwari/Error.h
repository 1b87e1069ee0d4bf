#pragma once

#include <string>

#include "fenwari/Enums.h"
#include "fenwari/Export.h"
#include "fenwari/detail/Record.h"

namespace quelt::iface::fenwari {

class ErrorImpl;

/// One reported peripheral error.
class FENWARI_API Error {
public:
    ErrorType getErrorType() const;
    void setErrorType(ErrorType value);
    std::string getCode() const;
    void setCode(const std::string& value);
    std::string getMri() const;
    void setMri(const std::string& value);
    std::string getMessage() const;
    void setMessage(const std::string& value);

    FENWARI_RECORD_MEMBERS(Error)
};

FENWARI_RECORD_OPERATORS(Error)

}  // namespace quelt::iface::fenwari
