// Chats as Markdown files, and the names they are exported under. Portable; no Windows header.
#pragma once

#include "protocol/protocol.h"

#include <cstdint>
#include <functional>
#include <string>

// "# TITLE", a blank line, then for each turn "## You" or "## Assistant", a blank line, its content
// exactly as stored and a blank line; UTF-8, LF line ends, no byte-order mark.
std::string chat_markdown(const char* title, const ChatHistory& history);

// A file name (UTF-8) from a title: every character Windows refuses in a name as "_", no dot or space
// at its end, a device name (CON, NUL, COM1, ...) made an ordinary one, never empty; cut on a
// character's boundary to at most `unit_limit` UTF-16 units (1 or more), so a path of it fits.
std::string safe_file_name(const char* title, size_t unit_limit = SIZE_MAX);

// "NAME.EXT", else "NAME (2).EXT", "NAME (3).EXT", ...: the first name `taken` says is free; empty
// when none of the first 10,000 is.
std::string unique_file_name(const std::string& name, const char* extension,
                             const std::function<bool(const std::string&)>& taken);
