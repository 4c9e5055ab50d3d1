// The header facts of one GGUF model file: name, architecture, parameter-size label, quantisation,
// size, and whether it is a projector companion. Only the metadata key/value section is walked, within
// fixed bounds, so a damaged or hostile file costs little and fails cleanly. Portable: the walk reads
// from a GgufSource, a file stream or a block of memory.
#pragma once

#include "protocol/utf8.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>

inline constexpr size_t model_path_capacity = 260;
inline constexpr size_t model_name_capacity = 256;
inline constexpr size_t model_architecture_capacity = 80;
inline constexpr size_t model_size_label_capacity = 40;
inline constexpr uint32_t gguf_file_type_absent = 0xFFFFFFFF;

struct ModelEntry {
    utf16_unit path[model_path_capacity];
    utf16_unit name[model_name_capacity];
    utf16_unit architecture[model_architecture_capacity];
    utf16_unit size_label[model_size_label_capacity];
    uint64_t file_size;
    uint32_t file_type;  // gguf_file_type_absent when the file does not say
    int32_t is_projector;
};

// Sequential reads with forward seeks.
class GgufSource {
public:
    // Up to `size` bytes at the current position; 0 at the end or on failure.
    virtual size_t read(void* into, size_t size) = 0;
    virtual bool seek(uint64_t offset) = 0;

protected:
    ~GgufSource() = default;
};

// Walks a source of `size` bytes positioned at its start. `path` is the file's full path (for the
// entry and the name fallback). On false the entry's content is meaningless.
bool gguf_read_source(GgufSource& source, uint64_t size, const utf16_unit* path, ModelEntry* entry);
bool gguf_read_memory(const void* data, size_t size, const utf16_unit* path, ModelEntry* entry);
// An open binary stream, at its start and not yet read; the stream's own buffering is turned off
// because the walk keeps a 64 KiB buffer of its own.
bool gguf_read_stream(FILE* stream, const utf16_unit* path, ModelEntry* entry);
#ifdef _WIN32
bool gguf_read_header(const wchar_t* path, ModelEntry* entry);
#endif

// A file name (or path) that ends in ".gguf", compared without regard to case.
bool gguf_file_name(const utf16_unit* name);

// "Q4_K_M" and the like; "Unspecified" for values outside the table and for an absent file type.
const char* gguf_file_type_label(uint32_t file_type);
