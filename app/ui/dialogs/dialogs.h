// The program's dialogs, each a modal window with its own loop: the setup screen, the workspace
// editor and the engine options. Each gives back what the user chose; the rooms apply it.
#pragma once

#include "app/ui/settings/settings.h"

#include <cstdint>

class App;

// The setup screen with the two paths as they are; 1 when the user saved other usable paths, which
// are then in `engine_path` and `model_path`.
int setup_run(App& app, wchar_t (&engine_path)[settings_path_capacity],
              wchar_t (&model_path)[settings_path_capacity]);
// The workspace editor with `name` and `prompt` as they are; 1 when the user saved, the texts then
// being what was typed.
int workspace_editor_run(App& app, const wchar_t* title, wchar_t* name, uint32_t name_size, wchar_t* prompt,
                         uint32_t prompt_size);
// Settings > Engine options: the context size, GPU layers, RPC computers and extra arguments of Load,
// checked, written to settings.ini and taken into the settings when saved.
void engine_options_edit(App& app);
