// Throughput of the chat protocol on what llama-server really sends: a 1 MiB event stream read in the
// worker's 8 KiB chunks, a complete reply, and a request built from a full history; switching the
// versions of a long chat; and the chat file of a chat whose first exchange was deleted five times.
#include "app/storage/rules.h"
#include "protocol/attachment.h"
#include "protocol/protocol.h"

#include <benchmark/benchmark.h>
#include <cjson/cJSON.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

std::string content_event(const std::string& text) {
    // About 300 bytes of JSON per event, shaped like llama-server's chunks.
    return R"(data: {"choices":[{"finish_reason":null,"index":0,"delta":{"content":")" + text +
           R"("}}],"created":1765800000,"id":"chatcmpl-Xq3lTq8ZLrJ0nY2pGd7hV1aKcF","model":"local",)"
           R"("system_fingerprint":"b10470-0c7f1a9e","object":"chat.completion.chunk","timings":)"
           R"({"predicted_ms":12.51,"predicted_n":1,"predicted_per_second":79.9})"
           "}\n\n";
}

struct EngineStream {
    std::string bytes;
    size_t events = 0;
};

// 1 MiB of events carrying 1 to 8 bytes of text each, then the finish event and "[DONE]".
const EngineStream& engine_stream() {
    static const EngineStream stream = [] {
        static const char* const tokens[] = {"a",     "is",  " the",         " model",
                                             " GGUF", "\\n", " caf\xc3\xa9", ", and"};
        EngineStream s;
        const std::string end = R"(data: {"choices":[{"finish_reason":"stop","index":0,"delta":{}}]})"
                                "\n\n"
                                "data: [DONE]\n\n";
        for (unsigned i = 0;; ++i) {
            std::string event = content_event(tokens[(i * 7 + i / 3) % 8]);
            if (s.bytes.size() + event.size() + end.size() > response_body_limit) break;
            s.bytes += event;
            ++s.events;
        }
        s.bytes += end;
        s.events += 2;
        return s;
    }();
    return stream;
}

void BM_stream_feed(benchmark::State& state) {
    const EngineStream& stream = engine_stream();
    auto parser = std::make_unique<StreamParser>();
    constexpr size_t chunk = 8192;
    for (auto _ : state) {
        *parser = StreamParser{};
        for (size_t offset = 0; offset < stream.bytes.size(); offset += chunk) {
            size_t length = std::min(chunk, stream.bytes.size() - offset);
            if (!stream_feed(parser.get(), stream.bytes.data() + offset, length))
                state.SkipWithError("refused");
        }
        if (!parser->done) state.SkipWithError("not done");
        benchmark::DoNotOptimize(parser->reply.size());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.bytes.size()));
    state.counters["events/s"] =
        benchmark::Counter(static_cast<double>(stream.events), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["stream_bytes"] = static_cast<double>(stream.bytes.size());
}
BENCHMARK(BM_stream_feed)->Unit(benchmark::kMillisecond);

std::string complete_reply(size_t content_bytes) {
    std::string content;
    while (content.size() < content_bytes)
        content += "Quantised weights trade accuracy for size. ";
    content.resize(content_bytes);
    return R"({"choices":[{"finish_reason":"stop","index":0,"message":{"role":"assistant","content":")" +
           content +
           R"("}}],"created":1765800000,"model":"local","system_fingerprint":"b10470-0c7f1a9e","object":)"
           R"("chat.completion","usage":{"completion_tokens":212,"prompt_tokens":31,"total_tokens":243},)"
           R"("id":"chatcmpl-1","timings":{"prompt_n":31,"prompt_ms":80.2,"predicted_n":212,"predicted_ms":2650.4}})";
}

void BM_reply_parse_complete(benchmark::State& state) {
    const std::string body = complete_reply(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        char* reply = nullptr;
        if (!reply_parse_complete(body.data(), body.size(), &reply)) state.SkipWithError("refused");
        free(reply);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_reply_parse_complete)->Arg(1024)->Arg(65536)->Unit(benchmark::kMicrosecond);

// 30 stored turns (the most a request allows) holding 65,000 bytes, and a 500-byte message.
void BM_request_build(benchmark::State& state) {
    ChatHistory history{};
    std::string turn(65000 / 30, 'w');
    for (int i = 0; i < 30; ++i)
        history_append(&history, i % 2 ? role_assistant : role_user, turn.c_str());
    const std::string message(500, 'm');
    const GenerationSettings settings = {1024, 0.7, 0.95, thinking_off};
    size_t printed = 0;
    for (auto _ : state) {
        char* body = request_build_streamed(&history, 0, &prompt_presets[0], message.c_str(), &settings);
        if (!body) state.SkipWithError("refused");
        printed = strlen(body);
        free(body);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * printed));
    history_clear(&history);
}
BENCHMARK(BM_request_build)->Unit(benchmark::kMicrosecond);

