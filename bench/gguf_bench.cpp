// Reading GGUF headers against the floor of one sequential read of the same metadata bytes, on
// synthetic GGUF v3 files shaped like real ones (Llama 2 with 32,000 tokens and scores, Qwen 2.5 with
// 151,936 tokens and their merges, Gemma 3 with 262,144 tokens and scores, each with its token types
// and about 20 scalar keys), then a scan of a folder of such files. Prints figures; host and Windows.
//   gguf_bench [--files N] [--repeat R]
#include "app/library/gguf.h"
#include "tests/library/gguf_builder.h"

#ifdef _WIN32
#include "app/library/scan.h"
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Shape {
    const char* name;
    const char* architecture;
    uint32_t vocabulary;
    bool merges;  // byte-pair merges; otherwise sentencepiece scores
};

constexpr Shape shapes[] = {
    {"Llama-2-7B-Chat.Q4_K_M.gguf", "llama", 32000, false},
    {"Qwen2.5-7B-Instruct.Q5_K_M.gguf", "qwen2", 151936, true},
    {"Gemma-3-12B-it.Q4_0.gguf", "gemma3", 262144, false},
};

// A linear congruential generator whose sequence depends on the seed alone. The shift keeps the
// upper 31 bits, because the low bits of such a generator modulo a power of two repeat after short
// periods.
struct Random {
    uint64_t state;
    uint32_t next() {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<uint32_t>(state >> 33);
    }
};

// Joins one to four fragments into a token, some of them multi-byte UTF-8. Tokens may repeat
// within a vocabulary. The modulus in the loop is the number of entries in the table, so the two
// must change together.
std::string piece(Random& random) {
    static const char* const parts[] = {"\xc4\xa0", "\xe2\x96\x81", "th", "e",   "in",    "er", "an",
                                        "re",       "on",           "s",  "ing", "ation", "x",  "qu",
                                        "\xc3\xa9", "ment",         "ly", "1",   "_",     "ed"};
    std::string out;
    int count = 1 + random.next() % 4;
    for (int i = 0; i < count; ++i)
        out += parts[random.next() % 20];
    return out;
}

// Builds one model's metadata in memory. The generator is seeded with the vocabulary size, so each
// shape has its own sequence of tokens, and the merges continue that sequence where the tokens
// stopped.
std::string model_bytes(const Shape& shape) {
    Random random{shape.vocabulary};
    std::vector<std::string> tokens;
    tokens.reserve(shape.vocabulary);
    for (uint32_t i = 0; i < shape.vocabulary; ++i)
        tokens.push_back(piece(random));
    std::string arch = shape.architecture;
    GgufBuilder file(3, 291);
    file.string("general.architecture", arch)
        .string("general.type", "model")
        .string("general.name", shape.name)
        .string("general.basename", arch)
        .string("general.size_label", "7B")
        .string("general.license", "apache-2.0")
        .u32("general.quantization_version", 2)
        .u32("general.file_type", 15)
        .u32(arch + ".context_length", 32768)
        .u32(arch + ".embedding_length", 3584)
        .u32(arch + ".feed_forward_length", 18944)
        .u32(arch + ".block_count", 28)
        .u32(arch + ".attention.head_count", 28)
        .u32(arch + ".attention.head_count_kv", 4)
        .f32(arch + ".rope.freq_base", 1000000.0f)
        .f32(arch + ".attention.layer_norm_rms_epsilon", 1e-6f)
        .string("tokenizer.ggml.model", shape.merges ? "gpt2" : "llama")
        .string("tokenizer.ggml.pre", shape.merges ? "qwen2" : "default")
        .strings("tokenizer.ggml.tokens", tokens)
        .scalars("tokenizer.ggml.token_type", gguf_int32, shape.vocabulary, 4);
    if (shape.merges) {
        std::vector<std::string> merges;
        // Adding to the index instead of subtracting from the vocabulary keeps the unsigned
        // arithmetic from wrapping for a small vocabulary. For 151,936 tokens the loop makes
        // 151,387 merges, each of them two pieces with a space between.
        for (uint32_t i = 0; i + 549 < shape.vocabulary; ++i)
            merges.push_back(piece(random) + " " + piece(random));
        file.strings("tokenizer.ggml.merges", merges);
    } else {
        file.scalars("tokenizer.ggml.scores", gguf_float32, shape.vocabulary, 4);
    }
    file.u32("tokenizer.ggml.eos_token_id", 2)
        .u32("tokenizer.ggml.bos_token_id", 1)
        .boolean("tokenizer.ggml.add_bos_token", !shape.merges)
        .string("tokenizer.chat_template", std::string(4000, 't'));
    return file.bytes();
}

