// Stored workspace and chat files as the disk may hold them: anything the reader accepts
// must be written back as a document that reads to the same record and prints the same bytes.
#include "app/storage/rules.h"

#include <cjson/cJSON.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

void require(bool condition) {
    if (!condition) abort();
}

// What the runs of a version may copy when read: small, so that an input whose runs multiply its turns
// stays quick to check. The rules are the same at any limit.
constexpr uint64_t copies_limit = 1 << 20;

// The compact text of `document`, then that text parsed again by the strict reader.
UniqueJson reprint(const cJSON* document, std::unique_ptr<char, decltype(&free)>* printed) {
    require(document != nullptr);
    printed->reset(cJSON_PrintUnformatted(document));
    require(*printed != nullptr);
    return UniqueJson(storage_parse_document(printed->get(), strlen(printed->get())));
}

bool same_workspace(const Workspace& a, const Workspace& b) {
    return !strcmp(a.id, b.id) && !strcmp(a.name, b.name) && !strcmp(a.master_prompt, b.master_prompt);
}

bool same_history(const ChatHistory& a, const ChatHistory& b);

bool same_versions(const TurnVersions* a, const TurnVersions* b) {
    if (!a || !b) return a == b;
    if (a->count != b->count || a->chosen != b->chosen) return false;
    for (uint32_t i = 0; i < a->count; ++i)
        if (!same_history(a->others[i], b->others[i])) return false;
    return true;
}

bool same_history(const ChatHistory& a, const ChatHistory& b) {
    if (a.count != b.count || a.bytes != b.bytes || !same_versions(a.end_versions, b.end_versions))
        return false;
    for (uint64_t i = 0; i < a.count; ++i) {
        const Turn &x = a.turns[i], &y = b.turns[i];
        if (strcmp(x.role, y.role) || strcmp(x.content, y.content) || !x.reasoning != !y.reasoning ||
            (x.reasoning && strcmp(x.reasoning, y.reasoning)) || x.attachment_count != y.attachment_count ||
            (x.attachment_count &&
             memcmp(x.attachments, y.attachments, x.attachment_count * sizeof(Attachment))) ||
            !same_versions(x.versions, y.versions))
            return false;
    }
    return true;
}

bool same_chat(const Chat& a, const Chat& b) {
    return !strcmp(a.id, b.id) && !strcmp(a.workspace, b.workspace) && !strcmp(a.title, b.title) &&
           !strcmp(a.draft.c_str(), b.draft.c_str()) && same_history(a.history, b.history);
}

// Whichever version is shown, the chat is still one the reader takes.
void check_choices(Chat* chat) {
    for (uint64_t position = 0; position <= chat->history.count; ++position) {
        const TurnVersions* versions = history_versions_at(&chat->history, position);
        if (!versions) continue;
        const uint32_t chosen = versions->chosen;
        for (uint32_t version = 0; version <= versions->count; ++version) {
            require(history_choose(&chat->history, position, version));
            UniqueJson written(chat_document(*chat, copies_limit));
            UniqueChat read = chat_allocate();
            require(written && chat_read(written.get(), read.get(), copies_limit));
        }
        require(history_choose(&chat->history, position, chosen));
    }
}

void check_workspace(const cJSON* document) {
    auto first = std::make_unique<Workspace>();
    if (!workspace_read(document, first.get())) return;
    require(workspace_text_valid(*first));
    std::unique_ptr<char, decltype(&free)> printed(nullptr, free);
    UniqueJson again = reprint(UniqueJson(workspace_document(*first)).get(), &printed);
    require(again != nullptr);
    auto second = std::make_unique<Workspace>();
    require(workspace_read(again.get(), second.get()));
    require(same_workspace(*first, *second));
    std::unique_ptr<char, decltype(&free)> printed_again(nullptr, free);
    reprint(UniqueJson(workspace_document(*second)).get(), &printed_again);
    require(!strcmp(printed.get(), printed_again.get()));
}

void check_chat(const cJSON* document) {
    UniqueChat first = chat_allocate();
    if (!chat_read(document, first.get(), copies_limit)) {
        require(first->history.count == 0);  // a refusal leaves the scratch cleared
        return;
    }
    require(first->history.count % 2 == 0 && first->history.bytes <= storage_document_limit);
    std::unique_ptr<char, decltype(&free)> printed(nullptr, free);
    UniqueJson again = reprint(UniqueJson(chat_document(*first, copies_limit)).get(), &printed);
    require(again != nullptr);
    UniqueChat second = chat_allocate();
    require(chat_read(again.get(), second.get(), copies_limit));
    require(same_chat(*first, *second));
    std::unique_ptr<char, decltype(&free)> printed_again(nullptr, free);
    reprint(UniqueJson(chat_document(*second, copies_limit)).get(), &printed_again);
    require(!strcmp(printed.get(), printed_again.get()));
    // Turns that versions share make the file smaller than the same turns written out, never larger.
    UniqueJson whole(chat_document(*second, 0));
    std::unique_ptr<char, decltype(&free)> printed_whole(
        whole ? cJSON_PrintUnformatted(whole.get()) : nullptr, free);
    require(printed_whole && strlen(printed.get()) <= strlen(printed_whole.get()));
    check_choices(second.get());
    require(same_chat(*first, *second));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The reader wants a NUL after the text; the fuzzer's buffer has none.
    std::unique_ptr<char[]> text(new char[size + 1]);
    if (size) memcpy(text.get(), data, size);
    text[size] = '\0';
    UniqueJson document(storage_parse_document(text.get(), size));
    if (!document) return 0;
    require(size >= 1 && size <= storage_document_limit && utf8_valid(text.get(), size) &&
            memchr(text.get(), '\0', size) == nullptr);
    check_workspace(document.get());
    check_chat(document.get());
    return 0;
}
