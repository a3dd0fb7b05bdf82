// The script engine's memory: an allocator that counts the bytes a page
// holds, refuses to let it hold more than a bound, and has the engine
// collect its garbage by bytes, not only by the number of things it made.
//
// The engine starts a collection after a number of allocations, whatever
// their size: a page that builds one long string in small pieces makes a
// new, ever longer string per piece and would keep them all. A collection
// is only safe where the engine itself would run one (every value it still
// needs is reachable), never inside an allocation; so the engine's entry
// points js_concat and js_call, which its interpreter calls through the
// dynamic linker, are taken over here (the real ones run right after): on
// the way in they collect when the page's bytes have grown by half since
// the last collection.
#pragma once

#include <cstddef>

struct js_State;

namespace keystead::pagehost {

// The most a page may hold in the engine: strings, objects, compiled code.
constexpr std::size_t kDefaultMemoryBound = std::size_t{256} << 20;

class EngineMemory {
public:
    explicit EngineMemory(std::size_t bound) : bound_(bound) {}
    ~EngineMemory();
    EngineMemory(const EngineMemory&) = delete;
    EngineMemory& operator=(const EngineMemory&) = delete;

    // The engine's allocator (js_Alloc); `memory` is this object. Once a
    // request would take the page past its bound, that request and every
    // later one fail: the engine throws "out of memory" and the page ends.
    static void* allocate(void* memory, void* block, int size) noexcept;

    // Collects the engine's garbage at its safe points while it lives.
    void attach(js_State* J);
    void detach();
    bool attachedTo(const js_State* J) const { return attached_ == J; }

    // Runs a collection when the page's bytes have grown by half since the
    // last one; only at a point where the engine could collect itself.
    void collectIfDue(js_State* J) noexcept;

    std::size_t bound() const { return bound_; }
    std::size_t bytes() const { return bytes_; }
    std::size_t peak() const { return peak_; }
    bool exhausted() const { return exhausted_; }

private:
    // Below this the page collects only as the engine would.
    static constexpr std::size_t kCollectionFloor = std::size_t{8} << 20;

    std::size_t bound_;
    std::size_t bytes_ = 0;
    std::size_t peak_ = 0;
    std::size_t collectAt_ = kCollectionFloor;
    bool exhausted_ = false;
    js_State* attached_ = nullptr;
};

}  // namespace keystead::pagehost
