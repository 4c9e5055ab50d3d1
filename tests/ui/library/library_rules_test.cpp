/*
 * Checks the folder derived from a model's path: a drive root keeps its backslash, since D: alone
 * means the drive's current folder, and a path without drive or share is refused with an empty
 * folder.
 */
#include "app/ui/library/library_rules.h"

#include <gtest/gtest.h>

namespace {

TEST(LibraryFolder, IsTheModelsFolderOrTheDriveRoot) {
    struct Case {
        const wchar_t* model;
        bool derived;
        const wchar_t* folder;
    } cases[] = {
        {L"D:\\Models\\Qwen\\q.gguf", true, L"D:\\Models\\Qwen"},
        {L"D:\\q.gguf", true, L"D:\\"},
        {L"\\q.gguf", false, L""},
        {L"\\\\server\\share\\q.gguf", true, L"\\\\server\\share"},
        {L"q.gguf", false, L""},
    };
    for (const Case& c : cases) {
        wchar_t folder[260];
        EXPECT_EQ(library_folder_of_model(c.model, folder), c.derived);
        EXPECT_STREQ(folder, c.folder);
    }
}

}  // namespace
