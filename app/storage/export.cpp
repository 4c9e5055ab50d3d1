/*
 * Turns a chat into one Markdown text with links to its files, and chooses names that Windows
 * accepts and that fit the export's path limits. export_names shares the room in a path between
 * the chat's name and its files' names, and lists the files in the order of the turns;
 * chat_markdown needs that order, as it walks turns and files side by side. Names are held as
 * UTF-8 but measured in UTF-16 units, the measure of a Windows path. Nothing here touches the
 * disk: whether a name is taken is asked of a function the caller gives.
 */
#include "app/storage/export.h"

#include "protocol/attachment.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string_view>

namespace {

// Link text as it stands: Markdown's brackets and backslashes escaped.
void append_link_text(std::string& out, const char* text) {
    for (const char* c = text; *c; ++c) {
        // Emphasis and code marks are escaped as well, so "a_b[1].png" becomes "a\_b\[1\].png" and
        // shows as it was written.
        if (*c == '[' || *c == ']' || *c == '\\' || *c == '*' || *c == '_' || *c == '`') out += '\\';
        out += *c;
    }
}

// `next` runs on from call to call, so `files` must be sorted by turn. An entry for a turn without
// attachments would hold the cursor there, and the files after it would be left out.
void append_files(std::string& out, const std::string& folder, const std::vector<ExportedFile>& files,
                  size_t* next, uint64_t turn, const Turn& message) {
    for (; *next < files.size() && files[*next].turn == turn; ++*next) {
        const ExportedFile& file = files[*next];
        if (file.index >= message.attachment_count) continue;
        const Attachment& attached = message.attachments[file.index];
        if (file.missing) {
            append_link_text(out, attached.name);
            out += " (file missing)\n\n";
            continue;
        }
        if (attachment_kind_of(attached.type) == AttachmentKind::picture) out += '!';
        out += '[';
        append_link_text(out, attached.name);
        // The angle brackets let the link's target hold spaces, which the folder's " files" ending
        // brings in. safe_file_name turns < and > into "_", so a name it made cannot end the
        // target early.
        out += "](<";
        out += folder;
        out += '/';
        out += file.name;
        out += ">)\n\n";
    }
}

}  // namespace

std::string export_files_folder(const std::string& stem) {
    return stem + " files";
}

std::string chat_markdown(const char* title, const ChatHistory& history, const std::string& folder,
                          const std::vector<ExportedFile>& files) {
    // An estimate to spare the string from growing again and again. Links to files are not
    // counted, and the string still grows if they need more.
    size_t size = strlen(title) + 8;
    constexpr char thinking_open[] = "<details><summary>Thinking</summary>\n\n";
    constexpr char thinking_close[] = "\n\n</details>\n\n";
    for (uint64_t i = 0; i < history.count; ++i) {
        const Turn& turn = history.turns[i];
        size += strlen(turn.content) + 20;
        if (turn.reasoning) size += strlen(turn.reasoning) + sizeof thinking_open + sizeof thinking_close;
    }
    std::string out;
    out.reserve(size);
    out += "# ";
    out += title;
    out += "\n\n";
    size_t next_file = 0;
    for (uint64_t i = 0; i < history.count; ++i) {
        const Turn& turn = history.turns[i];
        out += strcmp(turn.role, role_user) == 0 ? "## You\n\n" : "## Assistant\n\n";
        // A turn with files gets its text, if it has one, and then its links; the thinking block
        // below is skipped for it.
        if (turn.attachment_count) {
            if (*turn.content) {
                out += turn.content;
                out += "\n\n";
            }
            append_files(out, folder, files, &next_file, i, turn);
            continue;
        }
        // The thinking folded away, as Markdown viewers show an HTML details block.
        if (turn.reasoning) {
            out += thinking_open;
            out += turn.reasoning;
            out += thinking_close;
        }
        // A turn that is all thinking gets no empty paragraph after it, while one with neither
        // text nor thinking still gets its blank lines.
        if (*turn.content || !turn.reasoning) {
            out += turn.content;
            out += "\n\n";
        }
    }
    return out;
}

