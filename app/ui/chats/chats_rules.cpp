/*
 * Works out what the tabs and the tree should show from plain tables, without touching a window or
 * a file. The tab functions keep the ids packed at the front of a fixed array, so positions below
 * the count are the open tabs. The tree's rows are built from the workspace table and the chat
 * index together, and an item's number leads back to its row. The rest picks a chat or workspace
 * to fall back on and puts together the sentences shown to the user.
 */
#include "app/ui/chats/chats_rules.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr wchar_t text_delete_chat_before[] = L"Delete the chat \"";
constexpr wchar_t text_delete_chat_after[] =
    L"\"? It is moved to the deleted folder of your qel-ai data and can be restored from there.";
constexpr wchar_t text_delete_workspace_before[] = L"Delete the workspace \"";
constexpr wchar_t text_delete_empty_workspace_after[] =
    L"\"? It is moved to the deleted folder of your qel-ai data and can be restored from there.";
constexpr wchar_t text_delete_workspace_one_after[] =
    L"\" and its chat? They are moved to the deleted folder of your qel-ai data and can be restored from "
    L"there.";
constexpr wchar_t text_delete_workspace_chats[] = L"\" and its ";
constexpr wchar_t text_delete_workspace_after[] =
    L" chats? They are moved to the deleted folder of your qel-ai data and can be restored from there.";

constexpr wchar_t text_not_renamed_empty[] = L"The chat was not renamed: a title cannot be empty.";
constexpr wchar_t text_not_renamed_long[] = L"The chat was not renamed: a title holds at most 240 bytes.";
constexpr wchar_t text_not_renamed_break[] = L"The chat was not renamed: a title cannot contain line breaks.";
constexpr wchar_t text_not_renamed_invalid[] = L"The chat was not renamed: the title is not valid text.";

bool is_low_surrogate(wchar_t c) {
    return c >= 0xDC00 && c <= 0xDFFF;
}

}  // namespace

// Since the value is unsigned, a negative number read as one becomes huge and is capped too: 40
// and -1 both give 32.
uint32_t tabs_stored_count(unsigned stored) {
    return std::min<unsigned>(stored, open_tab_capacity);
}

int tabs_find(const OpenTabs& tabs, const char* id) {
    for (uint32_t i = 0; i < tabs.count; ++i)
        if (strcmp(tabs.ids[i], id) == 0) return static_cast<int>(i);
    return -1;
}

void tabs_add(OpenTabs* tabs, const char* id) {
    if (tabs_find(*tabs, id) >= 0) return;
    // With 32 tabs open, ids 1 to 31 move down one place, the count drops to 31, and the new id
    // goes into slot 31.
    if (tabs->count == open_tab_capacity) {
        memmove(tabs->ids[0], tabs->ids[1], (open_tab_capacity - 1) * storage_id_capacity);
        --tabs->count;
    }
    char* slot = tabs->ids[tabs->count++];
    strncpy(slot, id, storage_id_capacity - 1);
    // strncpy writes no terminator when the id fills the space it is given, so the last byte is
    // set here.
    slot[storage_id_capacity - 1] = '\0';
}

int tabs_remove(OpenTabs* tabs, uint32_t at) {
    if (at >= tabs->count) return -1;
    memmove(tabs->ids[at], tabs->ids[at + 1], (tabs->count - at - 1) * storage_id_capacity);
    --tabs->count;
    if (tabs->count == 0) return -1;
    // After the shift the following tab sits at the same position. Removing tab 1 of 3 gives 1,
    // and removing tab 2 of 3 gives 1 as well, the new last tab.
    return static_cast<int>(std::min(at, tabs->count - 1));
}

void tabs_drop_missing(OpenTabs* tabs, std::span<const ChatIndexEntry> index) {
    uint32_t kept = 0;
    for (uint32_t i = 0; i < tabs->count; ++i) {
        const bool listed = std::any_of(index.begin(), index.end(), [&](const ChatIndexEntry& entry) {
            return strcmp(entry.id, tabs->ids[i]) == 0;
        });
        // The kept count never passes i, so packing the ids downwards cannot overwrite one that is
        // still to be checked. The order of the tabs stays the same.
        if (listed) memmove(tabs->ids[kept++], tabs->ids[i], storage_id_capacity);
    }
    tabs->count = kept;
}

uint32_t tab_neighbour(uint32_t count, uint32_t selected, bool backward) {
    if (count == 0) return 0;
    // Going back is adding count - 1, which avoids an unsigned value below zero. With 3 tabs, back
    // from 0 gives (0 + 2) % 3 = 2, and forward from 2 gives 0. The first remainder brings a
    // selection beyond the end into range.
    return (selected % count + (backward ? count - 1 : 1)) % count;
}

std::wstring tab_label(std::wstring_view title) {
    if (title.size() <= tab_label_limit) return std::wstring(title);
    size_t cut = tab_label_limit;
    // title[cut] is the first unit left out, and it exists because the title is longer than the
    // limit. If it is the second half of a pair, the first half goes too, leaving 27 units before
    // the dots.
    if (is_low_surrogate(title[cut])) --cut;
    return std::wstring(title.substr(0, cut)) + L"...";
}

