#include "protocol/protocol.h"

#include "protocol/attachment.h"

#include <cjson/cJSON.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Takes ownership of `item` whatever happens.
bool add_member(cJSON* object, const char* name, cJSON* item) {
    if (!item) return false;
    if (!cJSON_AddItemToObject(object, name, item)) {
        cJSON_Delete(item);
        return false;
    }
    return true;
}

bool settings_valid(const GenerationSettings* settings) {
    // Written so that NaN fails every comparison and so the check.
    return settings && settings->max_tokens >= 1 && settings->max_tokens <= generation_tokens_most &&
           settings->temperature >= 0.0 && settings->temperature <= 2.0 && settings->top_p > 0.0 &&
           settings->top_p <= 1.0 && settings->thinking >= thinking_off &&
           settings->thinking <= thinking_model;
}

// A template that knows thinking reads the switch; "reasoning_effort" turns thinking off in those that
// read that instead. Left to the model, neither is sent.
bool add_thinking(cJSON* root, int32_t thinking) {
    if (thinking == thinking_model) return true;
    cJSON* kwargs = nullptr;
    return add_member(root, "chat_template_kwargs", kwargs = cJSON_CreateObject()) &&
           add_member(kwargs, "enable_thinking", cJSON_CreateBool(thinking == thinking_on)) &&
           (thinking == thinking_on || add_member(root, "reasoning_effort", cJSON_CreateString("none")));
}

// The pictures of a request as data URIs, one after another in `uris`, each at `spans` (start and
// length). The document holds a short mark in each URL's place, and the URIs go in only once it is
// printed: megabytes of base64 copied into the tree and scanned again by the printer cost the window a
// noticeable pause for each photo.
struct PictureUris {
    HeapText uris;
    HeapArray<size_t> spans;
};

// The mark of picture `index`: a control character, which a URI never holds, and the index.
void picture_mark(size_t index, char (&mark)[24]) {
    snprintf(mark, sizeof mark, "\x01%zu", index);
}

bool picture_uri_add(PictureUris* pictures, const Attachment& file, const HeapText& bytes) {
    const size_t start = pictures->uris.size();
    return pictures->uris.append("data:", 5) && pictures->uris.append(file.type, strlen(file.type)) &&
           pictures->uris.append(";base64,", 8) &&
           base64_append(reinterpret_cast<const unsigned char*>(bytes.c_str()), bytes.size(),
                         &pictures->uris) &&
           pictures->spans.push(start) && pictures->spans.push(pictures->uris.size() - start);
}

// The printed document with each mark replaced by its URI. A mark is found as a printed "url" member:
// a quote inside any string is printed escaped, so the sequence cannot come from a message's text.
char* picture_uris_insert(char* printed, const PictureUris& pictures) {
    const size_t count = pictures.spans.size() / 2;
    if (!printed || count == 0) return printed;
    const size_t length = strlen(printed);
    HeapText out;
    if (!out.append("", 0) || length > SIZE_MAX - pictures.uris.size() - 1) {
        free(printed);
        return nullptr;
    }
    constexpr char member[] = "\"url\":\"\\u0001";
    constexpr size_t member_length = sizeof member - 1;
    size_t at = 0, inserted = 0;
    bool ok = true;
    while (ok) {
        const char* found = strstr(printed + at, member);
        if (!found) break;
        const size_t mark = static_cast<size_t>(found - printed) + member_length;
        char* digits_end = nullptr;
        const unsigned long long index = strtoull(printed + mark, &digits_end, 10);
        ok = digits_end != printed + mark && *digits_end == '"' && index < count;
        if (!ok) break;
        const size_t value = mark - member_length + 7;  // after "url":"
        ok = out.append(printed + at, value - at) &&
             out.append(pictures.uris.c_str() + pictures.spans[2 * index], pictures.spans[2 * index + 1]);
        at = static_cast<size_t>(digits_end - printed);
        ++inserted;
    }
    ok = ok && inserted == count && out.append(printed + at, length - at);
    free(printed);
    if (!ok) return nullptr;
    char* body = static_cast<char*>(malloc(out.size() + 1));
    if (body) memcpy(body, out.c_str(), out.size() + 1);
    return body;
}

// A message's content with its files: the text and each readable text file as a fenced block; with
// pictures that can be read, parts: the text, then each picture, its data URI's mark in its place.
cJSON* message_content(const char* text, const Attachment* attachments, uint32_t count,
                       const AttachmentSource* source, PictureUris* pictures) {
    HeapText combined, bytes;
    if (!combined.assign(text, strlen(text))) return nullptr;
    for (uint32_t i = 0; i < count; ++i)
        if (attachment_kind_of(attachments[i].type) == AttachmentKind::text &&
            source->read(source->context, attachments[i], &bytes) &&
            !attachment_text_block(attachments[i].name, bytes.c_str(), bytes.size(), &combined))
            return nullptr;
    cJSON* parts = cJSON_CreateArray();
    cJSON* part = nullptr;
    bool built = parts != nullptr;
    for (uint32_t i = 0; built && i < count; ++i) {
        const Attachment& file = attachments[i];
        if (attachment_kind_of(file.type) != AttachmentKind::picture ||
            !source->read(source->context, file, &bytes))
            continue;
        cJSON* image = nullptr;
        char mark[24];
        picture_mark(pictures->spans.size() / 2, mark);
        built = picture_uri_add(pictures, file, bytes) &&
                cJSON_AddItemToArray(parts, part = cJSON_CreateObject()) &&
                add_member(part, "type", cJSON_CreateString("image_url")) &&
                add_member(part, "image_url", image = cJSON_CreateObject()) &&
                add_member(image, "url", cJSON_CreateString(mark));
        bytes.release();
    }
    // Without a picture to carry, the content stays a text, as any engine reads it.
    if (built && !parts->child) {
        cJSON_Delete(parts);
        return cJSON_CreateString(combined.c_str());
    }
    if (built && combined.size() > 0) {
        built = (part = cJSON_CreateObject()) && cJSON_InsertItemInArray(parts, 0, part);
        if (!built) cJSON_Delete(part);
        built = built && add_member(part, "type", cJSON_CreateString("text")) &&
                add_member(part, "text", cJSON_CreateString(combined.c_str()));
    }
    if (!built) {
        cJSON_Delete(parts);
        return nullptr;
    }
    return parts;
}

