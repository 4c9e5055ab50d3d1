/*
 * Looks for a folded query in the title and stored turns of each chat in a job. search_launch
 * starts a worker that hands the job to search_run, which reads one chat file at a time and passes
 * its bytes to text_search. A cheap look at the raw bytes can spare a chat the JSON parse;
 * otherwise its turns, in all their versions, are tested one by one. The buffers in Scratch are
 * overwritten from chat to chat and from turn to turn, so no view into them may be kept. The
 * finished job goes back by a posted message.
 */
#include "app/search/search.h"

#include "protocol/attachment.h"

#include "app/messages.h"
#include "app/storage/storage.h"
#include "win/unique.h"

#include <cjson/cJSON.h>

#include <cstdio>
#include <cstring>
#include <cwchar>

namespace {

// What one worker reuses from file to file, so a search allocates once, not per chat.
struct Scratch {
    std::vector<char> bytes;
    std::wstring wide;
    std::wstring folded;
    UniqueChat chat;
};

bool stale(const SearchJob& job) {
    // An atomic read, as exchanging 0 for 0 changes nothing. A job without a latest counter never
    // goes stale.
    return job.latest && InterlockedCompareExchange(job.latest, 0, 0) != job.generation;
}

bool fold_into(const wchar_t* text, size_t length, std::wstring* out) {
    out->resize(length);
    if (length == 0) return true;
    const int count = static_cast<int>(length);
    // The buffer has exactly as many units as the text, and any other count is a failure. Callers
    // depend on this: a position in the folded text is the same position in the text itself.
    return LCMapStringEx(LOCALE_NAME_USER_DEFAULT, LCMAP_LOWERCASE | LCMAP_LINGUISTIC_CASING, text, count,
                         out->data(), count, nullptr, nullptr, 0) == count;
}

bool wide_into(const char* text, size_t length, std::wstring* out) {
    out->resize(length);  // never more UTF-16 units than UTF-8 bytes
    if (length == 0) return true;
    // Bytes that are not valid UTF-8 make the call fail, which leaves the output empty and gives
    // false.
    int count = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, static_cast<int>(length),
                                    out->data(), static_cast<int>(length));
    out->resize(count > 0 ? static_cast<size_t>(count) : 0);
    return count > 0;
}

// Where `text` holds `query`, with the snippet around it.
bool text_holds(Scratch* scratch, const char* text, size_t length, std::wstring_view query, SearchHit* hit) {
    if (!wide_into(text, length, &scratch->wide) ||
        !fold_into(scratch->wide.data(), scratch->wide.size(), &scratch->folded))
        return false;
    const size_t at = search_find(scratch->folded, query);
    if (at == std::wstring_view::npos) return false;
    // Found in the folded text but cut from the unfolded one, so the snippet keeps its capitals.
    hit->snippet = search_snippet(scratch->wide, at, query.size());
    return true;
}

