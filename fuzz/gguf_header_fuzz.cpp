// The GGUF header walk on arbitrary bytes, once from memory and once through a source that hands out
// a few bytes per read: both must agree, and the entry's texts must stay terminated in their fields.
#include "app/library/gguf.h"
#include "tests/library/trickle_source.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

void check(bool condition) {
    if (!condition) abort();
}

template <size_t N>
void check_terminated(const utf16_unit (&text)[N]) {
    check(std::find(text, text + N, utf16_unit{0}) != text + N);
}

const utf16_unit path[] = {'C', ':', '\\', 'm', '\\', 'A', '_', 'b', '.', 'G', 'g', 'U', 'f', 0};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static auto whole = std::make_unique<ModelEntry>();
    static auto trickled = std::make_unique<ModelEntry>();
    bool ok = gguf_read_memory(data, size, path, whole.get());
    TrickleSource source(data, size, size > 0 ? 1 + data[0] % 13 : 1);
    check(gguf_read_source(source, size, path, trickled.get()) == ok);
    if (ok) {
        check(memcmp(whole.get(), trickled.get(), sizeof(ModelEntry)) == 0);
        check_terminated(whole->name);
        check_terminated(whole->architecture);
        check_terminated(whole->size_label);
        check(whole->name[0] != 0);
        check(whole->file_size == size);
    }
    return 0;
}