FILE* open_file(const fs::path& path, const char* mode) {
#ifdef _WIN32
    // On Windows a path holds wide characters, so the mode must be wide too. Copying it char by
    // char is enough because the modes used here are plain ASCII.
    std::wstring wide_mode(mode, mode + strlen(mode));
    return _wfopen(path.c_str(), wide_mode.c_str());
#else
    return fopen(path.c_str(), mode);
#endif
}

bool write_bytes(const fs::path& path, const std::string& bytes) {
    FILE* file = open_file(path, "wb");
    if (!file) return false;
    bool written = fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    // The close comes first in the expression so that it also runs after a short write. Its result
    // counts because buffered bytes may reach the disk only then, and a full disk can show up as
    // late as this.
    return fclose(file) == 0 && written;
}

bool read_header(const fs::path& path, ModelEntry* entry) {
#ifdef _WIN32
    return gguf_read_header(path.c_str(), entry);
#else
    FILE* file = open_file(path, "rb");
    if (!file) return false;
    // Kept in a named variable so that the pointer passed below stays valid throughout the call.
    std::u16string units = path.u16string();
    bool read = gguf_read_stream(file, units.c_str(), entry);
    fclose(file);
    return read;
#endif
}

// The floor: the metadata bytes read once, front to back, with nothing done to them.
bool read_floor(const fs::path& path, size_t bytes, std::vector<char>* buffer) {
    FILE* file = open_file(path, "rb");
    if (!file) return false;
    // Without a stdio buffer there is no extra copy to inflate the floor. This has to be set
    // before the first read. The caller's buffer must hold at least the requested number of bytes,
    // as nothing here checks its size.
    setvbuf(file, nullptr, _IONBF, 0);
    size_t got = fread(buffer->data(), 1, bytes, file);
    fclose(file);
    return got == bytes;
}

// Drops the file's pages from the cache, so the next read comes from the disk; false where the
// platform offers no way to do so (under Wine the Windows build cannot reach the host's cache).
bool evict(const fs::path& path) {
#ifdef _WIN32
    (void)path;
    return false;
#else
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return false;
    // Dirty pages are not dropped by the advice, so a freshly written file is flushed first.
    // Offset 0 with length 0 covers the whole file.
    bool evicted = fdatasync(fd) == 0 && posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) == 0;
    close(fd);
    return evicted;
#endif
}

