#include <sys/mman.h>

#include "Pages.h"

namespace ostrel_standin::pages {

void* Reserve(std::size_t size) {
    // Pages that are never written cost nothing; the system charges them as they are touched.
    void* pages = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    return pages == MAP_FAILED ? nullptr : pages;
}

bool Commit(void*, std::size_t) {
    return true;
}

void Free(void* pages, std::size_t size) {
    if (pages) munmap(pages, size);
}

}  // namespace ostrel_standin::pages
