// The decisions of the library pane, apart from the window. Portable.
#pragma once

// The folder a model lies in, as the library folder to scan: the path cut at its last backslash,
// keeping the backslash of a drive root ("D:\"); false (and empty) when no folder is named.
bool library_folder_of_model(const wchar_t* model_path, wchar_t (&folder)[260]);
