// What the runtime stand-in reuses from call to call: the streams that Free gives back to the
// thread that freed them, and the stubs it found last. A reused stream must come back empty and
// unshared; a stub that was released or dropped must never be found again.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "ostrel_standin/InProcess.h"

namespace {

namespace ostrel = quelt::proglibs::ostrel;
using Bytes = std::vector<std::uint8_t>;

Bytes BytesOf(const ostrel::ByteStream& stream) {
    return Bytes(stream.Data(), stream.Data() + stream.Size());
}

void Fill(ostrel::ByteStream& stream, std::size_t size, std::uint8_t seed) {
    for (std::size_t i = 0; i < size; ++i) {
        const auto byte = static_cast<std::uint8_t>(seed + i);
        stream.Write(&byte, 1);
    }
}

TEST(StreamReuse, AFreedStreamComesBackEmptyAtItsExactSize) {
    auto end = std::make_shared<ostrel_standin::InProcessEnd>(false);
    // Sizes that no other test uses, so that this thread's pool holds no other stream of them.
    constexpr int kSize = 1013;
    auto first = end->Allocate(kSize);
    Fill(*first, kSize, 1);
    first->Read(6);
    const ostrel::ByteStream* kept = first.get();
    end->Free(std::move(first));

    // Another size does not take the kept stream: every stream is allocated at its exact size.
    auto other = end->Allocate(kSize - 8);
    EXPECT_NE(other.get(), kept);
    EXPECT_EQ(other->Capacity(), static_cast<std::size_t>(kSize - 8));

    auto again = end->Allocate(kSize);
    ASSERT_EQ(again.get(), kept) << "the freed stream is the one reused";
    EXPECT_EQ(again->Size(), 0u);
    EXPECT_EQ(again->ReadPosition(), 0u);
    EXPECT_EQ(again->Capacity(), static_cast<std::size_t>(kSize));
    EXPECT_THROW(again->Read(1), ostrel::StreamUnderflow) << "nothing of the last call is left to read";
    Fill(*again, 20, 100);
    Bytes expected;
    for (std::uint8_t i = 0; i < 20; ++i) expected.push_back(static_cast<std::uint8_t>(100 + i));
    EXPECT_EQ(BytesOf(*again), expected);

    // Empty streams (the void reply) written past their size come back empty too.
    for (int i = 0; i < 20; ++i) {
        auto empty = end->Allocate(0);
        ASSERT_EQ(empty->Size(), 0u);
        ASSERT_EQ(empty->Capacity(), 0u);
        Fill(*empty, 3, 1);
        end->Free(std::move(empty));
    }
}

// What a transport receives goes into a kept stream of the same size: exactly the bytes, read
// from the start, whatever the stream held before.
TEST(StreamReuse, AReceivedStreamHoldsExactlyTheBytesReceived) {
    constexpr std::size_t kSize = 1021;
    Bytes first(kSize);
    for (std::size_t i = 0; i < kSize; ++i) first[i] = static_cast<std::uint8_t>(i * 7);
    auto stream = ostrel_standin::RegistryHandler::Received(first.data(), first.size());
    EXPECT_EQ(BytesOf(*stream), first);
    stream->Read(100);
    const ostrel::ByteStream* kept = stream.get();
    ostrel_standin::RegistryHandler::Recycle(std::move(stream));

    const Bytes second(kSize, 0xA5);
    auto again = ostrel_standin::RegistryHandler::Received(second.data(), second.size());
    ASSERT_EQ(again.get(), kept) << "the recycled stream is the one reused";
    EXPECT_EQ(BytesOf(*again), second);
    EXPECT_EQ(again->ReadPosition(), 0u);
    EXPECT_EQ(again->Capacity(), kSize);

    auto empty = ostrel_standin::RegistryHandler::Received(nullptr, 0);
    EXPECT_EQ(empty->Size(), 0u);
    EXPECT_THROW(empty->Read(1), ostrel::StreamUnderflow);
}

TEST(StreamReuse, AStreamStillHeldElsewhereIsNeverHandedOutAgain) {
    auto end = std::make_shared<ostrel_standin::InProcessEnd>(false);
    auto stream = end->Allocate(8);
    Fill(*stream, 8, 7);
    const Bytes written = BytesOf(*stream);
    std::shared_ptr<ostrel::ByteStream> held = stream;
    end->Free(std::move(stream));

    auto next = end->Allocate(8);
    EXPECT_NE(next.get(), held.get());
    Fill(*next, 8, 200);
    EXPECT_EQ(BytesOf(*held), written) << "the holder's bytes are untouched";
    EXPECT_EQ(held->Size(), 8u);
}

TEST(StreamReuse, FreeingManyStreamsKeepsOnlyABoundedNumber) {
    // Streams freed beyond the pool's bound are destroyed (the sanitizer builds see a leak or a
    // double free here); every stream handed out afterwards is still empty and distinct.
    auto end = std::make_shared<ostrel_standin::InProcessEnd>(false);
    std::vector<std::shared_ptr<ostrel::ByteStream>> streams;
    for (int i = 0; i < 64; ++i) {
        streams.push_back(end->Allocate(16));
        Fill(*streams.back(), 16, static_cast<std::uint8_t>(i));
    }
    // One far over any reasonable bound on a kept buffer, too.
    streams.push_back(end->Allocate(1 << 20));
    Fill(*streams.back(), 1 << 20, 3);
    for (auto& stream : streams) end->Free(std::move(stream));
    streams.clear();
    for (int i = 0; i < 64; ++i) {
        streams.push_back(end->Allocate(16));
        EXPECT_EQ(streams.back()->Size(), 0u);
    }
    for (std::size_t i = 0; i < streams.size(); ++i)
        for (std::size_t j = i + 1; j < streams.size(); ++j) ASSERT_NE(streams[i].get(), streams[j].get());
    auto large = end->Allocate(1 << 20);
    EXPECT_EQ(large->Size(), 0u);
    EXPECT_EQ(large->Capacity(), std::size_t{1} << 20);
}

// Streams written on one thread and freed on another while both allocate: each stream read is
// exactly what its writer wrote (the thread sanitizer build checks that a reused buffer is not
// touched by two threads without order). The threads end with streams in their pools.
TEST(StreamReuse, StreamsFreedOnAnotherThreadWhileBothAllocate) {
    auto end = std::make_shared<ostrel_standin::InProcessEnd>(false);
    constexpr int kPerThread = 2000;
    constexpr int kThreads = 4;
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::pair<int, std::shared_ptr<ostrel::ByteStream>>> handedOver;
    std::atomic<int> mismatches{0};
    std::atomic<int> producersLeft{kThreads};

    auto produce = [&](int thread) {
        for (int i = 0; i < kPerThread; ++i) {
            const std::size_t size = 4 + static_cast<std::size_t>(i % 3) * 4;
            auto stream = end->Allocate(static_cast<int>(size));
            if (stream->Size() != 0) ++mismatches;
            Fill(*stream, size, static_cast<std::uint8_t>(thread * 31 + i));
            {
                std::lock_guard<std::mutex> guard(mutex);
                handedOver.emplace_back(thread * 31 + i, std::move(stream));
            }
            ready.notify_one();
            // A stream of this thread's own, freed here.
            auto own = end->Allocate(static_cast<int>(size));
            Fill(*own, size, 0);
            end->Free(std::move(own));
        }
        // Under the mutex: a consumer that has just seen producers left must be waiting before
        // the last one's notification, or it would wait for ever.
        {
            std::lock_guard<std::mutex> guard(mutex);
            --producersLeft;
        }
        ready.notify_all();
    };
    auto consume = [&] {
        for (;;) {
            std::pair<int, std::shared_ptr<ostrel::ByteStream>> item;
            {
                std::unique_lock<std::mutex> lock(mutex);
                ready.wait(lock, [&] { return !handedOver.empty() || producersLeft == 0; });
                if (handedOver.empty()) return;
                item = std::move(handedOver.front());
                handedOver.pop_front();
            }
            auto& stream = *item.second;
            for (std::size_t i = 0; i < stream.Size(); ++i)
                if (stream.Data()[i] != static_cast<std::uint8_t>(item.first + static_cast<int>(i))) ++mismatches;
            end->Free(std::move(item.second));
            // Taken from this thread's pool, which now holds the other threads' streams.
            auto reused = end->Allocate(8);
            if (reused->Size() != 0) ++mismatches;
            Fill(*reused, 8, 9);
            end->Free(std::move(reused));
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back(produce, t);
    for (int t = 0; t < kThreads; ++t) threads.emplace_back(consume);
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(mismatches.load(), 0);
    EXPECT_TRUE(handedOver.empty());
}

// A stub of the registry tests: counts its references like a generated one.
class CountedStub : public ostrel::IStub {
public:
    CountedStub(std::int32_t objectId, const void* identity) : objectId_(objectId), identity_(identity) {}
    std::int32_t GetObjectId() const override { return objectId_; }
    const void* GetObjectPointer() const override { return identity_; }
    std::shared_ptr<ostrel::ByteStream> Receive(std::shared_ptr<ostrel::ByteStream>,
                                                std::shared_ptr<ostrel::ConnectionHandler>) override {
        return std::make_shared<ostrel::ByteStream>(std::size_t{0});
    }
    void IncreaseReferenceCount() override { ++count_; }
    std::int32_t DecreaseReferenceCount(std::int32_t n) override { return count_ -= n; }
    bool IsGenerated() const override { return false; }

private:
    std::int32_t objectId_;
    const void* identity_;
    std::atomic<std::int32_t> count_{1};
};

std::shared_ptr<ostrel::IStub> Register(ostrel_standin::RegistryHandler& end, const void* identity) {
    return end.GetOrCreateStub(identity, "ICounted", [identity](int id) -> std::shared_ptr<ostrel::IStub> {
        return std::make_shared<CountedStub>(id, identity);
    });
}

TEST(RecentStubs, AReleasedOrDroppedStubIsNotFoundAgain) {
    auto end = std::make_shared<ostrel_standin::InProcessEnd>(true);
    // Enough objects that several share a place among the recently found ones.
    int objects[40];
    std::vector<std::shared_ptr<ostrel::IStub>> stubs;
    for (auto& object : objects) stubs.push_back(Register(*end, &object));
    for (int round = 0; round < 2; ++round)
        for (auto& stub : stubs) ASSERT_EQ(end->GetStub(stub->GetObjectId()), stub);

    // Every other one released, in an order that differs from the order of the lookups.
    for (std::size_t i = stubs.size(); i-- > 0;)
        if (i % 2 == 0) end->DecreaseStubReferenceCount(stubs[i], 1, "ICounted");
    for (std::size_t i = 0; i < stubs.size(); ++i) {
        if (i % 2 == 0)
            EXPECT_EQ(end->GetStub(stubs[i]->GetObjectId()), nullptr) << i;
        else
            EXPECT_EQ(end->GetStub(stubs[i]->GetObjectId()), stubs[i]) << i;
    }

    // The same identity registered again gets a new object id; the old id stays unknown.
    const std::int32_t oldId = stubs[0]->GetObjectId();
    auto renewed = Register(*end, &objects[0]);
    EXPECT_NE(renewed->GetObjectId(), oldId);
    EXPECT_EQ(end->GetStub(oldId), nullptr);
    EXPECT_EQ(end->GetStub(renewed->GetObjectId()), renewed);

    end->DropStubs();
    for (auto& stub : stubs) EXPECT_EQ(end->GetStub(stub->GetObjectId()), nullptr);
    EXPECT_EQ(end->GetStub(renewed->GetObjectId()), nullptr);
    EXPECT_EQ(end->LiveStubs(), 0u);
}

// A thread that found a stub before, looking it up again after another thread released it (or
// dropped every stub), does not find it, although the stub itself still lives on in a call.
TEST(RecentStubs, AReleaseOnAnotherThreadIsSeenByTheNextLookup) {
    enum class Release { Count, Drop };
    for (Release release : {Release::Count, Release::Drop}) {
        SCOPED_TRACE(release == Release::Count ? "released" : "dropped");
        auto end = std::make_shared<ostrel_standin::InProcessEnd>(true);
        int object = 0;
        auto stub = Register(*end, &object);
        const std::int32_t id = stub->GetObjectId();
        std::mutex mutex;
        std::condition_variable changed;
        int step = 0;
        std::shared_ptr<ostrel::IStub> before;
        std::shared_ptr<ostrel::IStub> after;
        std::thread looker([&] {
            before = end->GetStub(id);
            before = end->GetStub(id);
            std::unique_lock<std::mutex> lock(mutex);
            step = 1;
            changed.notify_all();
            changed.wait(lock, [&] { return step == 2; });
            after = end->GetStub(id);
        });
        {
            std::unique_lock<std::mutex> lock(mutex);
            changed.wait(lock, [&] { return step == 1; });
            if (release == Release::Count)
                end->DecreaseStubReferenceCount(stub, 1, "ICounted");
            else
                end->DropStubs();
            step = 2;
            changed.notify_all();
        }
        looker.join();
        EXPECT_EQ(before, stub);
        EXPECT_EQ(after, nullptr);
    }
}

// Lookups on several threads while others register and release stubs and the connection is
// finally dropped: a stub found is always one of those registered, and the sanitizer builds
// check that no lookup reads an entry that was erased.
TEST(RecentStubs, LookupsWhileStubsComeAndGo) {
    auto end = std::make_shared<ostrel_standin::InProcessEnd>(true);
    constexpr int kObjects = 64;
    int objects[kObjects];
    std::atomic<bool> stop{false};
    std::atomic<int> foreign{0};
    std::atomic<std::int32_t> latest{0};
    auto churn = [&](int from) {
        for (int round = 0; round < 300; ++round) {
            for (int i = from; i < kObjects; i += 2) {
                auto stub = Register(*end, &objects[i]);
                if (!stub) continue;
                latest = stub->GetObjectId();
                end->DecreaseStubReferenceCount(stub, 1, "ICounted");
            }
        }
    };
    // Each pass looks up the ids around the newest one: live ones, released ones and ids not
    // yet given out.
    auto look = [&] {
        while (!stop) {
            const std::int32_t newest = latest;
            for (std::int32_t id = newest > kObjects ? newest - kObjects : 0; id < newest + 8; ++id) {
                auto stub = end->GetStub(id);
                if (!stub) continue;
                const auto* at = static_cast<const int*>(stub->GetObjectPointer());
                if (at < objects || at >= objects + kObjects || stub->GetObjectId() != id) ++foreign;
            }
        }
    };
    std::vector<std::thread> lookers;
    for (int i = 0; i < 3; ++i) lookers.emplace_back(look);
    std::thread first(churn, 0);
    std::thread second(churn, 1);
    first.join();
    second.join();
    end->DropStubs();
    stop = true;
    for (auto& thread : lookers) thread.join();
    EXPECT_EQ(foreign.load(), 0);
    EXPECT_EQ(end->LiveStubs(), 0u);
}

}  // namespace