std::vector<TreeRow> tree_rows(std::span<const Workspace> workspaces, std::span<const ChatIndexEntry> index) {
    // Each chat's workspace is looked up once among the identifiers in order, so that tens of
    // thousands of chats in hundreds of workspaces cost one pass and a sort, not a pass a workspace.
    std::vector<size_t> by_id(workspaces.size());
    for (size_t w = 0; w < by_id.size(); ++w)
        by_id[w] = w;
    // Row numbers are sorted instead of the workspaces, so the table keeps its order. With "b" in
    // row 0 and "a" in row 1, by_id becomes {1, 0}.
    std::sort(by_id.begin(), by_id.end(),
              [&](size_t a, size_t b) { return strcmp(workspaces[a].id, workspaces[b].id) < 0; });
    std::vector<std::pair<size_t, size_t>> placed;  // (workspace, chat), chats in the index's order
    placed.reserve(index.size());
    for (size_t c = 0; c < index.size(); ++c) {
        auto found =
            std::lower_bound(by_id.begin(), by_id.end(), index[c].workspace,
                             [&](size_t w, const char* id) { return strcmp(workspaces[w].id, id) < 0; });
        // lower_bound gives the first id that is not smaller, which may be a different one, hence
        // the comparison. A chat whose workspace is not in the table gets no row.
        if (found != by_id.end() && strcmp(workspaces[*found].id, index[c].workspace) == 0)
            placed.push_back({*found, c});
    }
    // The sort has to be stable: chats of one workspace compare equal here, and their index order
    // must survive.
    std::stable_sort(placed.begin(), placed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });

    std::vector<TreeRow> rows;
    rows.reserve(workspaces.size() + placed.size());
    auto next = placed.begin();
    for (size_t w = 0; w < workspaces.size(); ++w) {
        TreeRow row{true, {}, w};
        memcpy(row.id, workspaces[w].id, storage_id_capacity);
        rows.push_back(row);
        // Both sequences now run by workspace row, so `next` only moves forward and each placed
        // chat is visited once. A workspace without chats leaves it where it is.
        for (; next != placed.end() && next->first == w; ++next) {
            TreeRow chat{false, {}, next->second};
            memcpy(chat.id, index[next->second].id, storage_id_capacity);
            rows.push_back(chat);
        }
    }
    return rows;
}

// Counting from 1 keeps 0 free to mean no row: row 0 carries 1, and tree_row_of takes the 1 off
// again after checking the range.
intptr_t tree_value(size_t row) {
    return static_cast<intptr_t>(row) + 1;
}

const TreeRow* tree_row_of(std::span<const TreeRow> rows, intptr_t value) {
    if (value <= 0 || static_cast<size_t>(value) > rows.size()) return nullptr;
    return &rows[static_cast<size_t>(value) - 1];
}

std::vector<ChatCandidate> chats_after_delete(const OpenTabs& tabs, int64_t right,
                                              std::span<const ChatIndexEntry> index, const char* workspace) {
    std::vector<ChatCandidate> candidates;
    // The closed tab must already be out of `tabs`, so that `right` is the tab that moved into its
    // place. With `right` at 0 only that tab can qualify, and with `right` equal to the count only
    // the one before it.
    for (int64_t at : {right, right - 1})
        if (at >= 0 && at < static_cast<int64_t>(tabs.count)) candidates.push_back({tabs.ids[at], true});
    // A chat of this workspace that is also one of those tabs is listed a second time, here with
    // `tab` false.
    for (const ChatIndexEntry& entry : index)
        if (strcmp(entry.workspace, workspace) == 0) candidates.push_back({entry.id, false});
    return candidates;
}

int64_t workspace_row(std::span<const Workspace> workspaces, const char* id) {
    for (size_t i = 0; i < workspaces.size(); ++i)
        if (strcmp(workspaces[i].id, id) == 0) return static_cast<int64_t>(i);
    return 0;
}

// The result is not a copy: it points into the table or is `wanted` itself, so it must not be used
// after either has gone or moved.
const char* home_workspace(std::span<const Workspace> workspaces, const char* wanted) {
    for (const Workspace& workspace : workspaces)
        if (strcmp(workspace.id, wanted) == 0) return workspace.id;
    return workspaces.empty() ? wanted : workspaces[0].id;
}

std::wstring chat_delete_question(std::wstring_view title) {
    return text_delete_chat_before + std::wstring(title) + text_delete_chat_after;
}

// The wording depends on the count, so that 0 chats are not mentioned, 1 reads "its chat" and 5
// reads "its 5 chats".
std::wstring workspace_delete_question(std::wstring_view name, uint64_t chats) {
    std::wstring question = text_delete_workspace_before + std::wstring(name);
    if (chats == 0) return question + text_delete_empty_workspace_after;
    if (chats == 1) return question + text_delete_workspace_one_after;
    return question + text_delete_workspace_chats + std::to_wstring(chats) + text_delete_workspace_after;
}

const wchar_t* title_refusal_text(TitleCheck check) {
    switch (check) {
        case TitleCheck::empty:
            return text_not_renamed_empty;
        case TitleCheck::too_long:
            return text_not_renamed_long;
        case TitleCheck::line_break:
            return text_not_renamed_break;
        // Any other value gets the general sentence, so the result is never null.
        default:
            return text_not_renamed_invalid;
    }
}