namespace {

// Windows names differ only by case for ASCII letters here.
bool same_name_ignoring_case(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

bool refused_in_names(unsigned char c) {
    return c < 0x20 || strchr("<>:\"/\\|?*", c) != nullptr;
}

// CON, PRN, AUX, NUL, COM1-9 and LPT1-9 name devices whatever extension follows.
bool device_name(std::string_view name) {
    // Cut at the first dot, not the last: "con.tar.gz" is tested as "con". Spaces before the dot
    // go too, so "NUL .txt" is also caught.
    std::string_view stem = name.substr(0, name.find('.'));
    while (!stem.empty() && stem.back() == ' ')
        stem.remove_suffix(1);
    auto is = [&](const char* device) {
        if (stem.size() != strlen(device)) return false;
        for (size_t i = 0; i < stem.size(); ++i)
            if (std::toupper(static_cast<unsigned char>(stem[i])) != device[i]) return false;
        return true;
    };
    for (const char* device : {"CON", "PRN", "AUX", "NUL"})
        if (is(device)) return true;
    if (stem.size() == 4 && std::isdigit(static_cast<unsigned char>(stem[3])) && stem[3] != '0') {
        std::string three(stem.substr(0, 3));
        for (char& c : three)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return three == "COM" || three == "LPT";
    }
    return false;
}

// The bytes of the UTF-8 character at `c`, stopping short of a terminator in a malformed one.
size_t character_bytes(const char* c) {
    const auto lead = static_cast<unsigned char>(*c);
    const size_t expected = lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    size_t bytes = 1;
    while (bytes < expected && c[bytes] != '\0')
        ++bytes;
    return bytes;
}

// A name's length in a Windows path: UTF-16 units.
size_t name_units(std::string_view name) {
    size_t units = 0;
    for (size_t i = 0; i < name.size();) {
        const size_t bytes = character_bytes(name.data() + i);
        units += bytes == 4 ? 2 : 1;
        i += bytes;
    }
    return units;
}

// Continuation bytes (binary 10xxxxxx) go first, then the lead byte, so no part of a character is
// left behind.
void drop_last_character(std::string& name) {
    while (!name.empty() && (static_cast<unsigned char>(name.back()) & 0xC0) == 0x80)
        name.pop_back();
    if (!name.empty()) name.pop_back();
}

// Windows drops dots and spaces at the end of a name, so two names could meet in one file.
void trim_end(std::string& name) {
    while (!name.empty() && (name.back() == '.' || name.back() == ' '))
        name.pop_back();
}

}  // namespace

// Cuts between whole characters. With a limit of 6, "Hello world" is cut to "Hello " and trimmed
// to "Hello". The result is not empty: a title that leaves nothing gives "_", even for a limit of
// 0, so callers must rule out 0 themselves.
std::string safe_file_name(const char* title, size_t unit_limit) {
    std::string name;
    size_t units = 0;
    for (const char* c = title; *c;) {
        const size_t bytes = character_bytes(c);
        // A character beyond the Basic Multilingual Plane is a surrogate pair in a Windows name.
        const size_t width = bytes == 4 ? 2 : 1;
        if (units + width > unit_limit) break;
        if (bytes == 1)
            name += refused_in_names(static_cast<unsigned char>(*c)) ? '_' : *c;
        else
            name.append(c, bytes);
        units += width;
        c += bytes;
    }
    const size_t kept = name.size();
    trim_end(name);
    // What was trimmed is dots and spaces, one byte and one unit each, so the difference in bytes
    // is also the difference in units.
    units -= kept - name.size();
    if (name.empty()) return "_";
    if (device_name(name)) {
        name = "_" + name;
        // The underscore may push the name over the limit: "CON" with a limit of 3 becomes "_CON"
        // and then "_CO".
        if (units + 1 > unit_limit) {
            drop_last_character(name);
            trim_end(name);
        }
    }
    return name;
}

// Tries "Notes.md", then "Notes (2).md" and so on up to " (10000)", which adds 8 units to the
// name. Gives an empty string when all are taken, which callers must check.
std::string unique_file_name(const std::string& name, const char* extension,
                             const std::function<bool(const std::string&)>& taken) {
    constexpr int attempts = 10000;
    for (int n = 1; n <= attempts; ++n) {
        std::string candidate = n == 1 ? name : name + " (" + std::to_string(n) + ")";
        candidate += extension;
        if (!taken(candidate)) return candidate;
    }
    return {};
}

size_t export_workspace_name_limit(size_t folder_units) {
    // The min keeps the unsigned subtraction from wrapping: a folder that already fills the limit
    // leaves a room of 0, and the result is then 0, meaning no name fits.
    const size_t room = export_path_limit - std::min(export_path_limit, folder_units + 1);
    const size_t limit = std::min(export_workspace_name_room, room / 3);
    return limit > export_numbering_room ? limit - export_numbering_room : 0;
}

size_t export_chat_name_limit(size_t folder_units) {
    const size_t used = folder_units + 1 + export_numbering_room + export_extension_room;
    return used < export_path_limit ? export_path_limit - used : 0;
}

namespace {

// A message's file as the export would name it whole: its display name's stem, and the extension
// its file is stored under, in the display name's own letters when they are that extension.
struct FileName {
    std::string stem;
    std::string extension;  // with its dot
};

// "photo.JPG" stored as "jpg" gives "photo" and ".JPG"; if it is stored as "png", the ending
// becomes ".png". A name with no dot, or just a leading one such as ".env", is all stem and gets
// the stored extension added.
FileName file_name(const Attachment& attached) {
    char buffer[attachment_extension_limit + 1];
    const char* stored = attachment_extension(attached.type, attached.name, buffer);
    const std::string extension = stored ? stored : "txt";
    const std::string_view name = attached.name;
    const size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {std::string(name), "." + extension};
    const std::string own(name.substr(dot + 1));
    return {std::string(name.substr(0, dot)),
            "." + (same_name_ignoring_case(own, extension) ? own : extension)};
}

}  // namespace

// A first pass collects the wanted names and their widths, then the room is shared out, then the
// names are cut and made unique. `places` and `wanted` run in parallel, one entry per attachment.
// An empty stem in the result means the folder's path leaves too little room.
ExportNames export_names(size_t folder_units, const char* title, const ChatHistory& history) {
    std::vector<ExportedFile> places;
    std::vector<FileName> wanted;
    size_t longest = 0, widest_extension = 0;
    for (uint64_t i = 0; i < history.count; ++i) {
        const Turn& turn = history.turns[i];
        for (uint32_t k = 0; k < turn.attachment_count; ++k) {
            FileName name = file_name(turn.attachments[k]);
            const size_t extension = name_units(name.extension);
            longest = std::max(longest, name_units(safe_file_name(name.stem.c_str())) + extension);
            widest_extension = std::max(widest_extension, extension);
            places.push_back({i, k, {}, false});
            wanted.push_back(std::move(name));
        }
    }
    ExportNames names;
    size_t stem_limit = export_chat_name_limit(folder_units), file_limit = 0;
    if (!wanted.empty()) {
        // After the folder: a separator, the stem, numbering, " files", a separator and a file's name.
        const size_t fixed = folder_units + 1 + export_numbering_room + export_files_folder_room + 1;
        const size_t room = export_path_limit - std::min(export_path_limit, fixed);
        const size_t file_least = 1 + export_numbering_room + widest_extension;
        // At least one unit for the chat's name and one for a file's stem, besides numbering and
        // the widest extension, must fit.
        if (room < 1 + file_least) return names;
        const size_t title_units = name_units(safe_file_name(title));
        // Files get what they want, up to half the room or whatever the title leaves, if that is
        // more. With a room of 100, a title of 20 and files wanting 60, the files get 60 and the
        // stem 40; with a title of 70 and files wanting 90, each side gets 50. The result stays
        // below `room`, so the stem keeps at least one unit.
        file_limit = std::min(longest + export_numbering_room,
                              std::max({file_least, room / 2, room - std::min(room, title_units)}));
        // The files' folder also holds a temporary file while each is written.
        const size_t folder_used = folder_units + 1 + export_numbering_room + export_files_folder_room;
        const size_t folder_room =
            export_temporary_folder_limit - std::min(export_temporary_folder_limit, folder_used);
        stem_limit = std::min({stem_limit, room - file_limit, folder_room});
    }
    if (stem_limit == 0) return names;
    names.stem = safe_file_name(title, stem_limit);
    std::vector<std::string> taken;
    for (size_t n = 0; n < wanted.size(); ++n) {
        const std::string& extension = wanted[n].extension;
        // This cannot wrap or reach 0: file_limit covers the numbering, the extension and at least
        // one unit of stem in both of the cases it is chosen from.
        const size_t cut = file_limit - export_numbering_room - name_units(extension);
        // The files of all turns share one folder, so each name is compared with those given
        // before it, whatever the case of its letters: after "A.txt", "a.txt" becomes "a (2).txt".
        std::string unique = unique_file_name(safe_file_name(wanted[n].stem.c_str(), cut), extension.c_str(),
                                              [&](const std::string& candidate) {
                                                  for (const std::string& used : taken)
                                                      if (same_name_ignoring_case(used, candidate))
                                                          return true;
                                                  return false;
                                              });
        if (unique.empty()) unique = std::to_string(n + 1) + extension;
        taken.push_back(unique);
        places[n].name = std::move(unique);
    }
    names.files = std::move(places);
    return names;
}
