// Growing storage on the C heap for records that are copied as bytes. Growth goes through realloc,
// so a failed allocation is a result the caller reports ("... out of memory"), never the end of the
// program (which a standard container's growth would be, built without exceptions).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <type_traits>

template <typename T>
class HeapArray {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    HeapArray() = default;
    ~HeapArray() { free(items_); }
    HeapArray(const HeapArray&) = delete;
    HeapArray& operator=(const HeapArray&) = delete;
    HeapArray(HeapArray&& other) noexcept { swap(other); }
    HeapArray& operator=(HeapArray&& other) noexcept {
        HeapArray gone;
        gone.swap(other);
        swap(gone);
        return *this;
    }

    T* data() { return items_; }
    const T* data() const { return items_; }
    size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    T& operator[](size_t at) { return items_[at]; }
    const T& operator[](size_t at) const { return items_[at]; }
    T* begin() { return items_; }
    T* end() { return items_ + count_; }
    const T* begin() const { return items_; }
    const T* end() const { return items_ + count_; }

    // Room for `wanted` items in all; false (and nothing changed) when memory is short.
    bool reserve(size_t wanted) {
        if (wanted <= capacity_) return true;
        if (wanted > SIZE_MAX / sizeof(T)) return false;
        size_t grown = capacity_ < 8 ? 8 : capacity_ + capacity_ / 2;
        if (grown < wanted || grown > SIZE_MAX / sizeof(T)) grown = wanted;
        void* moved = realloc(items_, grown * sizeof(T));
        if (!moved) return false;
        items_ = static_cast<T*>(moved);
        capacity_ = grown;
        return true;
    }
    bool append(const T* items, size_t count) {
        if (count > SIZE_MAX - count_ || !reserve(count_ + count)) return false;
        if (count) memcpy(static_cast<void*>(items_ + count_), items, count * sizeof(T));
        count_ += count;
        return true;
    }
    bool push(const T& item) { return append(&item, 1); }
    // The item just past the end, uninitialised, to be filled in place and then counted by
    // `take_spare`; null when memory is short. Spares a large item the copy a push makes.
    T* spare() { return count_ < SIZE_MAX && reserve(count_ + 1) ? items_ + count_ : nullptr; }
    void take_spare() { ++count_; }
    // Value-initialised items up to `count`, or the first `count` kept.
    bool resize(size_t count) {
        if (count > count_) {
            if (!reserve(count)) return false;
            for (size_t i = count_; i < count; ++i)
                items_[i] = T{};
        }
        count_ = count;
        return true;
    }
    void erase(size_t at) {
        memmove(static_cast<void*>(items_ + at), items_ + at + 1, (count_ - at - 1) * sizeof(T));
        --count_;
    }
    // Empty, its memory kept for the next growth.
    void clear() { count_ = 0; }
    // Empty, its memory given back.
    void release() {
        free(items_);
        items_ = nullptr;
        count_ = capacity_ = 0;
    }

private:
    void swap(HeapArray& other) {
        T* items = items_;
        size_t count = count_, capacity = capacity_;
        items_ = other.items_;
        count_ = other.count_;
        capacity_ = other.capacity_;
        other.items_ = items;
        other.count_ = count;
        other.capacity_ = capacity;
    }

    T* items_ = nullptr;
    size_t count_ = 0;
    size_t capacity_ = 0;
};

// Text that grows, always NUL-terminated once anything has been appended.
class HeapText {
public:
    const char* c_str() const { return bytes_.empty() ? "" : bytes_.data(); }
    size_t size() const { return bytes_.empty() ? 0 : bytes_.size() - 1; }
    bool append(const char* text, size_t length) {
        const size_t kept = size();
        if (length > SIZE_MAX - kept - 1 || !bytes_.reserve(kept + length + 1)) return false;
        // The room is there: none of these can fail.
        bytes_.resize(kept);
        bytes_.append(text, length);
        bytes_.push('\0');
        return true;
    }
    // The text replaced; false (the text unchanged) when memory is short.
    bool assign(const char* text, size_t length) {
        if (length > SIZE_MAX - 1 || !bytes_.reserve(length + 1)) return false;
        bytes_.clear();
        return append(text, length);
    }
    void clear() { bytes_.clear(); }
    void release() { bytes_.release(); }
    // The first `length` bytes kept (no more than there are).
    void truncate(size_t length) {
        if (length >= size()) return;
        bytes_.resize(length);
        bytes_.push('\0');  // within the room it had
    }
    // The first `count` bytes taken away (no more than there are).
    void erase_front(size_t count) {
        const size_t kept = size() - (count < size() ? count : size());
        if (kept == 0) {
            clear();
            return;
        }
        memmove(bytes_.data(), bytes_.data() + size() - kept, kept + 1);
        bytes_.resize(kept + 1);
    }

private:
    HeapArray<char> bytes_;
};