// A message with N pictures of 2.5 MiB (a phone photo) made data URIs, as the window builds it before
// the request goes: what sending pictures costs the window, the files' reading aside.
void BM_request_pictures(benchmark::State& state) {
    static const std::string photo = [] {
        std::string bytes(2621440, '\0');
        for (size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<char>(i * 7919 >> 3);
        return bytes;
    }();
    const AttachmentSource source{
        [](void*, const Attachment&, HeapText* out) { return out->assign(photo.data(), photo.size()); },
        nullptr};
    Attachment files[attachment_count_limit]{};
    for (Attachment& file : files) {
        strcpy(file.name, "photo.jpg");
        strcpy(file.file, "0123456789abcdef0123456789abcdef.jpg");
        strcpy(file.type, "image/jpeg");
        file.bytes = photo.size();
    }
    const RequestFiles request_files{&source, files, static_cast<uint32_t>(state.range(0))};
    ChatHistory history{};
    const GenerationSettings settings = {1024, 0.7, 0.95, thinking_off};
    size_t printed = 0;
    for (auto _ : state) {
        char* body = request_build_streamed(&history, 0, &prompt_presets[0], "What is this?", &settings,
                                            &request_files);
        if (!body) state.SkipWithError("refused");
        printed = strlen(body);
        free(body);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * printed));
}
BENCHMARK(BM_request_pictures)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond);

// A chat of N exchanges whose first message was edited: switching between its two versions moves
// every later turn, which is what a click on an arrow costs the window before the save. The points
// with versions on the way are counted as every change that keeps a version counts them.
void BM_version_switch(benchmark::State& state) {
    const auto exchanges = static_cast<int>(state.range(0));
    ChatHistory history{};
    const std::string turn(300, 't');
    for (int i = 0; i < 2 * exchanges; ++i)
        history_append(&history, i % 2 ? role_assistant : role_user, turn.c_str());
    ChatHistory edited{};
    history_append(&edited, role_user, "Edited");
    history_append(&edited, role_assistant, "Reply");
    if (!history_branch(&history, 0, &edited)) state.SkipWithError("refused");
    uint32_t version = 0;
    for (auto _ : state) {
        if (!history_choose(&history, 0, version)) state.SkipWithError("refused");
        benchmark::DoNotOptimize(history_branch_points(&history));
        version = 1 - version;
    }
    history_clear(&edited);
    history_clear(&history);
}
BENCHMARK(BM_version_switch)->Arg(50)->Arg(5000)->Unit(benchmark::kMicrosecond);

// A chat of N exchanges of about 3 KB (a 500-byte message and its reply), its first exchange deleted
// five times as the window deletes it.
UniqueChat chat_with_deletes(int exchanges) {
    UniqueChat chat = chat_allocate();
    strcpy(chat->id, "0123456789abcdef0123456789abcdef");
    strcpy(chat->workspace, "fedcba9876543210fedcba9876543210");
    strcpy(chat->title, "Deleted");
    ChatHistory& history = chat->history;
    for (int i = 0; i < exchanges; ++i) {
        const std::string message = "Question " + std::to_string(i) + ": " + std::string(488, 'q');
        const std::string reply = "Answer " + std::to_string(i) + ": " + std::string(2488, 'a');
        history_append(&history, role_user, message.c_str());
        history_append(&history, role_assistant, reply.c_str());
    }
    for (int i = 0; i < 5; ++i) {
        ChatHistory rest{};
        if (!history_copy(&history, 2, &rest) || !history_branch(&history, 0, &rest)) chat.reset();
        history_clear(&rest);
        if (!chat) break;
    }
    return chat;
}

size_t printed_size(const Chat& chat, uint64_t copies_limit) {
    UniqueJson document(chat_document(chat, copies_limit));
    char* text = document ? cJSON_PrintUnformatted(document.get()) : nullptr;
    const size_t size = text ? strlen(text) : 0;
    free(text);
    return size;
}

// Saving it: the chat file's document built and printed. The counters: the file with the turns that
// versions share named once, the file with every version written out (as before versions shared
// turns), and the memory the chat takes.
void BM_chat_file_save_after_deletes(benchmark::State& state) {
    UniqueChat chat = chat_with_deletes(static_cast<int>(state.range(0)));
    if (!chat) return state.SkipWithError("refused");
    size_t size = 0;
    for (auto _ : state)
        size = printed_size(*chat, chat_copies_limit);
    state.counters["file_kb"] = static_cast<double>(size) / 1024;
    state.counters["written_out_kb"] = static_cast<double>(printed_size(*chat, 0)) / 1024;
    state.counters["memory_kb"] = static_cast<double>(history_memory(&chat->history)) / 1024;
}
BENCHMARK(BM_chat_file_save_after_deletes)->Arg(30)->Arg(330)->Arg(3300)->Unit(benchmark::kMillisecond);

// Reading it back, every version whole in memory.
void BM_chat_file_read_after_deletes(benchmark::State& state) {
    UniqueChat chat = chat_with_deletes(static_cast<int>(state.range(0)));
    UniqueJson document(chat ? chat_document(*chat) : nullptr);
    if (!document) return state.SkipWithError("refused");
    UniqueChat read = chat_allocate();
    for (auto _ : state)
        if (!chat_read(document.get(), read.get())) state.SkipWithError("refused");
}
BENCHMARK(BM_chat_file_read_after_deletes)->Arg(30)->Arg(330)->Arg(3300)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
