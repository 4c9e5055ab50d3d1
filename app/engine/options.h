// The engine's options: context size, GPU layers, the vision projector, the computers of llama.cpp's
// RPC backend and extra arguments; how each is read and checked, and how the command line carries
// them. Portable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

inline constexpr uint32_t engine_ctx_min = 512;
inline constexpr uint32_t engine_ctx_max = 262144;
inline constexpr uint32_t engine_ctx_default = 4096;
inline constexpr int32_t engine_gpu_layers_auto = -1;
inline constexpr int32_t engine_gpu_layers_all = -2;
inline constexpr int32_t engine_gpu_layers_max = 999;
inline constexpr size_t engine_rpc_limit = 16;
// One "host:port": a 253-character host name or a bracketed IPv6 address, and a port.
inline constexpr size_t engine_rpc_endpoint_limit = 259;
// Every endpoint, separated by commas, and the end.
inline constexpr size_t engine_rpc_capacity = engine_rpc_limit * (engine_rpc_endpoint_limit + 1);
inline constexpr size_t engine_extra_limit = 1024;
inline constexpr size_t engine_extra_capacity = engine_extra_limit + 1;
inline constexpr size_t engine_option_message_capacity = 256;
inline constexpr size_t engine_projector_capacity = 260;  // a full path of at most 259 characters
// The key of an engine started elsewhere with --api-key, as a header value can carry it.
inline constexpr size_t engine_key_limit = 256;
inline constexpr size_t engine_key_capacity = engine_key_limit + 1;
// The key of each own engine: 32 random bytes, as 64 hexadecimal characters.
inline constexpr size_t engine_own_key_bytes = 32;
// "Authorization: Bearer " (22), the key, CR LF and the end.
inline constexpr size_t engine_key_header_capacity = 22 + engine_key_limit + 3;

// Which vision projector Load passes to the engine.
enum EngineProjector : int32_t {
    engine_projector_auto = 0,  // the one found beside the model, if any
    engine_projector_none = 1,
    engine_projector_file = 2,  // `projector_path`
};

struct EngineOptions {
    uint32_t ctx_size = engine_ctx_default;
    int32_t gpu_layers = engine_gpu_layers_auto;
    wchar_t rpc[engine_rpc_capacity] = L"";           // checked "host:port,host:port"
    wchar_t extra_args[engine_extra_capacity] = L"";  // checked, as the user typed them
    int32_t projector = engine_projector_auto;
    wchar_t projector_path[engine_projector_capacity] = L"";  // with engine_projector_file
    char api_key[engine_key_capacity] = "";                   // an external engine's; empty: none
};

// Each parser gives false with one sentence in `message` when the text is refused; surrounding
// spaces are ignored.
bool engine_ctx_size_parse(const wchar_t* text, uint32_t* value,
                           wchar_t (&message)[engine_option_message_capacity]);
bool engine_gpu_layers_parse(const wchar_t* text, int32_t* value,
                             wchar_t (&message)[engine_option_message_capacity]);
// "auto", "all" or the number.
void engine_gpu_layers_text(int32_t value, wchar_t (&text)[16]);
// Endpoints one per line or separated by commas; blank lines are skipped. Gives them comma-separated.
bool engine_rpc_parse(const wchar_t* text, wchar_t (&rpc)[engine_rpc_capacity],
                      wchar_t (&message)[engine_option_message_capacity]);
// A host name, an IPv4 address or a bracketed IPv6 address, a colon and a port from 1 to 65,535.
bool engine_rpc_endpoint_valid(const wchar_t* text, size_t length);
// The stored projector choice: "auto", "none" or a full path to a .gguf file (a drive or a share, no
// quote); anything else reads as automatic.
void engine_projector_parse(const wchar_t* text, EngineOptions* options);
// "auto", "none" or the path, as engine_projector_parse reads it back.
const wchar_t* engine_projector_text(const EngineOptions& options);
// At most 1,024 characters, none of them setting what the program sets itself.
bool engine_extra_args_check(const wchar_t* text, wchar_t (&message)[engine_option_message_capacity]);

// An external engine's key: at most 256 characters from '!' to '~' (a header value without spaces);
// surrounding spaces are ignored, and an empty text is no key.
bool engine_api_key_parse(const wchar_t* text, char (&key)[engine_key_capacity],
                          wchar_t (&message)[engine_option_message_capacity]);
// The own engine's key from its random bytes, in lowercase hexadecimal.
void engine_key_hex(const unsigned char (&bytes)[engine_own_key_bytes], char (&key)[engine_key_capacity]);
// The request header that carries `key`, or "" when there is none.
void engine_key_header(const char* key, wchar_t (&header)[engine_key_header_capacity]);
// The environment block `block` (NAME=VALUE strings, each ending in a null, the block in another) with
// LLAMA_API_KEY=`key` in place of any LLAMA_API_KEY it had, in name order, as CreateProcessW takes it
// with CREATE_UNICODE_ENVIRONMENT. The caller wipes it once the engine has started.
std::wstring engine_environment(const wchar_t* block, const char* key);

// The next argument of `text` by the rules of CommandLineToArgvW for arguments after the program's
// name; null when none is left. `arg` holds at least as many units as `text` has left.
const wchar_t* engine_arg_next(const wchar_t* text, wchar_t* arg, size_t capacity);
// Appends `arg`, quoted when it must be so that CommandLineToArgvW gives it back unchanged, after a
// space; false when it does not fit (the line is then as it was).
bool engine_arg_append(wchar_t* line, size_t capacity, size_t* length, const wchar_t* arg);

inline constexpr wchar_t engine_text_ctx_size[] = L"Enter a context size from 512 to 262144 tokens.";
inline constexpr wchar_t engine_text_gpu_layers[] =
    L"Enter auto, all, or a number of GPU layers from 0 to 999.";
inline constexpr wchar_t engine_text_rpc_endpoint[] =
    L"Other computers, line %u: enter host:port with a port from 1 to 65535.";
inline constexpr wchar_t engine_text_rpc_count[] = L"Enter at most 16 other computers.";
inline constexpr wchar_t engine_text_extra_length[] =
    L"Extra engine arguments can have at most 1024 characters.";
inline constexpr wchar_t engine_text_extra_refused[] =
    L"Extra engine arguments cannot set %ls; qel-ai sets it.";
inline constexpr wchar_t engine_text_api_key[] =
    L"The API key can have at most 256 characters: letters, digits and punctuation, no spaces.";
inline constexpr wchar_t engine_text_apply[] = L"Unload and Load again to apply.";
