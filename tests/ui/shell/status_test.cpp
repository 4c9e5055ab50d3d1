#include "app/ui/shell/status.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(StatusCells, FollowTheReplyAndTheEngine) {
    struct Case {
        StatusInput in;
        const wchar_t* first;
        const wchar_t* second;
        const wchar_t* third;
    } cases[] = {
        {{false, false, 0, 0, 0.0, 8080, 0, 0, 0},
         L"Engine offline",
         L"Last reply: 0.00 s",
         L"127.0.0.1:8080   |   0 / 16 turns   |   Local session"},
        {{false, true, 0, 0, 3.456, 8081, 5, 0, 0},
         L"Engine ready",
         L"Last reply: 3.46 s",
         L"127.0.0.1:8081   |   2 / 16 turns   |   Local session"},
        {{true, true, 12345, 10000, 3.0, 0, 32, 0, 0},
         L"Generating...",
         L"Elapsed: 2.3 s",
         L"127.0.0.1:0   |   16 / 16 turns   |   Local session"},
        {{false, true, 0, 0, 1.5, 8080, 6, 3512, 4096},
         L"Engine ready",
         L"Last reply: 1.50 s",
         L"127.0.0.1:8080   |   3 / 16 turns   |   Context: 3512 of 4096 tokens"},
        {{true, true, 1000, 0, 0.0, 65535, 30, 131072, 131072},
         L"Generating...",
         L"Elapsed: 1.0 s",
         L"127.0.0.1:65535   |   15 / 16 turns   |   Context: 131072 of 131072 tokens"},
    };
    for (const Case& c : cases) {
        wchar_t first[status_cell_capacity], second[status_cell_capacity], third[status_cell_capacity];
        status_cells(c.in, first, second, third);
        EXPECT_STREQ(first, c.first);
        EXPECT_STREQ(second, c.second);
        EXPECT_STREQ(third, c.third);
    }
}

TEST(WindowTitle, NamesTheStateAndTheModel) {
    struct Case {
        bool own, busy, ready;
        const wchar_t* title;
    } cases[] = {
        {false, false, false, L"qel-ai: Idle"},         {false, false, true, L"qel-ai: Connected"},
        {false, true, true, L"qel-ai: Working"},        {true, false, false, L"qel-ai: Loading Qwen 7B"},
        {true, false, true, L"qel-ai: Loaded Qwen 7B"}, {true, true, true, L"qel-ai: Working Qwen 7B"},
    };
    for (const Case& c : cases) {
        wchar_t title[320];
        window_title(c.own, c.busy, c.ready, L"Qwen 7B", title);
        EXPECT_STREQ(title, c.title);
    }
}

TEST(ModelDisplayName, FromThePath) {
    struct Case {
        const wchar_t* path;
        const wchar_t* name;
    } cases[] = {
        {L"C:\\Models\\Qwen2.5_7B-Q4_K_M.gguf", L"Qwen2.5 7B-Q4 K M"},
        {L"C:\\Models\\Model.GGUF", L"Model"},
        {L"model.gguf.part", L"model.gguf.part"},
        {L"", L""},
        {L"C:\\no_extension", L"no extension"},
    };
    for (const Case& c : cases) {
        wchar_t name[256];
        model_display_name(c.path, name);
        EXPECT_STREQ(name, c.name);
    }
}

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
