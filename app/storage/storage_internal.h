// Shared by the storage sources only.
#pragma once

#include "app/storage/storage.h"

// Fills `message` with "<text> (Windows error <code>)." and gives 0.
int storage_fail(StorageRoot* storage, const wchar_t* text, unsigned long code);
// The same with the thread's last error at this moment.
int storage_fail(StorageRoot* storage, const wchar_t* text);

// "<root>\<folder>\<id>.json"; false when it does not fit.
bool storage_item_path(const StorageRoot& storage, StorageKind kind, const char* id,
                       wchar_t (&path)[storage_path_capacity]);

// `length` bytes of text, of any size, as a new file in `folder` (made when missing): `stem`.json, or
// `stem`-2.json, -3, ... when that name is taken; never over a file. Its path in `path`; 0 with
// `message` set on failure.
int storage_save_new(StorageRoot* storage, const wchar_t* folder, const wchar_t* stem, const char* text,
                     size_t length, wchar_t (&path)[storage_path_capacity]);
