// settings.ini: the in-memory copy of the settings and the file they live in.
#pragma once

#include "app/engine/options.h"
#include "protocol/protocol.h"

#include <windows.h>

#include <cstddef>

inline constexpr size_t settings_path_capacity = 260;
inline constexpr size_t settings_id_capacity = 33;

struct AppSettings {
    wchar_t path[settings_path_capacity];  // settings.ini itself
    wchar_t engine_path[settings_path_capacity];
    wchar_t model_path[settings_path_capacity];
    wchar_t library_folder[settings_path_capacity];
    bool library_recursive;
    int32_t left, right, output;  // layout units
    bool hide_left, hide_right, hide_output;
    GenerationSettings generation;
    bool show_thinking;  // every reply's thinking unfolded at first
    EngineOptions engine;
};

inline constexpr int32_t layout_default_left = 210;
inline constexpr int32_t layout_default_right = 280;
inline constexpr int32_t layout_default_output = 128;

// "<root>\settings.ini". When it does not exist yet, the legacy file "<local app data>\PAV\tovenor.ini"
// is copied onto it once (keeping that file's own encoding); when there is still none, an empty
// UTF-16 file is created, so that every later write keeps any character of a path.
bool settings_prepare(const wchar_t* root, const wchar_t* local_app_data,
                      wchar_t (&path)[settings_path_capacity]);

// Every key with its default and read rule.
void settings_read(const wchar_t* path, const wchar_t* local_app_data, AppSettings* settings);

// The read rules of the generation keys, apart from the file. [generation] thinking is "off", "on"
// or "model"; anything else reads as off.
const wchar_t* settings_thinking_key(int32_t thinking);
int32_t settings_thinking(const wchar_t* key);
int32_t settings_clamp_max_tokens(int32_t stored);
double settings_temperature(int32_t stored_hundredths);
double settings_top_p(int32_t stored_hundredths);

// [engine] ctx_size, gpu_layers, rpc, extra_args, mmproj (auto, none or a path) and api_key: a value that
// does not pass the dialog's checks reads as the default, so the command line only ever carries checked
// values. api_key holds the external engine's key encrypted for the current Windows user (DPAPI), in base64;
// one that does not decrypt here reads as none.
void settings_read_engine(const wchar_t* path, EngineOptions* options);
bool settings_write_engine(const wchar_t* path, const EngineOptions& options);

bool settings_write(const wchar_t* path, const wchar_t* section, const wchar_t* key, const wchar_t* value);
bool settings_write_int(const wchar_t* path, const wchar_t* section, const wchar_t* key, int value);
