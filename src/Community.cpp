/*
 * Holds the data behind the Community value, a name and a read-write flag, and the table of its
 * fields.
 */
#include "fenwari/Community.h"

#include "core/Records.h"
#include "fenwari/ValueMarshallers.h"

namespace quelt::iface::fenwari {

class CommunityImpl : public detail::RecordBody {
public:
    std::string communityName;
    bool readwrite = false;
};

template <>
struct detail::RecordTraits<CommunityImpl> {
    static constexpr const char* kName = "Community";
    static constexpr auto Fields() {
        // The field is called community_name while the member is communityName; the two are
        // separate, so renaming the member leaves the field name as it was.
        return std::make_tuple(Field("community_name", &CommunityImpl::communityName),
                               Field("readwrite", &CommunityImpl::readwrite));
    }
};

FENWARI_DEFINE_RECORD(Community)
FENWARI_DEFINE_FIELD(Community, CommunityName, communityName)
FENWARI_DEFINE_FIELD(Community, Readwrite, readwrite)

}  // namespace quelt::iface::fenwari
