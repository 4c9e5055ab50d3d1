/*
 * Works on the path's text alone and never asks the file system.
 */
#include "app/ui/library/library_rules.h"

#include <cwchar>

bool library_folder_of_model(const wchar_t* model_path, wchar_t (&folder)[260]) {
    folder[0] = L'\0';
    const wchar_t* slash = wcsrchr(model_path, L'\\');
    if (!slash) return false;
    size_t cut = static_cast<size_t>(slash - model_path);
    if (cut == 2 && model_path[1] == L':') cut = 3;
    // "\m.bin" names no folder before its slash, and a cut of 260 would leave no room for the
    // terminator.
    if (cut == 0 || cut >= 260) return false;
    wmemcpy(folder, model_path, cut);
    folder[cut] = L'\0';
    return true;
}
