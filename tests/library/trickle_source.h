// A GGUF source over bytes in memory that hands out at most `step` bytes per read, so every buffer
// refill and skip boundary of the header walk is crossed. Shared by the unit tests and the fuzzer.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "app/library/gguf.h"

class TrickleSource final : public GgufSource {
public:
    TrickleSource(const void* data, size_t size, size_t step)
        : data_(static_cast<const unsigned char*>(data)), size_(size), step_(step) {}
    size_t read(void* into, size_t size) override {
        size_t part = std::min({size, size_ - offset_, step_});
        memcpy(into, data_ + offset_, part);
        offset_ += part;
        return part;
    }
    bool seek(uint64_t offset) override {
        if (offset > size_) return false;
        offset_ = static_cast<size_t>(offset);
        return true;
    }

private:
    const unsigned char* data_;
    size_t size_;
    size_t step_;
    size_t offset_ = 0;
};
