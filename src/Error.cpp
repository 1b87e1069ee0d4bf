/*
 * Holds the data behind the Error value, a type and three strings, together with the table of its
 * fields.
 */
#include "fenwari/Error.h"

#include "core/Records.h"
#include "fenwari/ValueMarshallers.h"

namespace quelt::iface::fenwari {

class ErrorImpl : public detail::RecordBody {
public:
    // The type starts as a real enumerator, so an untouched body reads as ERRORTYPE_PE with empty
    // texts and not as a body without a type.
    ErrorType errorType = ERRORTYPE_PE;
    std::string code;
    std::string mri;
    std::string message;
};

template <>
struct detail::RecordTraits<ErrorImpl> {
    static constexpr const char* kName = "Error";
    static constexpr auto Fields() {
        return std::make_tuple(Field("error_type", &ErrorImpl::errorType), Field("code", &ErrorImpl::code),
                               Field("mri", &ErrorImpl::mri), Field("message", &ErrorImpl::message));
    }
};

FENWARI_DEFINE_RECORD(Error)
FENWARI_DEFINE_FIELD(Error, ErrorType, errorType)
FENWARI_DEFINE_FIELD(Error, Code, code)
FENWARI_DEFINE_FIELD(Error, Mri, mri)
FENWARI_DEFINE_FIELD(Error, Message, message)

}  // namespace quelt::iface::fenwari