int request_add_turn(cJSON* messages, const char* role, const char* content, const Attachment* attachments,
                     uint32_t count, const AttachmentSource* source, PictureUris* pictures) {
    if (count == 0 || !source) return request_add_message(messages, role, content);
    cJSON* message = cJSON_CreateObject();
    if (!message) return 0;
    if (!add_member(message, "role", cJSON_CreateString(role)) ||
        !add_member(message, "content", message_content(content, attachments, count, source, pictures)) ||
        !cJSON_AddItemToArray(messages, message)) {
        cJSON_Delete(message);
        return 0;
    }
    return 1;
}

}  // namespace

int request_add_message(cJSON* messages, const char* role, const char* content) {
    cJSON* message = cJSON_CreateObject();
    if (!message) return 0;
    if (!add_member(message, "role", cJSON_CreateString(role)) ||
        !add_member(message, "content", cJSON_CreateString(content)) ||
        !cJSON_AddItemToArray(messages, message)) {
        cJSON_Delete(message);
        return 0;
    }
    return 1;
}

namespace {

// A request of the system prompt and the turns from `first` on, then the new message `user_text` and
// its files when there is one.
char* request_print(const ChatHistory* history, uint64_t first, const NamedPrompt* prompt,
                    const char* user_text, const GenerationSettings* settings, const AttachmentSource* source,
                    const Attachment* new_files, uint32_t new_count) {
    // Members in the order the engine receives them; every add takes ownership of its item.
    PictureUris pictures;
    cJSON* root = cJSON_CreateObject();
    cJSON* messages = nullptr;
    bool built =
        root && add_member(root, "messages", messages = cJSON_CreateArray()) &&
        add_thinking(root, settings ? settings->thinking : thinking_off) &&
        add_member(root, "model", cJSON_CreateString("local")) &&
        add_member(root, "stream", cJSON_CreateBool(settings != nullptr)) &&
        add_member(root, "max_tokens",
                   cJSON_CreateNumber(settings ? settings->max_tokens : complete_reply_max_tokens)) &&
        request_add_message(messages, role_system, prompt->prompt);
    for (uint64_t i = first; built && i < history->count; ++i) {
        const Turn& turn = history->turns[i];
        built = request_add_turn(messages, turn.role, turn.content, turn.attachments, turn.attachment_count,
                                 source, &pictures);
    }
    if (built && settings)
        built = add_member(root, "temperature", cJSON_CreateNumber(settings->temperature)) &&
                add_member(root, "top_p", cJSON_CreateNumber(settings->top_p)) &&
                add_member(root, "reasoning_control", cJSON_CreateTrue()) &&
                add_member(root, "return_progress", cJSON_CreateTrue());
    if (built && user_text)
        built = request_add_turn(messages, role_user, user_text, new_files, new_count, source, &pictures);
    char* printed = built ? cJSON_PrintUnformatted(root) : nullptr;
    cJSON_Delete(root);
    return picture_uris_insert(printed, pictures);
}

}  // namespace

char* request_build(const ChatHistory* history, uint64_t first, const NamedPrompt* prompt,
                    const char* user_text, const GenerationSettings* settings, const RequestFiles* files) {
    size_t user_length = strlen(user_text);
    const AttachmentSource* source = files ? files->source : nullptr;
    const uint32_t new_files = source ? files->count : 0;
    if ((user_length < 1 && new_files == 0) ||
        user_length > (settings ? user_text_limit : complete_text_limit) || first > history->count ||
        first % 2 != 0)
        return nullptr;
    return request_print(history, first, prompt, user_text, settings, source,
                         files ? files->attachments : nullptr, new_files);
}

char* request_build_complete(const ChatHistory* history, const NamedPrompt* prompt, const char* user_text) {
    return request_build(history, 0, prompt, user_text, nullptr);
}

char* request_build_streamed(const ChatHistory* history, uint64_t first, const NamedPrompt* prompt,
                             const char* user_text, const GenerationSettings* settings,
                             const RequestFiles* files) {
    if (!settings_valid(settings)) return nullptr;
    return request_build(history, first, prompt, user_text, settings, files);
}

char* request_build_continue(const ChatHistory* history, uint64_t first, const NamedPrompt* prompt,
                             const GenerationSettings* settings, const AttachmentSource* source) {
    // The reply and its message stay whatever else is left out.
    if (!settings_valid(settings) || history->count < 2 || history->count % 2 != 0 || first % 2 != 0 ||
        first > history->count - 2)
        return nullptr;
    return request_print(history, first, prompt, nullptr, settings, source, nullptr, 0);
}
