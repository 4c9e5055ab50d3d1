// The versions of a chat: at a point where a reply was made again, a message edited or an exchange
// deleted, what followed before is kept beside what follows now. The shown turns stay one flat
// history, so everything that reads a chat reads the shown version alone.
#include "protocol/protocol.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// Makes room for `count` turns, growing by at least half so that repeated appends seldom
// reallocate: from 10, asking for 11 gives 15 and asking for 40 gives 40. On failure the history
// keeps its old array and capacity, so callers can give up with nothing changed.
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

// Sums the content lengths without terminators; reasoning and attachments are not counted.
// tail_take subtracts this sum from the history's `bytes` and tail_put adds it back.
uint64_t content_bytes(const Turn* turns, uint64_t count) {
    uint64_t bytes = 0;
    for (uint64_t i = 0; i < count; ++i)
        bytes += strlen(turns[i].content);
    return bytes;
}

// The place that holds the versions of a point, so that callers can empty it. Any position at or
// past the count gives the end slot, so callers must check the range first.
TurnVersions** versions_slot(ChatHistory* history, uint64_t position) {
    return position < history->count ? &history->turns[position].versions : &history->end_versions;
}

// The shown turns from `position` on moved into `*tail` (whose turns array `storage` is, room for them
// made by the caller), the versions at `position` left to the caller. Nothing fails here.
void tail_take(ChatHistory* history, uint64_t position, Turn* storage, ChatHistory* tail) {
    // `position` must not exceed the count, or this wraps around.
    const uint64_t moved = history->count - position;
    *tail = ChatHistory{};
    if (moved > 0) {
        memcpy(storage, history->turns + position, moved * sizeof(Turn));
        // The caller holds this pointer already; leaving it here would give the same versions two
        // owners.
        storage[0].versions = nullptr;
        tail->turns = storage;
        tail->count = tail->capacity = moved;
        tail->bytes = content_bytes(storage, moved);
        // The versions at the shown turns' end are at the end of the moved ones.
        tail->end_versions = history->end_versions;
        // Only done when turns moved. With none moved, the end versions are those of `position`
        // itself, which the caller has already detached.
        history->end_versions = nullptr;
    }
    history->count = position;
    history->bytes -= tail->bytes;
}

// `tail`'s turns after the shown ones (room made by the caller), `versions` at the point they start.
void tail_put(ChatHistory* history, ChatHistory* tail, TurnVersions* versions) {
    const uint64_t position = history->count;
    // A plain byte copy hands over the strings, attachments and nested versions the turns point
    // to, which is why only the array of `tail` is freed below.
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
        // Overwriting loses nothing: the end slot was emptied before, by tail_take or by the
        // caller.
        history->end_versions = versions;
    }
    free(tail->turns);
    *tail = ChatHistory{};
}

// The largest number of points met on any one path through the history, where a path may go into a
// version at each point. `before` counts the points already passed on the way. With points at
// turns 2 and 5, and one more inside a version at 5, the result is 3.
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

