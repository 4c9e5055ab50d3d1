/*
 * Checks the text the shell shows about its state: the three status cells, the window title and a
 * model's display name. Each function under test fills buffers supplied by the caller, so each
 * test walks a table of inputs, passes fresh local arrays and compares their contents with the
 * expected text.
 */
#include "app/ui/shell/status.h"

#include <gtest/gtest.h>

#include "protocol/protocol.h"

#include <string>

namespace {

// "N turns", N the chat's exchanges, and "1 turn".
std::wstring turns(unsigned long long exchanges) {
    // Only exactly 1 is singular, so a chat without exchanges reads "0 turns".
    return std::to_wstring(exchanges) + (exchanges == 1 ? L" turn" : L" turns");
}

// While a reply runs, the second cell is the difference of two millisecond counts: 12345 - 10000 =
// 2345 shows as 2.3 s, and the stored 3.0 is ignored. Otherwise the stored time is shown with two
// decimals. Turns are half the message count, rounded down, so 5 messages make 2 turns. A last
// field of 0 gives "Local session" in place of the context figures.
TEST(StatusCells, FollowTheReplyAndTheEngine) {
    const uint64_t full = 10000;  // 5,000 exchanges
    struct Case {
        StatusInput in;
        const wchar_t* first;
        const wchar_t* second;
        std::wstring third;
    } cases[] = {
        {{false, false, 0, 0, 0.0, 8080, 0, 0, 0},
         L"Engine offline",
         L"Last reply: 0.00 s",
         L"127.0.0.1:8080   |   " + turns(0) + L"   |   Local session"},
        {{false, true, 0, 0, 3.456, 8081, 5, 0, 0},
         L"Engine ready",
         L"Last reply: 3.46 s",
         L"127.0.0.1:8081   |   " + turns(2) + L"   |   Local session"},
        {{false, true, 0, 0, 3.456, 8081, 2, 0, 0},
         L"Engine ready",
         L"Last reply: 3.46 s",
         L"127.0.0.1:8081   |   1 turn   |   Local session"},
        {{false, true, 0, 0, 3.456, 8081, 3, 700, 4096},
         L"Engine ready",
         L"Last reply: 3.46 s",
         L"127.0.0.1:8081   |   1 turn   |   Context: 700 of 4096 tokens"},
        {{true, true, 12345, 10000, 3.0, 0, full, 0, 0},
         L"Generating...",
         L"Elapsed: 2.3 s",
         L"127.0.0.1:0   |   " + turns(full / 2) + L"   |   Local session"},
        {{false, true, 0, 0, 1.5, 8080, 6, 3512, 4096},
         L"Engine ready",
         L"Last reply: 1.50 s",
         L"127.0.0.1:8080   |   " + turns(3) + L"   |   Context: 3512 of 4096 tokens"},
        {{true, true, 1000, 0, 0.0, 65535, full - 2, 131072, 131072},
         L"Generating...",
         L"Elapsed: 1.0 s",
         L"127.0.0.1:65535   |   " + turns(full / 2 - 1) + L"   |   Context: 131072 of 131072 tokens"},
    };
    for (const Case& c : cases) {
        wchar_t first[status_cell_capacity], second[status_cell_capacity], third[status_cell_capacity];
        status_cells(c.in, first, second, third);
        EXPECT_STREQ(first, c.first);
        EXPECT_STREQ(second, c.second);
        // The third text is a std::wstring because turns() builds it at run time. Wrapping the
        // array compares characters, where comparing it with == would compare addresses.
        EXPECT_EQ(std::wstring(third), c.third);
    }
}

// Busy wins over ready, and the model's name is added only when the first flag is set. Without
// that flag the name passed in must not show up, even while working.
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

// The name is what follows the last backslash, with underscores turned into spaces while dots and
// hyphens stay. The .gguf ending goes in either case, but only at the very end, so
// "model.gguf.part" is left whole.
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

}  // namespace