// The first turn of any version whose text, or a text file attached to it, holds `query`, with the
// snippet around it and the versions that show it; or, for a chat found by its title alone
// (`title_hit`), the start of its first turn.
bool text_search(Scratch* scratch, const wchar_t* root, size_t size, std::wstring_view query, bool title_hit,
                 SearchHit* hit) {
    const std::string_view raw(scratch->bytes.data(), size);
    // Text files attached are not in the chat's own file. The raw bytes hold every version, so what
    // they rule out is in none.
    const bool text_files = raw.find("\"text/plain\"") != std::string_view::npos;
    // A title hit skips this filter, because the turns are needed for its snippet even when none
    // of them holds the query.
    if (!title_hit) {
        switch (search_raw_verdict(raw, query)) {
            case RawVerdict::absent:
                // With a text file attached, the query may be in that file, so the chat is parsed
                // all the same.
                if (!text_files) return false;
                break;
            case RawVerdict::fold_needed:
                if (!wide_into(scratch->bytes.data(), size, &scratch->wide) ||
                    !fold_into(scratch->wide.data(), scratch->wide.size(), &scratch->folded) ||
                    search_find(scratch->folded, query) == std::wstring_view::npos)
                    return false;
                break;
            case RawVerdict::maybe:
            case RawVerdict::parse_needed:
                break;
        }
    }
    UniqueJson document(storage_parse_document(scratch->bytes.data(), size));
    Chat* chat = scratch->chat.get();
    if (!document || !chat_read(document.get(), chat)) return false;
    HeapText file;
    auto holds = [&](const Turn& turn) {
        if (text_holds(scratch, turn.content, strlen(turn.content), query, hit)) return true;
        // The turn's own text comes first, and the kind is checked before the load, so a file is
        // read from disk only when it is text and the turn did not match.
        for (uint32_t k = 0; k < turn.attachment_count; ++k)
            if (attachment_kind_of(turn.attachments[k].type) == AttachmentKind::text &&
                attachment_load(root, chat->id, turn.attachments[k], &file) &&
                text_holds(scratch, file.c_str(), file.size(), query, hit))
                return true;
        return false;
    };
    uint64_t turn = 0;
    if (search_versions(chat->history, holds, &turn, &hit->path)) {
        hit->turn = static_cast<int32_t>(turn);
        return true;
    }
    if (!title_hit) return false;
    // No turn holds the query, so -1 marks a hit by title alone. The path is empty here, as the
    // failed walk took back each version it tried.
    hit->turn = -1;
    if (chat->history.count > 0) {
        const char* content = chat->history.turns[0].content;
        // A match of no length at 0 puts the window at the start of the text.
        if (wide_into(content, strlen(content), &scratch->wide))
            hit->snippet = search_snippet(scratch->wide, 0, 0);
    }
    return true;
}

DWORD WINAPI search_worker(void* parameter) {
    auto* job = static_cast<SearchJob*>(parameter);
    search_run(job);
    // A stopped job is posted too. Once the post succeeds the job is the receiver's, and only a
    // failed post leaves it to be deleted here.
    if (!PostMessageW(job->window, msg_search_result, 0, reinterpret_cast<LPARAM>(job))) delete job;
    return 0;
}

}  // namespace

bool search_fold(std::wstring* text) {
    // Folded into a second string, so a failure leaves the caller's text unchanged.
    std::wstring folded;
    if (!fold_into(text->data(), text->size(), &folded)) return false;
    text->swap(folded);
    return true;
}

void search_run(SearchJob* job) {
    job->hits.clear();
    job->unreadable = 0;
    job->stopped = false;
    // The copy is folded once for all chats, and the job's own query stays as typed.
    std::wstring query = job->query;
    Scratch scratch;
    scratch.chat = chat_allocate();
    if (query.empty() || !search_fold(&query) || !scratch.chat) return;
    std::wstring title;
    for (size_t i = 0; i < job->entries.size(); ++i) {
        // Checked once per chat, so an outdated job first finishes the chat in hand. It then
        // returns with the hits so far, not put in order.
        if (stale(*job)) {
            job->stopped = true;
            return;
        }
        const SearchEntry& entry = job->entries[i];
        const bool title_hit = fold_into(entry.title.data(), entry.title.size(), &title) &&
                               search_find(title, query) != std::wstring_view::npos;
        wchar_t path[storage_path_capacity];
        // The hit names its chat by index into the job's entries, so those must keep their order
        // while the hits are in use.
        SearchHit hit{static_cast<uint32_t>(i), 0, -1, {}};
        size_t size = 0;
        if (!storage_file_path(job->root, StorageKind::chats, entry.id, path) ||
            !storage_read_bytes(path, &scratch.bytes, &size, &hit.changed)) {
            ++job->unreadable;
            continue;
        }
        if (text_search(&scratch, job->root, size, query, title_hit, &hit))
            job->hits.push_back(std::move(hit));
    }
    chat_clear(scratch.chat.get());
    search_order(&job->hits);
}

bool search_launch(SearchJob* job) {
    // The handle closes on return while the thread runs on. After true the job may already be
    // posted and deleted, so the caller must let go of it.
    qel::UniqueHandle thread(CreateThread(nullptr, 0, search_worker, job, 0, nullptr));
    return bool(thread);
}
