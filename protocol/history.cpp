/*
 * Keeps a chat's turns in one growing array, where each turn owns heap copies of its content,
 * reasoning and attachment list. Appending either completes or returns 0 with the turns as they
 * were, and truncating frees turns from the newest back. Both keep the running byte total in step
 * and manage the versions held at the end of the history, which the next appended turn takes over.
 */
#include "protocol/protocol.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

// A turn stores its role as a bare pointer, neither copied nor freed, so a role must outlive the
// history, as these arrays do.
const char role_system[] = "system";
const char role_user[] = "user";
const char role_assistant[] = "assistant";

const NamedPrompt prompt_presets[prompt_preset_count] = {
    {"General", "You are a helpful local assistant. Answer clearly and concisely."},
    {"Writer",
     "You are a local writing assistant. Help draft and revise clear prose. Preserve the user's meaning."},
    {"Programmer",
     "You are a local programming assistant. Prefer small, readable programs. Explain assumptions and "
     "errors. "
     "You cannot run commands or access files."},
};

char* text_duplicate(const char* text) {
    size_t size = strlen(text) + 1;
    auto* copy = static_cast<char*>(malloc(size));
    if (copy) memcpy(copy, text, size);
    return copy;
}

int history_append(ChatHistory* history, const char* role, const char* content, const char* reasoning,
                   const Attachment* attachments, uint32_t attachment_count) {
    size_t length = strlen(content);
    // Empty reasoning is stored as null, like none at all.
    if (reasoning && !*reasoning) reasoning = nullptr;
    if (length > turn_content_limit || (reasoning && strlen(reasoning) > turn_content_limit) ||
        static_cast<uint64_t>(attachment_count) > SIZE_MAX / sizeof(Attachment))
        return 0;
    if (history->count == history->capacity) {
        // Half as much again each time: appending stays linear for chats of any length.
        const uint64_t grown = history->capacity < 16 ? 16 : history->capacity + history->capacity / 2;
        if (grown > SIZE_MAX / sizeof(Turn)) return 0;
        auto* turns = static_cast<Turn*>(realloc(history->turns, grown * sizeof(Turn)));
        if (!turns) return 0;
        // Stored at once, because realloc may have freed the old block; if a copy below fails,
        // only the capacity has changed.
        history->turns = turns;
        history->capacity = grown;
    }
    char* copy = text_duplicate(content);
    char* thinking = reasoning ? text_duplicate(reasoning) : nullptr;
    auto* files =
        attachment_count ? static_cast<Attachment*>(malloc(attachment_count * sizeof(Attachment))) : nullptr;
    if (!copy || (reasoning && !thinking) || (attachment_count && !files)) {
        free(copy);
        free(thinking);
        free(files);
        return 0;
    }
    if (attachment_count) memcpy(files, attachments, attachment_count * sizeof(Attachment));
    // Versions kept where the shown turns ended go with the turn that now starts there.
    history->turns[history->count] =
        Turn{role, copy, thinking, 0, files, attachment_count, history->end_versions};
    // The new turn owns them now; keeping the pointer would free them twice.
    history->end_versions = nullptr;
    history->count += 1;
    // Content only: history_truncate subtracts the same length, and reasoning is never counted.
    history->bytes += length;
    return 1;
}

void history_truncate(ChatHistory* history, uint64_t count) {
    // Nothing to remove, so the end versions stay too.
    if (history->count <= count) return;
    versions_free(history->end_versions);
    history->end_versions = nullptr;
    while (history->count > count) {
        Turn& last = history->turns[--history->count];
        history->bytes -= strlen(last.content);
        free(last.content);
        free(last.reasoning);
        free(last.attachments);
        versions_free(last.versions);
        last = Turn{};
    }
}

void history_clear(ChatHistory* history) {
    history_truncate(history, 0);
    // Needed for a history already empty, where history_truncate returns before freeing these.
    versions_free(history->end_versions);
    free(history->turns);
    *history = ChatHistory{};
}
