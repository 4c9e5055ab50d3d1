/*
 * Keeps the workspace table in step with the workspace files. Loading parses a document into the
 * table's spare row and takes that row once it is accepted. Saving runs the other way: it checks
 * the record, makes sure of an id and of room in the table, writes the file, and changes the table
 * last. The default workspace goes through the same save.
 */
#include "app/storage/storage_internal.h"

#include <cjson/cJSON.h>

#include <cstring>
#include <memory>
#include <new>

namespace {

constexpr wchar_t text_invalid_text[] = L"Invalid workspace text";
constexpr wchar_t text_cannot_make_id[] = L"Cannot create workspace identifier";
constexpr wchar_t text_invalid_id[] = L"Invalid workspace identifier";
constexpr wchar_t text_out_of_memory[] = L"Cannot add the workspace: out of memory";
constexpr wchar_t text_cannot_prepare[] = L"Cannot prepare workspace save";

constexpr char default_workspace_name[] = "General";

}  // namespace

Workspace* workspace_find(StorageRoot* storage, const char* id) {
    for (Workspace& workspace : storage->workspaces)
        if (strcmp(workspace.id, id) == 0) return &workspace;
    return nullptr;
}

bool workspace_accept(StorageRoot* storage, const cJSON* document, const char* file_id) {
    // Read in place: a row is mostly room for a long system prompt that few use.
    Workspace* row = storage->workspaces.spare();
    // The id inside the document must equal the file's own, because a later save builds its path
    // from the row's id and would otherwise write to another file.
    if (!row || !workspace_read(document, row) || strcmp(row->id, file_id) != 0) return false;
    storage->workspaces.take_spare();
    return true;
}

int workspace_save(StorageRoot* storage, Workspace* workspace) {
    if (!workspace_text_valid(*workspace)) return storage_fail(storage, text_invalid_text);
    // The new id is put into the caller's record and stays there if a later step fails, so a
    // second try uses the same id.
    if (workspace->id[0] == '\0' && !storage_make_id(workspace->id))
        return storage_fail(storage, text_cannot_make_id);
    if (!storage_is_id(workspace->id)) return storage_fail(storage, text_invalid_id);
    Workspace* row = workspace_find(storage, workspace->id);
    // Room for a new row before the file is written: a saved workspace is never missing from the table.
    if (!row && !storage->workspaces.reserve(storage->workspaces.size() + 1))
        return storage_fail(storage, text_out_of_memory, ERROR_NOT_ENOUGH_MEMORY);

    UniqueJson document(workspace_document(*workspace));
    wchar_t path[storage_path_capacity];
    if (!document || !storage_item_path(*storage, StorageKind::workspaces, workspace->id, path))
        return storage_fail(storage, text_cannot_prepare);
    // Only a workspace already in the table may replace its file.
    if (!storage_save_document(storage, path, document.get(), row != nullptr)) return 0;
    // The table changes only after the file is written, so a failed save leaves the old row as it
    // was.
    if (row)
        *row = *workspace;
    else
        storage->workspaces.push(*workspace);  // reserved above
    return 1;
}

int workspace_create_default(StorageRoot* storage) {
    if (!storage->workspaces.empty()) return 1;
    std::unique_ptr<Workspace> general(new (std::nothrow) Workspace());
    if (!general) return storage_fail(storage, text_cannot_prepare);
    // The id stays empty here, which is what makes workspace_save create one.
    strcpy(general->name, default_workspace_name);
    strcpy(general->master_prompt, prompt_presets[0].prompt);
    return workspace_save(storage, general.get());
}
