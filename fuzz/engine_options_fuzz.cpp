// The engine options as settings.ini may hold them: whatever the text, the checks end inside their
// buffers, an accepted list of computers and a projector path read back as themselves, and every
// argument split from the text comes back unchanged from the command line it is quoted into.
#include "app/engine/options.h"
#include "app/engine/rules.h"

#include <cstdlib>
#include <cwchar>
#include <string>
#include <vector>

namespace {

std::vector<std::wstring> split(const wchar_t* text) {
    std::vector<std::wstring> args;
    std::wstring arg(wcslen(text) + 1, L'\0');
    for (const wchar_t* p = text; (p = engine_arg_next(p, arg.data(), arg.size()));)
        args.push_back(arg.c_str());
    return args;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Two bytes a unit, as Windows holds text; a zero unit ends it.
    std::wstring text;
    for (size_t i = 0; i + 1 < size && text.size() < 2 * engine_rpc_capacity; i += 2) {
        wchar_t unit = static_cast<wchar_t>(data[i] | data[i + 1] << 8);
        if (unit == 0) break;
        text.push_back(unit);
    }
    wchar_t message[engine_option_message_capacity];
    uint32_t ctx = 0;
    int32_t layers = 0;
    if (engine_ctx_size_parse(text.c_str(), &ctx, message) && (ctx < engine_ctx_min || ctx > engine_ctx_max))
        abort();
    if (engine_gpu_layers_parse(text.c_str(), &layers, message) && layers > engine_gpu_layers_max) abort();

    static EngineOptions options;
    options = EngineOptions{};
    if (engine_rpc_parse(text.c_str(), options.rpc, message)) {
        wchar_t again[engine_rpc_capacity];
        if (!engine_rpc_parse(options.rpc, again, message) || wcscmp(again, options.rpc) != 0) abort();
    }

    // A stored projector choice reads back as itself, and a path fits its buffer.
    engine_projector_parse(text.c_str(), &options);
    if (options.projector == engine_projector_file) {
        static EngineOptions again;
        engine_projector_parse(engine_projector_text(options), &again);
        if (again.projector != engine_projector_file ||
            wcscmp(again.projector_path, options.projector_path) != 0)
            abort();
    } else if (options.projector_path[0]) {
        abort();
    }

    std::vector<std::wstring> args = split(text.c_str());
    std::wstring line;
    for (const std::wstring& arg : args) {
        std::wstring quoted(2 * arg.size() + 4, L'\0');
        size_t length = 0;
        if (!engine_arg_append(quoted.data(), quoted.size(), &length, arg.c_str())) abort();
        line += quoted.c_str();
    }
    if (split(line.c_str()) != args) abort();

    if (text.size() <= engine_extra_limit && engine_extra_args_check(text.c_str(), message)) {
        wcscpy(options.extra_args, text.c_str());
        wchar_t command[engine_command_capacity];
        if (engine_command_line(L"C:\\llama\\llama-server.exe", L"C:\\Models\\m.gguf", 8080, options,
                                command) &&
            wcslen(command) >= engine_command_capacity)
            abort();
    }
    return 0;
}
