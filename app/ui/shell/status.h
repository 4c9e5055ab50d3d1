// The three cells of the status bar and the model's display name in the title. Portable.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr size_t status_cell_capacity = 128;

struct StatusInput {
    bool busy;
    bool engine_ready;
    uint64_t now_ms;
    uint64_t send_time_ms;
    double last_reply_seconds;
    unsigned port;  // 0 when the port box holds no valid port
    uint64_t stored_turns;
    // The context the current chat's last reply in this run left used; size 0 when none said so.
    uint32_t context_used;
    uint32_t context_size;
};

void status_cells(const StatusInput& in, wchar_t (&first)[status_cell_capacity],
                  wchar_t (&second)[status_cell_capacity], wchar_t (&third)[status_cell_capacity]);

// The model file's name without its folder and ".gguf", at most 255 characters, '_' as spaces.
void model_display_name(const wchar_t* model_path, wchar_t (&name)[256]);

// "qel-ai: ..." for the engine held or not, the reply running and the engine state.
void window_title(bool own_engine, bool busy, bool engine_ready, const wchar_t* model_name,
                  wchar_t (&title)[320]);
