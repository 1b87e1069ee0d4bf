#include "FrameBudget.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>

#include "PeerLog.h"
#include "fenwari_locks/Locks.h"
#include "ostrel_standin/Limits.h"
#include "ostrel_standin/RegistryHandler.h"

namespace ostrel_standin {

namespace {

std::atomic<std::size_t> held{0};
std::atomic<frame_budget::RoomMaker> roomMaker{nullptr};
std::atomic<std::size_t> shareOfOneProcess{kMaxFrameBytesOfOneProcess};

// The counts of the peer processes, each in one word: the process id in the high half, the bytes
// it holds in the low half (kMaxFrameBytesHeld fits them). A process has at most one slot, from
// the slot its id hashes to on (linear probing); a slot that holds bytes keeps its process. A slot
// changes process only under `claims`, and only to a process that had none: a slot that holds
// nothing goes to the next process that needs one. A slot never becomes 0 again once claimed, so a
// process's slot is never behind a 0 on its way. Bytes are added and given back lock-free.
static_assert(kMaxFrameBytesHeld <= UINT32_MAX, "a process's bytes fit the low half of its word");
using Slot = std::atomic<std::uint64_t>;
Slot counts[kFrameBudgetProcesses];
fenwari_locks::Mutex claims;

constexpr std::uint64_t Word(std::uint32_t process, std::size_t bytes) {
    return std::uint64_t{process} << 32 | bytes;
}
constexpr std::uint32_t ProcessOf(std::uint64_t word) {
    return static_cast<std::uint32_t>(word >> 32);
}
constexpr std::size_t BytesOf(std::uint64_t word) {
    return static_cast<std::size_t>(word & UINT32_MAX);
}

Slot& At(std::uint32_t process, std::size_t step) {
    // Fibonacci hashing: ids that differ by a little land apart.
    const std::uint32_t hash = process * 2654435769u;
    return counts[(hash + step) % kFrameBudgetProcesses];
}

// The slot of `process`, nullptr when it has none.
Slot* Find(std::uint32_t process) {
    for (std::size_t step = 0; step < kFrameBudgetProcesses; ++step) {
        Slot& slot = At(process, step);
        const std::uint64_t word = slot.load(std::memory_order_relaxed);
        if (word == 0) return nullptr;
        if (ProcessOf(word) == process) return &slot;
    }
    return nullptr;
}

enum class Added { Yes, OverShare, Moved };

// Adds `bytes` to the count in `slot` while it is `process`'s.
Added AddTo(Slot& slot, std::uint32_t process, std::size_t share, std::size_t bytes) {
    std::uint64_t word = slot.load(std::memory_order_relaxed);
    while (ProcessOf(word) == process) {
        if (frame_budget::Refusing(0, BytesOf(word), share, bytes) != frame_budget::Bound::None)
            return Added::OverShare;
        if (slot.compare_exchange_weak(word, word + bytes, std::memory_order_relaxed)) return Added::Yes;
    }
    return Added::Moved;
}

// A slot for `process`, which had none when looked at, with `bytes` in it: false when the table
// has no slot free (or the process has one meanwhile and is over its share).
bool Claim(std::uint32_t process, std::size_t share, std::size_t bytes) {
    const fenwari_locks::Lock lock(claims);
    // Another thread may have claimed one for it meanwhile, behind slots that hold nothing now.
    if (Slot* slot = Find(process)) return AddTo(*slot, process, share, bytes) == Added::Yes;
    for (std::size_t step = 0; step < kFrameBudgetProcesses; ++step) {
        Slot& slot = At(process, step);
        std::uint64_t word = slot.load(std::memory_order_relaxed);
        // A slot that holds nothing, unless its process adds to it first.
        while (BytesOf(word) == 0)
            if (slot.compare_exchange_weak(word, Word(process, bytes), std::memory_order_relaxed)) return true;
    }
    return false;
}

bool TakeShare(std::size_t bytes, std::uint32_t process, std::size_t share) {
    if (frame_budget::Refusing(0, 0, share, bytes) != frame_budget::Bound::None) return false;
    for (;;) {
        Slot* slot = Find(process);
        if (!slot) return Claim(process, share, bytes);
        const Added added = AddTo(*slot, process, share, bytes);
        if (added != Added::Moved) return added == Added::Yes;
        // The slot went to another process as this one had given all back: look again.
    }
}

void GiveShare(std::size_t bytes, std::uint32_t process) {
    // The slot keeps its process while it holds these bytes.
    if (Slot* slot = Find(process)) slot->fetch_sub(bytes, std::memory_order_relaxed);
}

bool TakeTotal(std::size_t bytes) {
    std::size_t now = held.load(std::memory_order_relaxed);
    do {
        if (frame_budget::Refusing(now, 0, 0, bytes) != frame_budget::Bound::None) return false;
    } while (!held.compare_exchange_weak(now, now + bytes, std::memory_order_relaxed));
    return true;
}

#if defined(__GLIBC__)
std::atomic<int> largeFrees{0};
std::atomic<bool> trimming{false};

// Has the allocator give the free pages of its heaps back to the system. A large block freed is
// kept by glibc otherwise: once it has freed one that it had mapped, blocks of that size come
// from its heaps, which it keeps. One thread trims for every large free that comes meanwhile.
void ReturnFreedPages() {
    largeFrees.fetch_add(1, std::memory_order_acq_rel);
    while (!trimming.exchange(true, std::memory_order_acquire)) {
        while (largeFrees.exchange(0, std::memory_order_acq_rel) > 0) malloc_trim(0);
        trimming.store(false, std::memory_order_release);
        if (largeFrees.load(std::memory_order_acquire) == 0) break;
    }
}
#else
// Other allocators give large blocks back to the system by themselves.
void ReturnFreedPages() {}
#endif

// Gives the request's share back when its stream is destroyed, and its pages to the system.
struct GiveBackWithStream {
    std::size_t bytes;
    std::uint32_t process;
    void operator()(quelt::proglibs::ostrel::ByteStream* stream) const {
        delete stream;
        frame_budget::Give(bytes, process);
        if (bytes >= kFrameBufferBase) ReturnFreedPages();
    }
};

}  // namespace

std::size_t FrameBytesHeld() {
    return held.load(std::memory_order_relaxed);
}

std::size_t FrameBytesHeldBy(std::uint32_t process) {
    if (process == 0) return 0;
    const Slot* slot = Find(process);
    return slot ? BytesOf(slot->load(std::memory_order_relaxed)) : 0;
}

void SetFrameBytesOfOneProcessForTesting(std::size_t bytes) {
    shareOfOneProcess.store(std::min(bytes, kMaxFrameBytesHeld));
}

namespace frame_budget {

Bound Refusing(std::size_t total, std::size_t ofProcess, std::size_t share, std::size_t bytes) {
    if (bytes > kMaxFrameBytesHeld - std::min(total, kMaxFrameBytesHeld)) return Bound::Budget;
    if (share > 0 && bytes > share - std::min(ofProcess, share)) return Bound::Share;
    return Bound::None;
}

bool Take(std::size_t bytes, std::uint32_t process) {
    if (bytes == 0) return true;
    // The process's share first: a process refused at its share takes nothing from the others'.
    if (process != 0 && !TakeShare(bytes, process, shareOfOneProcess.load(std::memory_order_relaxed))) return false;
    if (TakeTotal(bytes)) return true;
    // At the budget the newcomer is not the one that goes: the holder of the most partial frames
    // loses one, and its bytes come back as its loss is seen.
    if (const RoomMaker maker = roomMaker.load(std::memory_order_acquire))
        for (int made = 0; made < kMaxLossesForRoom && maker(process); ++made)
            if (TakeTotal(bytes)) return true;
    if (process != 0) GiveShare(bytes, process);
    return false;
}

RoomMaker SetRoomMaker(RoomMaker maker) {
    return roomMaker.exchange(maker, std::memory_order_acq_rel);
}

std::optional<std::size_t> ChooseToMakeRoom(const std::vector<PartialFrame>& frames, std::uint32_t process) {
    struct Holder {
        std::size_t bytes = 0;
        std::size_t oldest = 0;  // index of its oldest frame
    };
    // A frame not yet found incomplete counts as the newest.
    const auto age = [&frames](std::size_t i) { return frames[i].begunAt == 0 ? INT64_MAX : frames[i].begunAt; };
    // The holders by process; a connection whose process is not told is a holder of its own.
    std::map<std::uint64_t, Holder> holders;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        if (frames[i].bytes == 0) continue;
        const std::uint64_t key = frames[i].process != 0 ? frames[i].process : std::uint64_t{1} << 32 | i;
        const auto [it, first] = holders.try_emplace(key);
        it->second.bytes += frames[i].bytes;
        if (first || age(i) < age(it->second.oldest)) it->second.oldest = i;
    }
    std::size_t most = 0;
    if (process != 0)
        if (const auto own = holders.find(process); own != holders.end()) most = own->second.bytes;
    std::optional<std::size_t> chosen;
    for (const auto& [key, holder] : holders)
        if (key != process && holder.bytes > most) {
            most = holder.bytes;
            chosen = holder.oldest;
        }
    return chosen;
}

void Give(std::size_t bytes, std::uint32_t process) {
    if (bytes == 0) return;
    if (process != 0) GiveShare(bytes, process);
    held.fetch_sub(bytes, std::memory_order_relaxed);
}

RequestHold::RequestHold(std::size_t size, std::uint32_t process) : size_(size), process_(process) {
    if (size_ <= kLargestKeptStream) return;
    ok_ = Take(size_, process_);
    if (ok_) taken_ = size_;
}

RequestHold::~RequestHold() {
    Give(taken_, process_);
}

std::shared_ptr<quelt::proglibs::ostrel::ByteStream> RequestHold::Stream(const void* data) {
    if (taken_ == 0) return RegistryHandler::Received(data, size_);
    auto* stream = new quelt::proglibs::ostrel::ByteStream(data, size_);
    const std::size_t bytes = taken_;
    taken_ = 0;
    // Should the control block not be allocated, the deleter runs and gives the share back.
    return std::shared_ptr<quelt::proglibs::ostrel::ByteStream>(stream, GiveBackWithStream{bytes, process_});
}

void TraceRefused(const std::string& label, std::size_t bytes, std::uint32_t process) {
    const std::size_t total = FrameBytesHeld();
    const std::size_t ofProcess = FrameBytesHeldBy(process);
    const std::size_t share = process == 0 ? 0 : shareOfOneProcess.load(std::memory_order_relaxed);
    const Bound bound = Refusing(total, ofProcess, share, bytes);
    if (bound == Bound::Share)
        PeerLog(PeerLine::FrameBudget, 0,
                "%s: %zu bytes more for a frame do not fit the share of its peer process %u of the frame budget "
                "(kMaxFrameBytesOfOneProcess, %zu bytes; %zu held by it now, %zu by all); closing it",
                label.c_str(), bytes, static_cast<unsigned>(process), share, ofProcess, total);
    else if (bound == Bound::None && process != 0)
        PeerLog(PeerLine::FrameBudget, 0,
                "%s: %zu bytes more for a frame find no place for its peer process %u among the %zu processes "
                "that the frame budget counts (kFrameBudgetProcesses; %zu bytes held now); closing it",
                label.c_str(), bytes, static_cast<unsigned>(process), kFrameBudgetProcesses, total);
    else
        PeerLog(PeerLine::FrameBudget, 0,
                "%s: %zu bytes more for a frame do not fit the frame budget of the process (kMaxFrameBytesHeld, %zu "
                "bytes; %zu held now); closing it",
                label.c_str(), bytes, kMaxFrameBytesHeld, total);
}

}  // namespace frame_budget

}  // namespace ostrel_standin
