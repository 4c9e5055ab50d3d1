// The decisions of the tabs and the Workspace Explorer, apart from the window: which chats are open
// and in which order, what a tree item stands for, which chat follows a deleted one, and the texts
// of the questions and refusals. Portable.
#pragma once

#include "app/storage/rules.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

inline constexpr size_t open_tab_capacity = 32;
inline constexpr size_t tab_label_limit = 28;  // UTF-16 units of a title shown before "..."

// The chats open as tabs, in the strip's order.
struct OpenTabs {
    char ids[open_tab_capacity][storage_id_capacity];
    uint32_t count;
};

// [session] tabs in settings.ini, taken as unsigned and capped at the tabs there can be.
uint32_t tabs_stored_count(unsigned stored);
// The tab of `id`, or -1.
int tabs_find(const OpenTabs& tabs, const char* id);
// `id` as the last tab unless it is open already; when every tab is taken the oldest gives way.
void tabs_add(OpenTabs* tabs, const char* id);
// Closes tab `at`; gives the tab shown next (the one that took its place, else the one before it),
// or -1 when none is left.
int tabs_remove(OpenTabs* tabs, uint32_t at);
// Closes the tabs whose chat is no longer in the index.
void tabs_drop_missing(OpenTabs* tabs, std::span<const ChatIndexEntry> index);
// Ctrl+Tab and Ctrl+Shift+Tab: the tab after or before `selected`, around the end.
uint32_t tab_neighbour(uint32_t count, uint32_t selected, bool backward);
// A title as its tab shows it: at most tab_label_limit units (never half a surrogate pair), then
// "..." when it was longer.
std::wstring tab_label(std::wstring_view title);

// What an item of the Workspace Explorer stands for: a workspace or a chat, by its id, so an item
// names the same one however the index moves under it.
struct TreeRow {
    bool workspace;
    char id[storage_id_capacity];
    size_t at;  // its row in the table it was built from, for showing it while that stands
};
// The items in the order the tree shows them: each workspace, then its chats in index order.
std::vector<TreeRow> tree_rows(std::span<const Workspace> workspaces, std::span<const ChatIndexEntry> index);
// The value an item of row `row` carries, and the row a value stands for (null for none).
intptr_t tree_value(size_t row);
const TreeRow* tree_row_of(std::span<const TreeRow> rows, intptr_t value);

// Where the current chat goes when its file has gone: the open tab at `right` (the one that followed
// it), then the one before that, then the chats of `workspace` in index order. `tab` marks the
// candidates that were open, whose failure to open is worth a line.
struct ChatCandidate {
    std::string id;
    bool tab;
};
std::vector<ChatCandidate> chats_after_delete(const OpenTabs& tabs, int64_t right,
                                              std::span<const ChatIndexEntry> index, const char* workspace);
// The row of workspace `id` in the table; 0 when it is not there.
int64_t workspace_row(std::span<const Workspace> workspaces, const char* id);
// The workspace a replacement chat is looked for in: `wanted` while it exists, else the first one.
const char* home_workspace(std::span<const Workspace> workspaces, const char* wanted);

// The questions Delete asks, naming what goes and where it can be restored from.
std::wstring chat_delete_question(std::wstring_view title);
std::wstring workspace_delete_question(std::wstring_view name, uint64_t chats);
// The line that says why a typed title was refused.
const wchar_t* title_refusal_text(TitleCheck check);
