/*
 * Holds the data behind the Authorisation value, a user, a password and a read-write flag, and the
 * table that ties each member to its field name.
 */
#include "fenwari/Authorisation.h"

#include "core/Records.h"
#include "fenwari/ValueMarshallers.h"

namespace quelt::iface::fenwari {

class AuthorisationImpl : public detail::RecordBody {
public:
    std::string user;
    std::string password;
    // Starts out false, so write access has to be set explicitly.
    bool readwrite = false;
};

// The password never appears in the text form, not even its length.
template <>
struct detail::RecordTraits<AuthorisationImpl> {
    static constexpr const char* kName = "Authorisation";
    static constexpr auto Fields() {
        // The extra "***" argument belongs to the password entry alone and must stay with it if
        // the table is edited.
        return std::make_tuple(Field("user", &AuthorisationImpl::user),
                               Field("password", &AuthorisationImpl::password, "***"),
                               Field("readwrite", &AuthorisationImpl::readwrite));
    }
};

FENWARI_DEFINE_RECORD(Authorisation)
FENWARI_DEFINE_FIELD(Authorisation, User, user)
FENWARI_DEFINE_FIELD(Authorisation, Password, password)
FENWARI_DEFINE_FIELD(Authorisation, Readwrite, readwrite)

}  // namespace quelt::iface::fenwari
