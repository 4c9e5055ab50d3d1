// Chats as Markdown files, and the names they are exported under. Portable; no Windows header.
#pragma once

#include "protocol/protocol.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// A message's file as an export writes it: beside the Markdown file, in a folder of the chat's own,
// under a name of its own there; a file whose stored copy is gone is named, not linked.
struct ExportedFile {
    uint64_t turn;
    uint32_t index;
    std::string name;  // UTF-8, unique in the folder
    bool missing;
};
// The folder of a Markdown file's files: "<stem> files".
std::string export_files_folder(const std::string& stem);

// "# TITLE", a blank line, then for each turn "## You" or "## Assistant", a blank line, its content
// exactly as stored and a blank line; UTF-8, LF line ends, no byte-order mark. A reply's thinking
// comes before its content as "<details><summary>Thinking</summary>", a blank line, the thinking, a
// blank line, "</details>" and a blank line (and no content when the reply has none). A message's
// files follow its content, each a paragraph: a picture as "![NAME](<FOLDER/FILE>)", a text file as
// "[NAME](<FOLDER/FILE>)", a missing one as "NAME (file missing)".
std::string chat_markdown(const char* title, const ChatHistory& history, const std::string& folder = {},
                          const std::vector<ExportedFile>& files = {});

// A file name (UTF-8) from a title: every character Windows refuses in a name as "_", no dot or space
// at its end, a device name (CON, NUL, COM1, ...) made an ordinary one, never empty; cut on a
// character's boundary to at most `unit_limit` UTF-16 units (1 or more), so a path of it fits.
std::string safe_file_name(const char* title, size_t unit_limit = SIZE_MAX);

// "NAME.EXT", else "NAME (2).EXT", "NAME (3).EXT", ...: the first name `taken` says is free; empty
// when none of the first 10,000 is.
std::string unique_file_name(const std::string& name, const char* extension,
                             const std::function<bool(const std::string&)>& taken);

// How long the names of an export may be, in UTF-16 units, so that every path stays within MAX_PATH
// (259 units and the terminator), which every program can open.
inline constexpr size_t export_path_limit = 259;
// The longest folder GetTempFileNameW takes: a folder of the export holds temporary files.
inline constexpr size_t export_temporary_folder_limit = 246;
inline constexpr size_t export_numbering_room = 8;  // " (10000)", the most unique_file_name adds
inline constexpr size_t export_extension_room = 3;  // ".md"
inline constexpr size_t export_workspace_name_room = 64;
// A workspace's folder inside an export folder of `folder_units` units: at most 64 units and a third
// of the room left, so its chats keep room of their own. The limit for safe_file_name, numbering not
// counted; 0 when no folder fits.
size_t export_workspace_name_limit(size_t folder_units);
// A chat's file "<name>.md" in a folder of `folder_units` units: the limit for safe_file_name,
// numbering and extension not counted; 0 when no name fits.
size_t export_chat_name_limit(size_t folder_units);

inline constexpr size_t export_files_folder_room = 6;  // " files"
// One chat's export into a folder of `folder_units` units, named so that every path it writes stays
// within export_path_limit whatever number unique_file_name adds: "<stem>.md", "<stem> files" (a
// temporary file in it included) and each file in that folder.
struct ExportNames {
    std::string stem;  // from the title, before numbering; empty when not even a name of one
                       // character leaves room for the chat's files
    // The chat's files in order: each display name's stem made safe, then the extension its file is
    // stored under (the display name's own when it is that one), unique in the folder, numbering
    // included.
    std::vector<ExportedFile> files;
};
// The title and the files' names share the room the folder leaves: both whole where they fit, else
// the files' names what they need up to half of it (or all the title leaves, when that is more) and
// the title the rest.
ExportNames export_names(size_t folder_units, const char* title, const ChatHistory& history);
