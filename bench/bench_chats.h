// The full storage folder of the window benches: 64 workspaces and N chats of 16 exchanges (about
// 30 KB each) of varied English, saved through the program's own storage functions, and the
// settings.ini that lets the program start on it without its setup screen.
#pragma once

#include "app/storage/storage.h"
#include "bench/bench_util.h"
#include "tests/support/test_support.h"
#include "tests/ui/ui_driver.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>

inline constexpr int exit_failure = 1;
inline constexpr size_t bench_workspaces = 64;
inline constexpr size_t bench_chat_turns = 32;  // 16 exchanges
inline constexpr unsigned long bench_most_chats = 20000;

// A short question and a long answer make an exchange; 16 of them come to about 30 KB.
inline constexpr size_t question_bytes = 300;
inline constexpr size_t answer_bytes = 1580;

inline uint64_t next_random(uint64_t* state) {
    const uint64_t value = mix(*state);
    *state += 0x9e3779b97f4a7c15u;
    return value;
}

inline constexpr const char* questions[] = {
    "How long should I let a sourdough starter rest before baking with it? ",
    "Can you explain why my loop gets slower when the list grows? ",
    "What is a good way to plan a three-day walk in the Jura in early autumn? ",
    "Which of these two contract clauses protects the tenant better, and why? ",
    "Summarise the main causes of the 1929 crash in plain words. ",
    "How do I keep tomato seedlings from growing tall and weak indoors? ",
    "Is a quantised 7B model good enough for summarising meeting notes? ",
    "Why does the caf\xc3\xa9 near the station close so early on Sundays? ",
};

inline constexpr const char* answers[] = {
    "A young starter is ready when it doubles within six to eight hours of a feed and smells pleasantly "
    "sour. ",
    "Each pass over the list compares every element with every other one, so the work grows with the square "
    "of its length. ",
    "Keep the first day short, about fifteen kilometres, so you learn how the ridge paths and your boots get "
    "on together. ",
    "The second clause names a fixed notice period, while the first leaves the date to the landlord's "
    "discretion. ",
    "Credit had grown faster than incomes for years, and many shares were bought with borrowed money "
    "\xe2\x80\x94 when prices fell, the loans were called in. ",
    "Seedlings stretch toward weak light; a lamp a hand's width above the leaves and a cooler room at night "
    "keep them compact. ",
    "For notes of a few pages it usually is: the summary keeps the decisions and owners, though it may miss "
    "a subtle point. ",
    "Many small businesses there are family-run and keep Sunday afternoons free, which the town council "
    "allows. ",
    "If you want a firmer rule of thumb, weigh the starter before and after a feed and note the times. ",
    "Sorting once and then walking the list in order turns the same job into one that grows only a little "
    "faster than the list. ",
};

// Text of about `target` bytes made of whole sentences from `pool`, different for every seed.
template <size_t N>
inline std::string sentences(const char* const (&pool)[N], uint64_t seed, size_t target) {
    std::string text;
    uint64_t state = seed;
    while (text.size() + 60 < target)
        text += pool[next_random(&state) % N];
    return text;
}

inline int storage_failure(const char* what, const StorageRoot& storage) {
    fprintf(stderr, "bench: %s: %ls\n", what, storage.message);
    return exit_failure;
}

// `workspaces` workspaces and `chats` chats through the program's own saves; the chats take turns
// among the workspaces, and their answers are about `answer` bytes. Gives 0 on success, else the exit
// code.
inline int fill_storage(const std::wstring& root, unsigned long chats, uint64_t* text_bytes,
                        size_t workspaces = bench_workspaces, size_t answer = answer_bytes) {
    std::unique_ptr<StorageRoot> storage(new StorageRoot());
    if (!storage_open(storage.get(), root.c_str())) return storage_failure("storage_open", *storage);
    for (size_t i = 0; i < workspaces; ++i) {
        auto workspace = std::make_unique<Workspace>();
        snprintf(workspace->name, sizeof workspace->name, "Project %zu", i + 1);
        std::string prompt = "You help with project " + std::to_string(i + 1) +
                             ". Answer clearly and briefly, and say when you are unsure. " +
                             sentences(answers, 1000 + i, 300);
        snprintf(workspace->master_prompt, sizeof workspace->master_prompt, "%s", prompt.c_str());
        if (!workspace_save(storage.get(), workspace.get()))
            return storage_failure("workspace_save", *storage);
    }
    UniqueChat chat = chat_allocate();
    if (!chat) return storage_failure("chat_allocate", *storage);
    for (unsigned long c = 0; c < chats; ++c) {
        chat_clear(chat.get());
        const char* workspace = storage->workspaces[c % storage->workspaces.size()].id;
        if (!chat_new(storage.get(), workspace, chat.get())) return storage_failure("chat_new", *storage);
        uint64_t seed = c * bench_chat_turns;
        std::string title = questions[c % (sizeof questions / sizeof questions[0])];
        title.resize(std::min<size_t>(title.size() - 1, 60));  // without its trailing space
        snprintf(chat->title, sizeof chat->title, "%s", title.c_str());
        for (size_t t = 0; t < bench_chat_turns; ++t) {
            bool question = t % 2 == 0;
            std::string text = question ? sentences(questions, seed + t, question_bytes)
                                        : sentences(answers, seed + t, answer);
            if (!history_append(&chat->history, question ? role_user : role_assistant, text.c_str())) {
                fprintf(stderr, "bench: out of memory\n");
                return exit_failure;
            }
        }
        if (!chat_save(storage.get(), chat.get())) return storage_failure("chat_save", *storage);
        *text_bytes += chat->history.bytes;
    }
    chat_clear(chat.get());
    storage_close(storage.get());
    return 0;
}

// The settings both folders share: usable paths (never started here), so no setup screen opens.
inline bool write_bench_settings(const std::wstring& local_app_data) {
    std::wstring root = local_app_data + L"\\qel-ai", ini = root + L"\\settings.ini";
    std::wstring model = local_app_data + L"\\bench-model.gguf";
    CreateDirectoryW(root.c_str(), nullptr);
    return write_file(model, "") && write_file(ini, "\xFF\xFE") &&
           WritePrivateProfileStringW(L"engine", L"executable", product_binary(L"qel-ai.exe").c_str(),
                                      ini.c_str()) &&
           WritePrivateProfileStringW(L"engine", L"model", model.c_str(), ini.c_str());
}
