// The chat index file as the disk may hold it: whatever the reader accepts is sorted with every
// chat once, obeys the rules of a chat's head, and is written back as text that reads to the same
// entries and is the same bytes.
#include "app/storage/rules.h"

#include <cstdlib>
#include <cstring>

namespace {

void require(bool condition) {
    if (!condition) abort();
}

bool same_entry(const ChatIndexEntry& a, const ChatIndexEntry& b) {
    return !strcmp(a.id, b.id) && !strcmp(a.workspace, b.workspace) && !strcmp(a.title, b.title) &&
           a.size == b.size && a.changed == b.changed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    HeapArray<ChatIndexEntry> first;
    if (!chat_index_parse(text, size, &first)) {
        require(first.empty());
        return 0;
    }
    for (size_t i = 0; i < first.size(); ++i) {
        require(storage_is_id(first[i].id) && storage_is_id(first[i].workspace));
        require(first[i].size >= 1 && first[i].size <= storage_document_limit);
        const size_t title = strlen(first[i].title);
        require(title >= 1 && title <= chat_title_limit && utf8_valid(first[i].title, title));
        require(chat_index_lookup(first, first[i].id) == &first[i]);  // sorted, every identifier once
    }
    HeapText again;
    require(chat_index_text({first.data(), first.size()}, &again));
    require(again.size() == size && memcmp(again.c_str(), text, size) == 0);
    HeapArray<ChatIndexEntry> second;
    require(chat_index_parse(again.c_str(), again.size(), &second));
    require(second.size() == first.size());
    for (size_t i = 0; i < first.size(); ++i)
        require(same_entry(first[i], second[i]));
    return 0;
}
