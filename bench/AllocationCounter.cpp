/*
 * Replaces the global operator new and delete so that heap allocations are counted by thread and
 * by role. The throwing and nothrow forms of new end in Allocate or AllocateAligned, which call
 * Count before asking malloc or aligned_alloc for memory. Count reaches the thread's slot through
 * a thread-local pointer and adds one under the slot's present role. Snapshot adds up the slots
 * while other threads may still be counting, so callers compare two snapshots. Code that runs
 * inside Count must not use operator new itself, or it would recurse.
 */
#include "AllocationCounter.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace bench::alloc {

namespace {

// One per thread, never reused: a thread that ended keeps its counts, so totals only grow. Each
// allocation counts under the role the thread has at that moment.
struct Slot {
    // Indexed by the numeric value of Role, 0 to 2; a further role needs a larger array and a line
    // in AddTo.
    std::atomic<std::uint64_t> counts[3] = {};
    // Zero is Role::Other, so a thread counts there until SetRole or MarkServing runs on it.
    std::atomic<int> role{0};
};

constexpr unsigned kSlots = 1u << 16;
// Static storage with constant initialisation: an allocation made by another file's static
// initialiser already finds usable slots.
Slot slots[kSlots];
std::atomic<unsigned> slotsUsed{0};
// Shared by the threads that found no free slot; counted with atomic increments.
Slot overflow;

// A plain pointer needs no constructor or destructor, so it still works while a thread's other
// thread-local objects are being built or destroyed.
thread_local Slot* own = nullptr;

Slot& OwnSlot() {
    if (!own) {
        // The counter keeps rising after the slots run out: the 65537th thread draws index 65536,
        // which is not below kSlots, and gets overflow.
        const unsigned index = slotsUsed.fetch_add(1, std::memory_order_relaxed);
        own = index < kSlots ? &slots[index] : &overflow;
    }
    return *own;
}

void Count() {
    Slot& slot = OwnSlot();
    std::atomic<std::uint64_t>& count = slot.counts[slot.role.load(std::memory_order_relaxed)];
    if (&slot == &overflow) {
        count.fetch_add(1, std::memory_order_relaxed);
    } else {
        // Only this thread writes its slot: a plain load and store suffice.
        count.store(count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    }
}

void AddTo(Totals& totals, const Slot& slot) {
    totals.other += slot.counts[static_cast<int>(Role::Other)].load(std::memory_order_relaxed);
    totals.caller += slot.counts[static_cast<int>(Role::Caller)].load(std::memory_order_relaxed);
    totals.server += slot.counts[static_cast<int>(Role::Server)].load(std::memory_order_relaxed);
}

void* Allocate(std::size_t size) {
    // Counted once per request, before the loop: retries add nothing, and a request that ends in
    // bad_alloc has been counted too.
    Count();
    // malloc(0) may return null, which the loop would take for exhaustion, while operator new must
    // give a non-null pointer.
    if (size == 0) size = 1;
    for (;;) {
        if (void* memory = std::malloc(size)) return memory;
        // Fetched anew on each round, because a handler may free memory, install another handler
        // or throw; the loop ends with memory or an exception.
        std::new_handler handler = std::get_new_handler();
        if (!handler) throw std::bad_alloc();
        handler();
    }
}

void* AllocateAligned(std::size_t size, std::align_val_t alignment) {
    Count();
    // For 20 bytes aligned to 64, the rounding below gives (20 + 63) / 64 * 64 = 64.
    const auto align = static_cast<std::size_t>(alignment);
    // aligned_alloc wants a multiple of the alignment.
    const std::size_t rounded = (size + align - 1) / align * align;
    for (;;) {
        // A size of zero rounds to zero, so one whole alignment unit is requested instead.
        if (void* memory = std::aligned_alloc(align, rounded ? rounded : align)) return memory;
        std::new_handler handler = std::get_new_handler();
        if (!handler) throw std::bad_alloc();
        handler();
    }
}

}  // namespace

Totals Snapshot() {
    Totals totals;
    const unsigned used = slotsUsed.load(std::memory_order_relaxed);
    // Both bounds are needed, as slotsUsed can exceed kSlots.
    for (unsigned i = 0; i < used && i < kSlots; ++i) AddTo(totals, slots[i]);
    AddTo(totals, overflow);
    return totals;
}

std::uint64_t ThisThread() {
    Totals totals;
    AddTo(totals, OwnSlot());
    // Summed over the roles, so a change of role between two calls does not disturb their
    // difference.
    return totals.All();
}

void SetRole(Role role) {
    OwnSlot().role.store(static_cast<int>(role), std::memory_order_relaxed);
}

Role CurrentRole() {
    return static_cast<Role>(OwnSlot().role.load(std::memory_order_relaxed));
}

void MarkServing() {
    Slot& slot = OwnSlot();
    // A thread already marked Caller keeps that role even when it serves a call; repeated marking
    // of a Server thread stores nothing.
    if (slot.role.load(std::memory_order_relaxed) == static_cast<int>(Role::Other))
        slot.role.store(static_cast<int>(Role::Server), std::memory_order_relaxed);
}

}  // namespace bench::alloc

// The replacements: every form of operator new counts once; every operator delete frees.
void* operator new(std::size_t size) {
    return bench::alloc::Allocate(size);
}
void* operator new[](std::size_t size) {
    return bench::alloc::Allocate(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    // The handler may throw as well as Allocate; an exception leaving this noexcept function would
    // end the process.
    try {
        return bench::alloc::Allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return bench::alloc::Allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new(std::size_t size, std::align_val_t alignment) {
    return bench::alloc::AllocateAligned(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
    return bench::alloc::AllocateAligned(size, alignment);
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    try {
        return bench::alloc::AllocateAligned(size, alignment);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    try {
        return bench::alloc::AllocateAligned(size, alignment);
    } catch (...) {
        return nullptr;
    }
}

// free takes blocks from both malloc and aligned_alloc, and ignores null, so the forms below can
// disregard size and alignment.
void operator delete(void* memory) noexcept {
    std::free(memory);
}
void operator delete[](void* memory) noexcept {
    std::free(memory);
}
void operator delete(void* memory, std::size_t) noexcept {
    std::free(memory);
}
void operator delete[](void* memory, std::size_t) noexcept {
    std::free(memory);
}
void operator delete(void* memory, const std::nothrow_t&) noexcept {
    std::free(memory);
}
void operator delete[](void* memory, const std::nothrow_t&) noexcept {
    std::free(memory);
}
void operator delete(void* memory, std::align_val_t) noexcept {
    std::free(memory);
}
void operator delete[](void* memory, std::align_val_t) noexcept {
    std::free(memory);
}
void operator delete(void* memory, std::size_t, std::align_val_t) noexcept {
    std::free(memory);
}
void operator delete[](void* memory, std::size_t, std::align_val_t) noexcept {
    std::free(memory);
}
void operator delete(void* memory, std::align_val_t, const std::nothrow_t&) noexcept {
    std::free(memory);
}
void operator delete[](void* memory, std::align_val_t, const std::nothrow_t&) noexcept {
    std::free(memory);
}
