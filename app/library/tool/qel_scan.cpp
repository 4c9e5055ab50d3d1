// qel-scan FOLDER [--recursive]: the model library's scan of one folder, for developers and
// benchmarks. One tab-separated line per entry (name, architecture, size label, file size in bytes,
// quantisation, "projector" or "model", path), then the summary line, then the milliseconds taken.
#include "app/library/scan.h"
#include "win/console.h"
#include "win/unique.h"
#include "win/utf.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>

namespace {

constexpr char usage_text[] = "usage: qel-scan FOLDER [--recursive]\n";

std::string utf8(const wchar_t* text) {
    qel::UniqueMalloc<char> bytes(qel::utf8_from_wide(text));
    return bytes ? bytes.get() : "?";
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    bool recursive = argc == 3 && wcscmp(argv[2], L"--recursive") == 0;
    if (argc < 2 || argc > 3 || (argc == 3 && !recursive) || wcslen(argv[1]) >= model_path_capacity) {
        fputs(usage_text, stderr);
        return 2;
    }
    std::unique_ptr<ScanResult> result(new (std::nothrow) ScanResult());
    if (!result) {
        fputs("qel-scan: out of memory\n", stderr);
        return 1;
    }
    volatile LONG cancel = 0;
    ULONGLONG start = GetTickCount64();
    model_scan(result.get(), argv[1], recursive, &cancel);
    ULONGLONG elapsed = GetTickCount64() - start;

    for (uint32_t i = 0; i < result->count; ++i) {
        const ModelEntry& entry = result->entries[i];
        std::string line = utf8(entry.name) + "\t" + utf8(entry.architecture) + "\t" +
                           utf8(entry.size_label) + "\t" + std::to_string(entry.file_size) + "\t" +
                           gguf_file_type_label(entry.file_type) + "\t" +
                           (entry.is_projector ? "projector" : "model") + "\t" + utf8(entry.path);
        console_write_line(stdout, line.c_str());
    }
    wchar_t summary[scan_summary_capacity];
    scan_summary(*result, summary);
    console_write_line(stdout, utf8(summary).c_str());
    console_write_line(stdout, std::to_string(elapsed).c_str());
    return 0;
}
