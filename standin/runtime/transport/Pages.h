#pragma once

// Memory straight from the system for large frame buffers: given back to the system the moment it
// is freed, whatever the allocator would keep. Reserved at its full size, it costs memory only
// as it is used (committed, on Windows, by Commit).

#include <cstddef>

namespace ostrel_standin::pages {

// `size` bytes of address space, or nullptr.
void* Reserve(std::size_t size);
// Makes the first `size` bytes of a reservation usable: false when the system refuses.
bool Commit(void* pages, std::size_t size);
void Free(void* pages, std::size_t size);

}  // namespace ostrel_standin::pages
