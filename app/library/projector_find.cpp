// The walk of the model's own folder for projector files: the headers of its .gguf files are read
// here, on the caller's thread, so only the one folder is walked.
#include "app/library/projector.h"

#include "app/library/scan.h"
#include "protocol/heap_array.h"
#include "win/unique.h"

#include <cwchar>

namespace {

struct FileName {
    wchar_t text[model_path_capacity];
};

}  // namespace

bool projector_find(const wchar_t* model_path, wchar_t (&projector)[model_path_capacity]) {
    projector[0] = L'\0';
    const wchar_t* slash = wcsrchr(model_path, L'\\');
    if (!slash) return false;
    const size_t folder_length = static_cast<size_t>(slash - model_path) + 1;  // with its backslash
    if (folder_length + 1 >= model_path_capacity) return false;
    wchar_t path[model_path_capacity];
    wmemcpy(path, model_path, folder_length);
    wcscpy(path + folder_length, L"*");

    WIN32_FIND_DATAW found;
    qel::UniqueFind listing(FindFirstFileW(path, &found));
    if (!listing) return false;
    HeapArray<FileName> names;
    ModelEntry entry;
    uint32_t read = 0;
    do {
        // As the library scan: folders are not walked, and links are not followed.
        if ((found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) ||
            !gguf_file_name(found.cFileName) || _wcsicmp(found.cFileName, slash + 1) == 0)
            continue;
        const size_t name_length = wcslen(found.cFileName);
        if (folder_length + name_length >= model_path_capacity) continue;
        // No more headers than a scan reads, however crowded the folder.
        if (++read > scan_entry_capacity) break;
        wmemcpy(path + folder_length, found.cFileName, name_length + 1);
        if (!gguf_read_header(path, &entry) || !entry.is_projector) continue;
        FileName* name = names.spare();
        if (!name) return false;
        wmemcpy(name->text, found.cFileName, name_length + 1);
        names.take_spare();
    } while (FindNextFileW(listing.get(), &found));

    HeapArray<const wchar_t*> texts;
    for (const FileName& name : names)
        if (!texts.push(name.text)) return false;
    const int picked = projector_pick(slash + 1, {texts.data(), texts.size()});
    if (picked < 0) return false;
    wmemcpy(projector, model_path, folder_length);
    wcscpy(projector + folder_length, names[static_cast<size_t>(picked)].text);
    return true;
}