// Deep copy that recurses through history_copy and history_append_run, since the turns of a
// version can have versions of their own.
TurnVersions* versions_copy(const TurnVersions* from) {
    auto* copy = static_cast<TurnVersions*>(calloc(1, sizeof(TurnVersions)));
    // Zeroed entries are empty histories, which history_copy can append to.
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

// A position equal to the count is valid and means the end of the shown turns; only positions past
// it give null for being out of range.
TurnVersions* history_versions_at(const ChatHistory* history, uint64_t position) {
    if (position > history->count) return nullptr;
    return position < history->count ? history->turns[position].versions : history->end_versions;
}

uint32_t history_branch_points(const ChatHistory* history) {
    return branch_points(history, 0);
}

// Puts `tail` in place of the shown turns from `position` on and keeps those as a version.
// Everything that can fail is done before the first turn moves, so a result of 0 leaves the shown
// turns as they were and `tail` with the caller. On success its turns belong to the history and
// `tail` is left empty.
int history_branch(ChatHistory* history, uint64_t position, ChatHistory* tail) {
    // Each branch adds at most one point to any path.
    if (position >= history->count || history_branch_points(history) >= versions_nesting_limit) return 0;
    TurnVersions* versions = *versions_slot(history, position);
    TurnVersions* made = nullptr;
    if (!versions) {
        // Zeroed, so count and chosen are both 0: the turns shown until now become others[0] and
        // the new ones version 1.
        versions = made = static_cast<TurnVersions*>(calloc(1, sizeof(TurnVersions)));
        if (!made) return 0;
    }
    const uint64_t moved = history->count - position;
    auto* others =
        static_cast<ChatHistory*>(realloc(versions->others, (versions->count + 1) * sizeof(ChatHistory)));
    // Stored at once because realloc may have moved the block. If a later step fails, the
    // unchanged count just leaves one spare entry.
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
    // `others` leaves out the shown version. With count 2 and chosen 1 it holds versions 0 and 2;
    // version 2 moves up, version 1 goes between them, and the new turns become version 3.
    others[versions->chosen] = kept;
    versions->count += 1;
    versions->chosen = versions->count;
    tail_put(history, tail, versions);
    return 1;
}

// Swaps the shown turns from `position` on with those of another version, keeping the version
// numbers as they are. As in history_branch, all memory is obtained before anything moves, so a
// failure changes nothing. Choosing the version already shown succeeds at once.
int history_choose(ChatHistory* history, uint64_t position, uint32_t version) {
    TurnVersions* versions = history_versions_at(history, position);
    if (!versions || version > versions->count) return 0;
    if (version == versions->chosen) return 1;
    // Versions after the shown one sit one index lower in `others`, because the shown one has no
    // entry there.
    const uint32_t taken_at = version < versions->chosen ? version : version - 1;
    ChatHistory taken = versions->others[taken_at];
    const uint64_t moved = history->count - position;
    // At the end of the history nothing moves; no block is asked for then, as malloc(0) may give
    // null and look like a failure.
    auto* storage = moved ? static_cast<Turn*>(malloc(moved * sizeof(Turn))) : nullptr;
    if ((moved && !storage) || !reserve(history, position + taken.count)) {
        free(storage);
        return 0;
    }
    *versions_slot(history, position) = nullptr;
    ChatHistory shown;
    tail_take(history, position, storage, &shown);
    ChatHistory* others = versions->others;
    // Takes the chosen entry out, then opens a gap for the one shown until now. With four
    // versions, chosen 1 and `version` 3, `others` holds 0, 2, 3: index 2 is taken, kept_at is 1,
    // and the result is 0, 1, 2.
    memmove(others + taken_at, others + taken_at + 1, (versions->count - taken_at - 1) * sizeof(ChatHistory));
    const uint32_t kept_at = versions->chosen < version ? versions->chosen : versions->chosen - 1;
    memmove(others + kept_at + 1, others + kept_at, (versions->count - 1 - kept_at) * sizeof(ChatHistory));
    others[kept_at] = shown;
    versions->chosen = version;
    tail_put(history, &taken, versions);
    return 1;
}

// Appends deep copies of the turns from `first` on to `to`, with the versions along them and at
// their end. Versions at `first` itself are left out. With no turns from `first` on it succeeds
// and leaves `to` untouched.
int history_copy(const ChatHistory* from, uint64_t first, ChatHistory* to) {
    if (first >= from->count) return 1;
    // Seen as a version from `first` on, whose start has no versions.
    const VersionTurns rest{from->turns + first, from->count - first, from->end_versions};
    return history_append_run(to, &rest, 0, rest.count, true);
}

// A borrowed view of one version, whether it is shown or kept in `others`, so callers need not
// tell the two apart. Nothing is copied, so the view must not be used after the history changes.
// `version` must be at most versions->count.
VersionTurns history_version_turns(const ChatHistory* history, uint64_t position,
                                   const TurnVersions* versions, uint32_t version) {
    if (version == versions->chosen)
        return {history->turns + position, history->count - position, history->end_versions};
    const ChatHistory& other = versions->others[version < versions->chosen ? version : version - 1];
    return {other.turns, other.count, other.end_versions};
}

// Index 0 gives null because, in the shown version, that turn carries the very point being looked
// at; returning it would make a walk through the versions come back to itself.
const TurnVersions* version_turns_versions_at(const VersionTurns* version, uint64_t at) {
    if (at == 0 || at > version->count) return nullptr;
    return at < version->count ? version->turns[at].versions : version->end;
}

namespace {

// Two nulls are equal, but null and an empty string are not.
bool same_text(const char* a, const char* b) {
    return a == b || (a && b && strcmp(a, b) == 0);
}

// Recurses with versions_same, so two histories are the same only if their versions match at every
// depth.
bool history_same(const ChatHistory& a, const ChatHistory& b) {
    if (a.count != b.count || !versions_same(a.end_versions, b.end_versions)) return false;
    for (uint64_t i = 0; i < a.count; ++i)
        if (!turn_same(a.turns[i], b.turns[i]) || !versions_same(a.turns[i].versions, b.turns[i].versions))
            return false;
    return true;
}

// A block of `size` bytes on the heap, with what the heap keeps beside it, roughly.
uint64_t block(uint64_t size) {
    return size + 32;
}

// The turn itself gets no heap overhead, as turns share one array. A turn with 10 bytes of content
// and nothing else counts as sizeof(Turn) + 43.
uint64_t turn_memory(const Turn& turn) {
    return sizeof(Turn) + block(strlen(turn.content) + 1) +
           (turn.reasoning ? block(strlen(turn.reasoning) + 1) : 0) +
           (turn.attachment_count ? block(uint64_t{turn.attachment_count} * sizeof(Attachment)) : 0);
}

uint64_t versions_memory(const TurnVersions* versions) {
    if (!versions) return 0;
    uint64_t memory = block(sizeof(TurnVersions)) + block(uint64_t{versions->count} * sizeof(ChatHistory));
    for (uint32_t i = 0; i < versions->count; ++i) {
        const ChatHistory& other = versions->others[i];
        const VersionTurns turns{other.turns, other.count, other.end_versions};
        // block(0) stands for the overhead of this version's turns array; the turns in it are
        // counted by the call, which comes back here for nested versions.
        memory += block(0) + version_turns_memory(&turns, 0, other.count, true);
    }
    return memory;
}

}  // namespace

// Compares what a turn says, attachments in order. Versions and thinking_seconds are not compared,
// so callers that care about versions must call versions_same as well.
bool turn_same(const Turn& a, const Turn& b) {
    if (!same_text(a.role, b.role) || !same_text(a.content, b.content) ||
        !same_text(a.reasoning, b.reasoning) || a.attachment_count != b.attachment_count)
        return false;
    for (uint32_t i = 0; i < a.attachment_count; ++i) {
        const Attachment &x = a.attachments[i], &y = b.attachments[i];
        if (strcmp(x.name, y.name) || strcmp(x.file, y.file) || strcmp(x.type, y.type) || x.bytes != y.bytes)
            return false;
    }
    return true;
}

// The same number must be chosen too, so equal texts with a different version shown do not match.
bool versions_same(const TurnVersions* a, const TurnVersions* b) {
    if (!a || !b) return a == b;
    if (a->count != b->count || a->chosen != b->chosen) return false;
    for (uint32_t i = 0; i < a->count; ++i)
        if (!history_same(a->others[i], b->others[i])) return false;
    return true;
}

// Estimates the memory of `count` turns from `first` on, with the versions attached to them.
// Versions at the point just after the run count only when `with_end` is set, matching what
// history_append_run would copy.
uint64_t version_turns_memory(const VersionTurns* from, uint64_t first, uint64_t count, bool with_end) {
    uint64_t memory = with_end ? versions_memory(version_turns_versions_at(from, first + count)) : 0;
    for (uint64_t i = first; i < first + count; ++i)
        memory += turn_memory(from->turns[i]) + versions_memory(version_turns_versions_at(from, i));
    return memory;
}

uint64_t history_memory(const ChatHistory* history) {
    const VersionTurns turns{history->turns, history->count, history->end_versions};
    // The view reports no versions at index 0, so those are added separately. In an empty history
    // they are the end versions, and are still counted once.
    return version_turns_memory(&turns, 0, history->count, true) +
           versions_memory(history_versions_at(history, 0));
}

// Appends deep copies of a run of turns to `to`. A failure part way leaves the turns copied so far
// in `to`, so the caller has to discard or clear it.
int history_append_run(ChatHistory* to, const VersionTurns* from, uint64_t first, uint64_t count,
                       bool with_end) {
    for (uint64_t i = first; i < first + count; ++i) {
        const Turn& turn = from->turns[i];
        const TurnVersions* versions = version_turns_versions_at(from, i);
        // Versions on a turn that would become the first of `to` are refused, which keeps the rule
        // that no version has versions at its own start.
        if ((versions && to->count == 0) || !history_append(to, turn.role, turn.content, turn.reasoning,
                                                            turn.attachments, turn.attachment_count))
            return 0;
        Turn& copy = to->turns[to->count - 1];
        // history_append does not take this value, so it is carried over here.
        copy.thinking_seconds = turn.thinking_seconds;
        if (versions && !(copy.versions = versions_copy(versions))) return 0;
    }
    const TurnVersions* end = with_end ? version_turns_versions_at(from, first + count) : nullptr;
    if (end && !(to->end_versions = versions_copy(end))) return 0;
    return 1;
}

namespace {

// A turn of one of a point's versions, found by a key that tells turns apart in practice and takes
// the same time however long they are.
struct RunEntry {
    uint64_t key;
    uint32_t version;
    uint64_t turn;
};

// Mixes the first byte of the role, the sizes, and up to 32 bytes from each end of the content.
// Turns that turn_same finds equal get equal keys, so no match is missed; turns that differ only
// in the middle can share a key, so a match must still be confirmed.
uint64_t turn_key(const Turn& turn) {
    uint64_t key = 14695981039346656037ull;
    auto mix = [&](const void* bytes, size_t size) {
        for (size_t i = 0; i < size; ++i)
            key = (key ^ static_cast<const unsigned char*>(bytes)[i]) * 1099511628211ull;
    };
    const size_t length = strlen(turn.content);
    const size_t edge = std::min<size_t>(length, 32);
    // The + 1 tells an empty reasoning from an absent one.
    const uint64_t sizes[] = {length, turn.reasoning ? strlen(turn.reasoning) + 1 : 0, turn.attachment_count};
    mix(turn.role, 1);
    mix(sizes, sizeof sizes);
    mix(turn.content, edge);
    // For content under 64 bytes the two ends overlap, which does no harm.
    mix(turn.content + length - edge, edge);
    return key;
}

// Equal keys are ordered by version and turn, so a search for a key with version 0 and turn 0
// lands on its first entry.
bool entry_order(const RunEntry& a, const RunEntry& b) {
    if (a.key != b.key) return a.key < b.key;
    return a.version != b.version ? a.version < b.version : a.turn < b.turn;
}

// How many places with the same key are tried for each turn: enough for turns said again and again,
// and the search stays linear.
constexpr uint32_t run_tries = 16;

}  // namespace

// Finds stretches of turns that a version shares with another, so that they can be given as
// references. It indexes the turns of all versions by key, then goes through each version but the
// shown one from its start, taking the best run at each place. A point without versions gives no
// runs and succeeds; 0 means memory ran out, and `runs` may then be partly filled.
int history_version_runs(const ChatHistory* history, uint64_t position, HeapArray<VersionRun>* runs) {
    runs->clear();
    const TurnVersions* versions = history_versions_at(history, position);
    if (!versions) return 1;
    const uint32_t slots = versions->count + 1;
    HeapArray<VersionTurns> turns;
    HeapArray<RunEntry> index;
    // Room for every version is made here, so the pushes below need no check.
    if (!turns.reserve(slots)) return 0;
    for (uint32_t version = 0; version < slots; ++version) {
        turns.push(history_version_turns(history, position, versions, version));
        for (uint64_t i = 0; i < turns[version].count; ++i)
            if (!index.push({turn_key(turns[version].turns[i]), version, i})) return 0;
    }
    std::sort(index.begin(), index.end(), entry_order);
    for (uint32_t in = 0; in < slots; ++in) {
        if (in == versions->chosen) continue;
        const VersionTurns& own = turns[in];
        for (uint64_t at = 0; at < own.count;) {
            VersionRun best{};
            const RunEntry wanted{turn_key(own.turns[at]), 0, 0};
            const RunEntry* entry = std::lower_bound(index.begin(), index.end(), wanted, entry_order);
            // With four versions and 1 shown, version 0 may take from 1, 2 or 3, version 2 from 1
            // or 3, and version 3 only from 1. Entries skipped for this reason do not use up a
            // try.
            for (uint32_t tries = 0; entry != index.end() && entry->key == wanted.key && tries < run_tries;
                 ++entry) {
                // A version takes turns from the shown one or from one made after it, so that
                // what one version takes never leads back to it.
                if (entry->version == in || (entry->version < in && entry->version != versions->chosen))
                    continue;
                ++tries;
                const VersionTurns& other = turns[entry->version];
                // The run goes on while both the turns and their versions match. It can stay 0,
                // either because only the keys agree or because the versions on the first turn
                // differ.
                uint64_t count = 0;
                while (at + count < own.count && entry->turn + count < other.count &&
                       turn_same(own.turns[at + count], other.turns[entry->turn + count]) &&
                       versions_same(version_turns_versions_at(&own, at + count),
                                     version_turns_versions_at(&other, entry->turn + count)))
                    ++count;
                // The versions at the end belong to the run only if it reaches the end of both
                // versions and they match there.
                const bool to_end = at + count == own.count && entry->turn + count == other.count &&
                                    versions_same(own.end, other.end);
                // The longest run wins; between equal lengths, one that also covers the end
                // versions is preferred.
                if (count > best.count || (count == best.count && to_end && !best.to_end))
                    best = {in, at, entry->version, entry->turn, count, to_end};
            }
            // A run too small to be worth a reference is passed over, and the search goes on from
            // the next turn.
            if (best.count > 0 && version_turns_memory(&turns[best.version], best.from, best.count,
                                                       best.to_end) >= version_run_least_memory) {
                if (!runs->push(best)) return 0;
                at += best.count;
            } else {
                ++at;
            }
        }
    }
    return 1;
}

// Frees a point with all its versions; null is allowed. Only the first `count` entries are
// cleared, so entries past it must own nothing.
void versions_free(TurnVersions* versions) {
    if (!versions) return;
    for (uint32_t i = 0; i < versions->count; ++i)
        history_clear(&versions->others[i]);
    free(versions->others);
    free(versions);
}
