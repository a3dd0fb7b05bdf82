#include "engine_memory.h"

#include <dlfcn.h>
#include <malloc.h>
#include <mujs.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace keystead::pagehost {
namespace {

std::mutex attachedMutex;
std::vector<EngineMemory*>& attachedMemories() {
    static std::vector<EngineMemory*> memories;
    return memories;
}

// The memory of an engine, or NULL for one that no EngineMemory watches.
EngineMemory* memoryOf(js_State* J) {
    std::lock_guard<std::mutex> lock(attachedMutex);
    for (EngineMemory* memory : attachedMemories()) {
        if (memory->attachedTo(J)) {
            return memory;
        }
    }
    return nullptr;
}

// The engine's own definition of an entry point that this file takes over.
template <class Function>
Function engineDefinition(const char* name) {
    void* definition = ::dlsym(RTLD_NEXT, name);
    if (!definition) {
        std::fprintf(stderr, "keystead-pagehost: the script engine has no %s\n", name);
        std::abort();
    }
    return reinterpret_cast<Function>(definition);
}

}  // namespace

EngineMemory::~EngineMemory() {
    detach();
}

void* EngineMemory::allocate(void* context, void* block, int size) noexcept {
    auto* memory = static_cast<EngineMemory*>(context);
    const std::size_t held = block ? ::malloc_usable_size(block) : 0;
    if (size <= 0) {
        memory->bytes_ -= held;
        std::free(block);
        return nullptr;
    }
    const std::size_t wanted = static_cast<std::size_t>(size);
    if (memory->exhausted_ || memory->bytes_ - held + wanted > memory->bound_) {
        memory->exhausted_ = true;
        return nullptr;
    }
    void* result = std::realloc(block, wanted);
    if (result) {
        memory->bytes_ = memory->bytes_ - held + ::malloc_usable_size(result);
        memory->peak_ = std::max(memory->peak_, memory->bytes_);
    }
    return result;
}

void EngineMemory::attach(js_State* J) {
    std::lock_guard<std::mutex> lock(attachedMutex);
    attached_ = J;
    attachedMemories().push_back(this);
}

void EngineMemory::detach() {
    std::lock_guard<std::mutex> lock(attachedMutex);
    auto& memories = attachedMemories();
    memories.erase(std::remove(memories.begin(), memories.end(), this), memories.end());
    attached_ = nullptr;
}

void EngineMemory::collectIfDue(js_State* J) noexcept {
    if (bytes_ < collectAt_) {
        return;
    }
    js_gc(J, 0);
    collectAt_ = std::max(kCollectionFloor, bytes_ + bytes_ / 2);
}

}  // namespace keystead::pagehost

// The engine's interpreter reaches these two through the dynamic linker, at
// points where it could collect itself: every value it still needs is on
// its stack or reachable from its roots. The executable's definitions come
// first; they collect when due, then run the engine's own.
using keystead::pagehost::engineDefinition;
using keystead::pagehost::EngineMemory;
using keystead::pagehost::memoryOf;

extern "C" __attribute__((visibility("default"))) void js_concat(js_State* J) {
    static const auto engineConcat = engineDefinition<void (*)(js_State*)>("js_concat");
    if (EngineMemory* memory = memoryOf(J)) {
        memory->collectIfDue(J);
    }
    engineConcat(J);
}

extern "C" __attribute__((visibility("default"))) void js_call(js_State* J, int n) {
    static const auto engineCall = engineDefinition<void (*)(js_State*, int)>("js_call");
    if (EngineMemory* memory = memoryOf(J)) {
        memory->collectIfDue(J);
    }
    engineCall(J, n);
}
