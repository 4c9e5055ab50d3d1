// One owner type for every handle: "close what was opened, on every path" holds by construction.
#pragma once

#include <windows.h>

#include <cstdlib>
#include <memory>

namespace qel {

template <typename Traits>
class Unique {
public:
    using T = typename Traits::Type;
    Unique() = default;
    explicit Unique(T v) : h_(v) {}
    ~Unique() { reset(); }
    Unique(const Unique&) = delete;
    Unique& operator=(const Unique&) = delete;
    Unique(Unique&& o) noexcept : h_(o.release()) {}
    Unique& operator=(Unique&& o) noexcept {
        reset(o.release());
        return *this;
    }
    T get() const { return h_; }
    explicit operator bool() const { return h_ != Traits::invalid(); }
    T release() {
        T v = h_;
        h_ = Traits::invalid();
        return v;
    }
    void reset(T v = Traits::invalid()) {
        if (h_ != Traits::invalid()) Traits::close(h_);
        h_ = v;
    }

private:
    T h_ = Traits::invalid();
};

// Kernel objects that report failure as null: events, processes, threads, jobs.
struct KernelHandleTraits {
    using Type = HANDLE;
    static Type invalid() { return nullptr; }
    static void close(Type h) { CloseHandle(h); }
};

// CreateFileW and friends report failure as INVALID_HANDLE_VALUE.
struct FileHandleTraits {
    using Type = HANDLE;
    static Type invalid() { return INVALID_HANDLE_VALUE; }
    static void close(Type h) { CloseHandle(h); }
};

// FindFirstFileW listings.
struct FindTraits {
    using Type = HANDLE;
    static Type invalid() { return INVALID_HANDLE_VALUE; }
    static void close(Type h) { FindClose(h); }
};

// Modules from LoadLibraryW.
struct ModuleTraits {
    using Type = HMODULE;
    static Type invalid() { return nullptr; }
    static void close(Type h) { FreeLibrary(h); }
};

// A COM interface pointer, released once.
template <typename Interface>
struct ComTraits {
    using Type = Interface*;
    static Type invalid() { return nullptr; }
    static void close(Type p) { p->Release(); }
};
template <typename Interface>
using ComRef = Unique<ComTraits<Interface>>;

using UniqueHandle = Unique<KernelHandleTraits>;
using UniqueFile = Unique<FileHandleTraits>;
using UniqueFind = Unique<FindTraits>;
using UniqueModule = Unique<ModuleTraits>;

// Blocks from malloc and the C runtime's functions that allocate with it.
struct FreeDeleter {
    void operator()(void* p) const { free(p); }
};
template <typename T>
using UniqueMalloc = std::unique_ptr<T, FreeDeleter>;

}  // namespace qel
