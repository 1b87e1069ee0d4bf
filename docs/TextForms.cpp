// Prints the text forms that the library gives the values of its enumerations, for
// scripts/check-docs.sh to hold the reference's enumerator pages against:
//   text-forms                         the enumerations that fenwari/ToString.h converts, one a line
//   text-forms ENUMERATION VALUE...    ToString of each value of ENUMERATION, one a line
// The enumerations are those of FENWARI_TO_STRING_TYPES, so one that gains text forms is listed
// without a change here.

#include <cstdlib>
#include <iostream>
#include <string>
#include <type_traits>
#include <vector>

#include "fenwari/Authorisation.h"
#include "fenwari/Community.h"
#include "fenwari/ConsoleAttributes.h"
#include "fenwari/DateTime.h"
#include "fenwari/Error.h"
#include "fenwari/IPeripherals.h"
#include "fenwari/LightUpdate.h"
#include "fenwari/StringList.h"
#include "fenwari/ToString.h"

namespace {

using namespace quelt::iface::fenwari;

struct Enumeration {
    const char* name;
    std::string (*text)(int value);
};

template <class E>
std::string TextOf(int value) {
    return ToString(static_cast<E>(value));
}

template <class T>
void Add(std::vector<Enumeration>& list, const char* name) {
    if constexpr (std::is_enum_v<T>) list.push_back({name, &TextOf<T>});
}

std::vector<Enumeration> Enumerations() {
    std::vector<Enumeration> list;
#define FENWARI_ADD_ENUMERATION(...) Add<__VA_ARGS__>(list, #__VA_ARGS__);
    FENWARI_TO_STRING_TYPES(FENWARI_ADD_ENUMERATION)
#undef FENWARI_ADD_ENUMERATION
    return list;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<Enumeration> enumerations = Enumerations();
    if (argc == 1) {
        for (const Enumeration& enumeration : enumerations) std::cout << enumeration.name << '\n';
        return 0;
    }
    for (const Enumeration& enumeration : enumerations) {
        if (enumeration.name != std::string(argv[1])) continue;
        for (int at = 2; at < argc; ++at) {
            char* end = nullptr;
            const long value = std::strtol(argv[at], &end, 10);
            if (*argv[at] == '\0' || *end != '\0') {
                std::cerr << "text-forms: " << argv[at] << " is not a number\n";
                return 2;
            }
            std::cout << enumeration.text(static_cast<int>(value)) << '\n';
        }
        return 0;
    }
    std::cerr << "text-forms: " << argv[1] << " has no text forms\n";
    return 2;
}