// Only differences between two calls mean anything as durations. The steady clock never goes back
// when the system time is adjusted.
double now_ms() {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Takes a copy, so sorting leaves the caller's runs in their order. The list must not be empty.
// For an even count this is the upper of the two middle values: 1, 2, 3, 4 gives 3.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    int files = 200;
    int repeat = 9;
    // Options are read in pairs, and unknown names are passed over. A value that is not a number
    // becomes 0 in atoi and is then refused by the check below.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--files") == 0) files = atoi(argv[i + 1]);
        if (strcmp(argv[i], "--repeat") == 0) repeat = atoi(argv[i + 1]);
    }
    if (files < 1 || repeat < 1) {
        fputs("usage: gguf_bench [--files N] [--repeat R]\n", stderr);
        return 2;
    }

    std::error_code error;
    // The clock reading makes the name differ between runs. An existing folder makes
    // create_directory return false, so the run stops instead of later deleting a folder it did
    // not create.
    fs::path folder = fs::temp_directory_path(error) / ("qel-gguf-bench-" + std::to_string(now_ms()));
    if (error || !fs::create_directory(folder, error)) {
        fputs("gguf_bench: cannot make a temporary folder\n", stderr);
        return 1;
    }
    std::vector<std::string> models;
    for (const Shape& shape : shapes)
        models.push_back(model_bytes(shape));
    // From here on failures only set this status instead of returning, so control still reaches
    // the removal of the temporary folder.
    int status = 0;

    printf("gguf_bench: %d repetitions each (median, min in ms)\n", repeat);
    printf("  %-34s %-5s %9s %17s %17s %7s\n", "file", "cache", "metadata", "gguf_read_header", "floor",
           "ratio");
    // Allocated and zero-filled once, before any timing, so the floor does not pay for first
    // touching the memory. It must be larger than the biggest model, since the floor reads a whole
    // model into it.
    std::vector<char> buffer(64u << 20);
    auto entry = std::make_unique<ModelEntry>();
    for (size_t k = 0; k < std::size(shapes) && status == 0; ++k) {
        fs::path path = folder / shapes[k].name;
        if (!write_bytes(path, models[k])) {
            status = 1;
            break;
        }
        for (bool cold : {false, true}) {
            // A trial eviction: where it fails, the cold row is left out rather than printed with
            // warm figures.
            if (cold && !evict(path)) continue;
            std::vector<double> header_times, floor_times;
            for (int r = 0; r < repeat; ++r) {
                // Alternated so that both see the same cache.
                if (cold) evict(path);
                double start = now_ms();
                if (!read_header(path, entry.get())) status = 1;
                header_times.push_back(now_ms() - start);
                // The header read has just brought pages back into the cache, so they are dropped
                // again before the floor is timed.
                if (cold) evict(path);
                start = now_ms();
                if (!read_floor(path, models[k].size(), &buffer)) status = 1;
                floor_times.push_back(now_ms() - start);
            }
            double header = median(header_times), floor = median(floor_times);
            // A ratio above 1 is the cost of parsing over plain reading: a 6 ms header against a 2
            // ms floor prints 3.00x. Sizes are in decimal megabytes.
            printf("  %-34s %-5s %6.2f MB %8.2f %8.2f %8.2f %8.2f %6.2fx\n", shapes[k].name,
                   cold ? "cold" : "warm", models[k].size() / 1e6, header,
                   *std::min_element(header_times.begin(), header_times.end()), floor,
                   *std::min_element(floor_times.begin(), floor_times.end()), header / floor);
        }
    }

    // A folder of `files` models, the three shapes in turn.
    fs::path library = folder / "library";
    fs::create_directory(library, error);
    uint64_t total = 0;
    for (int i = 0; i < files && status == 0; ++i) {
        // With the default 200 files the first two shapes are written 67 times each and the third
        // 66 times.
        const std::string& bytes = models[i % models.size()];
        if (!write_bytes(library / ("model-" + std::to_string(i) + ".gguf"), bytes)) status = 1;
        total += bytes.size();
    }
    std::vector<double> scan_times;
    uint32_t found = 0;
    // Nothing is evicted between these repetitions, so the scan figures are not cold-cache ones.
    for (int r = 0; r < repeat && status == 0; ++r) {
        double start = now_ms();
#ifdef _WIN32
        auto result = std::make_unique<ScanResult>();
        volatile LONG cancel = 0;
        model_scan(result.get(), library.c_str(), false, &cancel);
        found = result->count;
#else
        found = 0;
        // The error-code forms end the loop on a folder error instead of throwing. The count then
        // falls short and the comparison after the loop can notice it.
        for (fs::directory_iterator it(library, error), end; !error && it != end; it.increment(error))
            if (read_header(it->path(), entry.get())) ++found;
#endif
        scan_times.push_back(now_ms() - start);
    }
    // Status 0 means that every repetition ran, so there is at least one time for the median and
    // minimum to work on.
    if (status == 0) {
        printf("  scan of %d files (%.0f MB of metadata): %u read, median %.1f ms, min %.1f ms\n", files,
               total / 1e6, found, median(scan_times),
               *std::min_element(scan_times.begin(), scan_times.end()));
        if (found != static_cast<uint32_t>(std::min(files, 512))) status = 1;
    }

    fs::remove_all(folder, error);
    if (status != 0) fputs("gguf_bench: a model file could not be written or read\n", stderr);
    return status;
}
