/*
 * Turns plain values into the decisions of engine control, with no system call and no state kept
 * between calls, so the caller passes in the old state or the last post time. The command line is
 * built in one pass: a fixed template first, then the optional arguments appended behind a running
 * length. A health body becomes a result, which the transition then turns into the next state and
 * perhaps a line to log.
 */
#include "app/engine/rules.h"

#include "protocol/protocol.h"

#include <cjson/cJSON.h>

#include <cstring>
#include <cwchar>

namespace {

constexpr size_t port_text_limit = 15;

constexpr wchar_t command_template[] =
    L"\"%ls\" --model \"%ls\" --alias local --host 127.0.0.1 --port %u --ctx-size %u --parallel 1 --fit on "
    L"--gpu-layers %ls --cache-type-k q8_0 --cache-type-v q8_0 --no-webui --no-agent --no-ui-mcp-proxy "
    L"--cors-origins localhost --no-cors-credentials";

wchar_t fold(wchar_t c) {
    return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c - L'A' + L'a') : c;
}

}  // namespace

uint16_t port_box_parse(const wchar_t* text) {
    wchar_t copy[port_text_limit + 1];
    // wcsncpy writes no null when the text fills all 15 places, so the next line adds it.
    wcsncpy(copy, text, port_text_limit);
    copy[port_text_limit] = L'\0';
    wchar_t* end = nullptr;
    unsigned long value = wcstoul(copy, &end, 10);
    // "80x" stops at the x and is refused; an empty text gets this far as 0 and fails the range,
    // and an overflow comes back as ULONG_MAX.
    if (*end != L'\0' || value < 1 || value > 65535) return 0;
    return static_cast<uint16_t>(value);
}

bool path_has_extension(const wchar_t* path, const wchar_t* extension) {
    const wchar_t* dot = wcsrchr(path, L'.');
    if (!dot) return false;
    for (; *dot && *extension; ++dot, ++extension)
        if (fold(*dot) != fold(*extension)) return false;
    // Both must end together: ".ggu" against ".gguf" leaves an f over and fails.
    return *dot == L'\0' && *extension == L'\0';
}

bool engine_working_folder(const wchar_t* engine, wchar_t (&folder)[engine_path_limit]) {
    folder[0] = L'\0';
    const wchar_t* slash = wcsrchr(engine, L'\\');
    size_t length = slash ? static_cast<size_t>(slash - engine) : 0;
    if (!slash || length >= engine_path_limit) return false;
    wmemcpy(folder, engine, length);
    folder[length] = L'\0';
    return true;
}

bool engine_command_line(const wchar_t* engine, const wchar_t* model, unsigned port,
                         const EngineOptions& options, wchar_t (&line)[engine_command_capacity],
                         const wchar_t* projector) {
    wchar_t layers[16];
    engine_gpu_layers_text(options.gpu_layers, layers);
    int written = swprintf(line, engine_command_capacity, command_template, engine, model, port,
                           options.ctx_size, layers);
    // A negative count means the template did not fit, so nothing is appended.
    bool fits = written >= 0 && static_cast<size_t>(written) < engine_command_capacity;
    size_t length = fits ? static_cast<size_t>(written) : 0;
    if (fits && projector && projector[0])
        fits = engine_arg_append(line, engine_command_capacity, &length, L"--mmproj") &&
               engine_arg_append(line, engine_command_capacity, &length, projector);
    if (fits && options.rpc[0])
        fits = engine_arg_append(line, engine_command_capacity, &length, L"--rpc") &&
               engine_arg_append(line, engine_command_capacity, &length, options.rpc);
    wchar_t arg[engine_extra_capacity];
    // Each extra argument is unquoted, then quoted afresh by the append; `arg` is as large as the
    // whole text, so any one fits.
    for (const wchar_t* p = options.extra_args; fits && (p = engine_arg_next(p, arg, engine_extra_capacity));)
        fits = engine_arg_append(line, engine_command_capacity, &length, arg);
    // A failed append leaves the earlier arguments in place, a line that would still run but lack
    // options, so it is emptied.
    if (!fits) line[0] = L'\0';
    return fits;
}

int32_t health_body_result(const char* body, size_t length) {
    // A body that does not parse gives null, which cJSON's lookups accept, so it ends as
    // health_other.
    UniqueJson answer(json_parse_alone(body, length));
    const cJSON* status = cJSON_GetObjectItemCaseSensitive(answer.get(), "status");
    return cJSON_IsString(status) && status->valuestring && strcmp(status->valuestring, "ok") == 0
               ? health_ok
               : health_other;
}

HealthOutcome health_transition(int32_t old_state, int32_t result, bool own_engine, bool overlapped_reply) {
    if (overlapped_reply) return {old_state, nullptr};
    // Other results serve as the state unchanged because both enums share their numbers.
    int32_t state = result == health_no_answer && own_engine ? engine_loading : result;
    const wchar_t* line = nullptr;
    if (state != old_state) {
        switch (state) {
            case engine_offline:
                line = engine_text_offline;
                break;
            case engine_not_engine:
                line = engine_text_not_engine;
                break;
            case engine_ready:
                line = own_engine ? engine_text_ready_own : engine_text_ready_external;
                break;
            default:
                break;
        }
    }
    return {state, line};
}

bool stream_should_post(bool grew, bool done, uint64_t now, uint64_t last_post, uint64_t interval) {
    // With an interval of 100 and a last post at 1000, growth at 1099 waits and at 1100 is shown.
    return grew && (done || now - last_post >= interval);
}
