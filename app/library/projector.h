// The vision projector that goes with a model: of the projector files in the model's own folder, the
// one whose name shares the longest start with the model's. The rule and the library's own entries
// are portable; the walk of a folder on disk is Win32.
#pragma once

#include "app/library/gguf.h"

#include <cstddef>
#include <span>

// Of `projectors` (file names without their folder), the index of the one for the model file named
// `model`; -1 for none. A projector alone in the folder goes with any model. Of several, the one whose
// name, without a leading "mmproj" and the one "-", "_" or "." after it, shares the longest start with
// the model's name, compared without regard to case; of equals, the first in name order; none when no
// name shares even its first character.
int projector_pick(const utf16_unit* model, std::span<const utf16_unit* const> projectors);

// The projector that the library's entries hold for entries[model], picked from the projectors in the
// model's own folder: its index, or -1 (also for a projector itself, and when memory is short).
int projector_of_entry(std::span<const ModelEntry> entries, size_t model);

#ifdef _WIN32
// Reads the headers of the .gguf files beside `model_path` (not in subfolders) and gives the full path
// of the projector picked for it; false when there is none.
bool projector_find(const wchar_t* model_path, wchar_t (&projector)[model_path_capacity]);
#endif
