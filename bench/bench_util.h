// Small pieces the Windows bench programs share: their command-line counts, a clock, the median and
// minimum of repeated runs, and a seeded mixer for reproducible text.
#pragma once

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cwchar>
#include <vector>

// A whole decimal number from `low` to `high`; false for anything else.
inline bool parse_count(const wchar_t* text, unsigned long low, unsigned long high, unsigned long* out) {
    wchar_t* end = nullptr;
    unsigned long value = wcstoul(text, &end, 10);
    if (end == text || *end || value < low || value > high) return false;
    *out = value;
    return true;
}

// Pairs of "--chats N" and "--repeat N" in any order; false for anything else.
inline bool parse_chats_and_repeat(int argc, wchar_t** argv, unsigned long max_chats,
                                   unsigned long max_repeat, unsigned long* chats, unsigned long* repeat) {
    for (int i = 1; i < argc; i += 2) {
        if (i + 1 >= argc) return false;
        bool ok = !wcscmp(argv[i], L"--chats")    ? parse_count(argv[i + 1], 1, max_chats, chats)
                  : !wcscmp(argv[i], L"--repeat") ? parse_count(argv[i + 1], 1, max_repeat, repeat)
                                                  : false;
        if (!ok) return false;
    }
    return true;
}

// The performance counter: one clock for every process on the machine, so the test engine's noted
// moments compare with the bench's.
inline int64_t counter() {
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return now.QuadPart;
}

inline double counter_ms(int64_t ticks) {
    static const double per_ms = [] {
        LARGE_INTEGER frequency;
        QueryPerformanceFrequency(&frequency);
        return static_cast<double>(frequency.QuadPart) / 1000.0;
    }();
    return static_cast<double>(ticks) / per_ms;
}

// Milliseconds on the performance counter.
inline double now_ms() {
    static const double ticks_per_ms = [] {
        LARGE_INTEGER frequency;
        QueryPerformanceFrequency(&frequency);
        return static_cast<double>(frequency.QuadPart) / 1000.0;
    }();
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return static_cast<double>(now.QuadPart) / ticks_per_ms;
}

struct Figures {
    double median;
    double min;
};

inline Figures summarise(std::vector<double> runs) {
    std::sort(runs.begin(), runs.end());
    size_t middle = runs.size() / 2;
    double median = runs.size() % 2 ? runs[middle] : (runs[middle - 1] + runs[middle]) / 2;
    return {median, runs.front()};
}

// splitmix64: a different, well-spread value for every input.
inline uint64_t mix(uint64_t x) {
    x += 0x9e3779b97f4a7c15u;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9u;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebu;
    return x ^ (x >> 31);
}
