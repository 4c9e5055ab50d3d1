// Which commands and controls of the main window are available in a given state: one rule for the
// menus, the tree's context menu and the controls alike. Portable.
#pragma once

#include <cstdint>

struct CommandInput {
    bool busy;          // a reply is streaming
    bool stop_pending;  // its stop event exists and is not set yet
    bool thinking;      // it is still thinking, and the engine has named it
    bool engine_held;   // an engine process of this program
    bool engine_ready;
    bool has_last_reply;  // the current chat has a reply
    bool has_versions;    // the current chat has versions
    bool exporting;       // all chats are being exported
    uint64_t workspace_count;
};

// `id` is a command or control id (common/ids.h); ids without a rule are always available.
bool command_enabled(const CommandInput& in, int id);
