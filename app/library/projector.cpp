/*
 * Pairs a model file with one of the projector files in its own folder by comparing the starts of
 * their names. projector_of_entry filters the library's entries down to the projectors beside the
 * model and hands their bare names to projector_pick, which answers with a position in that
 * filtered list. The position is then mapped back to an index of the entries. Comparison folds
 * only A to Z and relies on zero-terminated names.
 */
#include "app/library/projector.h"

#include "protocol/heap_array.h"

namespace {

utf16_unit fold(utf16_unit c) {
    return c >= u'A' && c <= u'Z' ? static_cast<utf16_unit>(c - u'A' + u'a') : c;
}

// In name order: A to Z equal to a to z, then by code unit, so names that differ only in case still
// have an order.
bool name_before(const utf16_unit* a, const utf16_unit* b) {
    size_t i = 0;
    while (a[i] && fold(a[i]) == fold(b[i]))
        ++i;
    if (fold(a[i]) != fold(b[i])) return fold(a[i]) < fold(b[i]);
    // Reached only when the names are equal but for case, so this pass compares exact units:
    // "A.gguf" comes before "a.gguf".
    for (i = 0; a[i] && a[i] == b[i];)
        ++i;
    return a[i] < b[i];
}

// "mmproj-gemma-3-4b-f16.gguf" and "mmproj_F16.gguf" name their model after the word, if at all.
const utf16_unit* without_mmproj(const utf16_unit* name) {
    constexpr char word[] = "mmproj";
    for (size_t i = 0; i + 1 < sizeof word; ++i)
        if (fold(name[i]) != static_cast<utf16_unit>(word[i])) return name;
    const utf16_unit after = name[sizeof word - 1];
    return after == u'-' || after == u'_' || after == u'.' ? name + sizeof word : name;
}

size_t shared_start(const utf16_unit* a, const utf16_unit* b) {
    size_t n = 0;
    while (a[n] && fold(a[n]) == fold(b[n]))
        ++n;
    return n;
}

// Where the file name starts: after the last backslash.
size_t name_start(const utf16_unit* path) {
    size_t start = 0;
    for (size_t i = 0; path[i]; ++i)
        if (path[i] == u'\\') start = i + 1;
    return start;
}

bool same_folder(const utf16_unit* a, const utf16_unit* b) {
    const size_t length = name_start(a);
    return length == name_start(b) && shared_start(a, b) >= length;
}

}  // namespace

int projector_pick(const utf16_unit* model, std::span<const utf16_unit* const> projectors) {
    if (projectors.size() == 1) return 0;
    int best = -1;
    size_t best_shared = 0;
    for (size_t i = 0; i < projectors.size(); ++i) {
        // For the model "gemma-3-4b-Q4.gguf", "mmproj-gemma-3-4b-f16.gguf" scores 11 for
        // "gemma-3-4b-", while "mmproj_F16.gguf" scores 0 and drops out.
        const size_t shared = shared_start(model, without_mmproj(projectors[i]));
        if (shared == 0) continue;
        if (best < 0 || shared > best_shared ||
            (shared == best_shared && name_before(projectors[i], projectors[best]))) {
            best = static_cast<int>(i);
            best_shared = shared;
        }
    }
    return best;
}

int projector_of_entry(std::span<const ModelEntry> entries, size_t model) {
    if (model >= entries.size() || entries[model].is_projector) return -1;
    const utf16_unit* path = entries[model].path;
    HeapArray<const utf16_unit*> names;
    // In step with names: indexes[k] is the place in entries of names[k], so both pushes must
    // succeed or the lookup gives up.
    HeapArray<int> indexes;
    for (size_t i = 0; i < entries.size(); ++i) {
        if (!entries[i].is_projector || !same_folder(entries[i].path, path)) continue;
        if (!names.push(entries[i].path + name_start(entries[i].path)) || !indexes.push(static_cast<int>(i)))
            return -1;
    }
    const int picked = projector_pick(path + name_start(path), {names.data(), names.size()});
    return picked < 0 ? -1 : indexes[static_cast<size_t>(picked)];
}
