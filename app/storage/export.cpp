#include "app/storage/export.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string_view>

std::string chat_markdown(const char* title, const ChatHistory& history) {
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
    for (uint64_t i = 0; i < history.count; ++i) {
        const Turn& turn = history.turns[i];
        out += strcmp(turn.role, role_user) == 0 ? "## You\n\n" : "## Assistant\n\n";
        // The thinking folded away, as Markdown viewers show an HTML details block.
        if (turn.reasoning) {
            out += thinking_open;
            out += turn.reasoning;
            out += thinking_close;
        }
        if (*turn.content || !turn.reasoning) {
            out += turn.content;
            out += "\n\n";
        }
    }
    return out;
}

namespace {

bool refused_in_names(unsigned char c) {
    return c < 0x20 || strchr("<>:\"/\\|?*", c) != nullptr;
}

// CON, PRN, AUX, NUL, COM1-9 and LPT1-9 name devices whatever extension follows.
bool device_name(std::string_view name) {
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
    units -= kept - name.size();
    if (name.empty()) return "_";
    if (device_name(name)) {
        name.insert(0, "_");
        if (units + 1 > unit_limit) {
            drop_last_character(name);
            trim_end(name);
        }
    }
    return name;
}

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
    const size_t room = export_path_limit - std::min(export_path_limit, folder_units + 1);
    const size_t limit = std::min(export_workspace_name_room, room / 3);
    return limit > export_numbering_room ? limit - export_numbering_room : 0;
}

size_t export_chat_name_limit(size_t folder_units) {
    const size_t used = folder_units + 1 + export_numbering_room + export_extension_room;
    return used < export_path_limit ? export_path_limit - used : 0;
}
