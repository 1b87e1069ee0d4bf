#include "Descriptors.h"

#include <cstdint>

namespace ostrel_standin {

// A process's handles have no limit of their own to raise: its memory bounds them.
std::size_t RaiseDescriptorLimit() {
    return SIZE_MAX;
}

}  // namespace ostrel_standin
