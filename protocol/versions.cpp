// The versions of a chat: at a point where a reply was made again, a message edited or an exchange
// deleted, what followed before is kept beside what follows now. The shown turns stay one flat
// history, so everything that reads a chat reads the shown version alone.
#include "protocol/protocol.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

bool reserve(ChatHistory* history, uint64_t count) {
    if (count <= history->capacity) return true;
    const uint64_t grown = std::max<uint64_t>(count, history->capacity + history->capacity / 2);
    if (grown > SIZE_MAX / sizeof(Turn)) return false;
    auto* turns = static_cast<Turn*>(realloc(history->turns, grown * sizeof(Turn)));
    if (!turns) return false;
    history->turns = turns;
    history->capacity = grown;
    return true;
}

uint64_t content_bytes(const Turn* turns, uint64_t count) {
    uint64_t bytes = 0;
    for (uint64_t i = 0; i < count; ++i)
        bytes += strlen(turns[i].content);
    return bytes;
}

TurnVersions** versions_slot(ChatHistory* history, uint64_t position) {
    return position < history->count ? &history->turns[position].versions : &history->end_versions;
}

// The shown turns from `position` on moved into `*tail` (whose turns array `storage` is, room for them
// made by the caller), the versions at `position` left to the caller. Nothing fails here.
void tail_take(ChatHistory* history, uint64_t position, Turn* storage, ChatHistory* tail) {
    const uint64_t moved = history->count - position;
    *tail = ChatHistory{};
    if (moved > 0) {
        memcpy(storage, history->turns + position, moved * sizeof(Turn));
        storage[0].versions = nullptr;
        tail->turns = storage;
        tail->count = tail->capacity = moved;
        tail->bytes = content_bytes(storage, moved);
        // The versions at the shown turns' end are at the end of the moved ones.
        tail->end_versions = history->end_versions;
        history->end_versions = nullptr;
    }
    history->count = position;
    history->bytes -= tail->bytes;
}

// `tail`'s turns after the shown ones (room made by the caller), `versions` at the point they start.
void tail_put(ChatHistory* history, ChatHistory* tail, TurnVersions* versions) {
    const uint64_t position = history->count;
    if (tail->count > 0) memcpy(history->turns + position, tail->turns, tail->count * sizeof(Turn));
    history->count += tail->count;
    history->bytes += tail->bytes;
    // A version never has versions at its own start: the point is the one `versions` is for.
    if (tail->count > 0) {
        versions_free(history->turns[position].versions);
        history->turns[position].versions = versions;
        history->end_versions = tail->end_versions;
    } else {
        versions_free(tail->end_versions);
        history->end_versions = versions;
    }
    free(tail->turns);
    *tail = ChatHistory{};
}

uint32_t branch_points(const ChatHistory* history, uint32_t before) {
    uint32_t most = before;
    for (uint64_t position = 0; position <= history->count; ++position) {
        const TurnVersions* versions = history_versions_at(history, position);
        if (!versions) continue;
        most = std::max(most, ++before);
        for (uint32_t i = 0; i < versions->count; ++i)
            most = std::max(most, branch_points(&versions->others[i], before));
    }
    return most;
}

TurnVersions* versions_copy(const TurnVersions* from) {
    auto* copy = static_cast<TurnVersions*>(calloc(1, sizeof(TurnVersions)));
    auto* others = copy ? static_cast<ChatHistory*>(calloc(from->count, sizeof(ChatHistory))) : nullptr;
    if (!others) {
        free(copy);
        return nullptr;
    }
    copy->others = others;
    copy->chosen = from->chosen;
    for (uint32_t i = 0; i < from->count; ++i, ++copy->count) {
        if (!history_copy(&from->others[i], 0, &others[i])) {
            versions_free(copy);
            return nullptr;
        }
    }
    return copy;
}

}  // namespace

TurnVersions* history_versions_at(const ChatHistory* history, uint64_t position) {
    if (position > history->count) return nullptr;
    return position < history->count ? history->turns[position].versions : history->end_versions;
}

uint32_t history_branch_points(const ChatHistory* history) {
    return branch_points(history, 0);
}

int history_branch(ChatHistory* history, uint64_t position, ChatHistory* tail) {
    // Each branch adds at most one point to any path.
    if (position >= history->count || history_branch_points(history) >= versions_nesting_limit) return 0;
    TurnVersions* versions = *versions_slot(history, position);
    TurnVersions* made = nullptr;
    if (!versions) {
        versions = made = static_cast<TurnVersions*>(calloc(1, sizeof(TurnVersions)));
        if (!made) return 0;
    }
    const uint64_t moved = history->count - position;
    auto* others =
        static_cast<ChatHistory*>(realloc(versions->others, (versions->count + 1) * sizeof(ChatHistory)));
    if (others) versions->others = others;
    auto* storage = others ? static_cast<Turn*>(malloc(moved * sizeof(Turn))) : nullptr;
    if (!storage || !reserve(history, position + tail->count)) {
        free(storage);
        if (made) versions_free(made);
        return 0;
    }
    *versions_slot(history, position) = nullptr;
    ChatHistory kept;
    tail_take(history, position, storage, &kept);
    // The version shown until now keeps its place; the new one is the last.
    memmove(others + versions->chosen + 1, others + versions->chosen,
            (versions->count - versions->chosen) * sizeof(ChatHistory));
    others[versions->chosen] = kept;
    versions->count += 1;
    versions->chosen = versions->count;
    tail_put(history, tail, versions);
    return 1;
}

int history_choose(ChatHistory* history, uint64_t position, uint32_t version) {
    TurnVersions* versions = history_versions_at(history, position);
    if (!versions || version > versions->count) return 0;
    if (version == versions->chosen) return 1;
    const uint32_t taken_at = version < versions->chosen ? version : version - 1;
    ChatHistory taken = versions->others[taken_at];
    const uint64_t moved = history->count - position;
    auto* storage = moved ? static_cast<Turn*>(malloc(moved * sizeof(Turn))) : nullptr;
    if ((moved && !storage) || !reserve(history, position + taken.count)) {
        free(storage);
        return 0;
    }
    *versions_slot(history, position) = nullptr;
    ChatHistory shown;
    tail_take(history, position, storage, &shown);
    ChatHistory* others = versions->others;
    memmove(others + taken_at, others + taken_at + 1, (versions->count - taken_at - 1) * sizeof(ChatHistory));
    const uint32_t kept_at = versions->chosen < version ? versions->chosen : versions->chosen - 1;
    memmove(others + kept_at + 1, others + kept_at, (versions->count - 1 - kept_at) * sizeof(ChatHistory));
    others[kept_at] = shown;
    versions->chosen = version;
    tail_put(history, &taken, versions);
    return 1;
}

int history_copy(const ChatHistory* from, uint64_t first, ChatHistory* to) {
    for (uint64_t i = first; i < from->count; ++i) {
        const Turn& turn = from->turns[i];
        if (!history_append(to, turn.role, turn.content, turn.reasoning, turn.attachments,
                            turn.attachment_count))
            return 0;
        Turn& copy = to->turns[to->count - 1];
        copy.thinking_seconds = turn.thinking_seconds;
        if (i > first && turn.versions && !(copy.versions = versions_copy(turn.versions))) return 0;
    }
    if (from->end_versions && from->count > first && !(to->end_versions = versions_copy(from->end_versions)))
        return 0;
    return 1;
}

void versions_free(TurnVersions* versions) {
    if (!versions) return;
    for (uint32_t i = 0; i < versions->count; ++i)
        history_clear(&versions->others[i]);
    free(versions->others);
    free(versions);
}
