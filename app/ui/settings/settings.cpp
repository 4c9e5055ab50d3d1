/*
 * Loads and stores the program's options through the Windows profile functions, turning stored
 * text and integers into checked values and back. settings_prepare has to run first, since it
 * yields the path that the other functions take and sees that a file is there. settings_read then
 * fills the structure key by key, ending with settings_read_engine, which settings_write_engine
 * mirrors. The engine key takes a longer way: encrypted by DPAPI and turned to base64 when
 * written, and the reverse, with a fresh check, when read. No state is kept between calls, so each
 * one goes to the file again.
 */
#include "app/ui/settings/settings.h"

#include "win/unique.h"

#include <wincrypt.h>

#include <algorithm>
#include <cstdio>
#include <cwchar>
#include <string>

namespace {

// The profile functions write UTF-16 only into a file that already begins with this mark; without
// it they convert text to the ANSI code page and lose characters.
constexpr unsigned char utf16_byte_order_mark[] = {0xFF, 0xFE};

// False when the result does not fit. _snwprintf gives a negative count when it cuts the text, and
// exactly 260 when the text fills the buffer with no room for the terminator, so 259 units is the
// longest result accepted.
bool format(wchar_t (&out)[settings_path_capacity], const wchar_t* pattern, const wchar_t* value) {
    int written = _snwprintf(out, settings_path_capacity, pattern, value);
    out[settings_path_capacity - 1] = L'\0';
    return written >= 0 && static_cast<size_t>(written) < settings_path_capacity;
}

bool exists(const wchar_t* path) {
    return GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES;
}

// The fallback stands in only for a missing key; text that is not a number reads as 0. No range is
// checked here, so a caller that needs one clamps the result.
int read_int(const wchar_t* path, const wchar_t* section, const wchar_t* key, int fallback) {
    return static_cast<int>(GetPrivateProfileIntW(section, key, fallback, path));
}

// Ties the encrypted key to this use, so another program's DPAPI blob does not read as one.
const wchar_t key_description[] = L"qel-ai engine key";
// Both directions pass sizeof, so the terminating zero counts and the entropy is 18 bytes.
// Changing the text or that length makes every key already stored undecryptable.
unsigned char key_entropy[] = "qel-ai engine key";
// The encrypted key in base64: a DPAPI blob of a few hundred bytes.
constexpr size_t protected_key_capacity = 4096;

// Owns a buffer that DPAPI allocated, which must go back through LocalFree. It is wiped first
// because after decryption it holds the plain key. A copy would free the same buffer twice, so it
// is only used in place.
struct LocalBlob {
    DATA_BLOB blob{};
    ~LocalBlob() {
        if (!blob.pbData) return;
        SecureZeroMemory(blob.pbData, blob.cbData);
        LocalFree(blob.pbData);
    }
};

// The key encrypted for the current Windows user, in base64 without line breaks; "" for no key.
bool key_protect(const char* key, wchar_t (&text)[protected_key_capacity]) {
    text[0] = L'\0';
    if (!key[0]) return true;
    // The key goes in without its terminator, so the decrypted length is the key's length. The
    // const_cast is there only because DATA_BLOB has no const form; the input is not written to.
    DATA_BLOB plain{static_cast<DWORD>(strlen(key)), reinterpret_cast<BYTE*>(const_cast<char*>(key))};
    DATA_BLOB entropy{sizeof key_entropy, key_entropy};
    LocalBlob sealed;
    // In: the room in `text`, counted in units with the terminator. A blob whose base64 does not
    // fit makes the conversion, and so the whole call, fail.
    DWORD length = protected_key_capacity;
    return CryptProtectData(&plain, key_description, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                            &sealed.blob) &&
           CryptBinaryToStringW(sealed.blob.pbData, sealed.blob.cbData,
                                CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF, text, &length);
}

// The key that `text` holds, or "" when it holds none that decrypts for this user.
void key_unprotect(const wchar_t* text, char (&key)[engine_key_capacity]) {
    // Emptied first, so that each early return below means "no key".
    key[0] = '\0';
    unsigned char sealed[protected_key_capacity];
    DWORD length = sizeof sealed;
    if (!text[0] || !CryptStringToBinaryW(text, 0, CRYPT_STRING_BASE64, sealed, &length, nullptr, nullptr))
        return;
    DATA_BLOB in{length, sealed};
    DATA_BLOB entropy{sizeof key_entropy, key_entropy};
    LocalBlob plain;
    // The size test comes before the copy because it bounds the loop that fills `wide`.
    if (!CryptUnprotectData(&in, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                            &plain.blob) ||
        plain.blob.cbData > engine_key_limit)
        return;
    wchar_t wide[engine_key_capacity];
    // Each byte becomes one wide unit, since the parser that also checks typed options takes wide
    // text. Decrypting alone is not enough: what the parser refuses reads as no key.
    for (DWORD i = 0; i < plain.blob.cbData; ++i)
        wide[i] = plain.blob.pbData[i];
    wide[plain.blob.cbData] = L'\0';
    wchar_t message[engine_option_message_capacity];
    if (!engine_api_key_parse(wide, key, message)) key[0] = '\0';
    SecureZeroMemory(wide, sizeof wide);
}

}  // namespace

bool settings_prepare(const wchar_t* root, const wchar_t* local_app_data,
                      wchar_t (&path)[settings_path_capacity]) {
    if (!format(path, L"%ls\\settings.ini", root)) return false;
    if (exists(path)) return true;
    wchar_t legacy[settings_path_capacity];
    // TRUE makes the copy fail rather than replace a file that appeared meanwhile. Its result is
    // not needed, as the next test looks for the file itself.
    if (format(legacy, L"%ls\\PAV\\tovenor.ini", local_app_data)) CopyFileW(legacy, path, TRUE);
    if (exists(path)) return true;
    qel::UniqueFile file(
        CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    DWORD written = 0;
    return file &&
           WriteFile(file.get(), utf16_byte_order_mark, sizeof utf16_byte_order_mark, &written, nullptr) &&
           written == sizeof utf16_byte_order_mark;
}

int32_t settings_clamp_max_tokens(int32_t stored) {
    return std::clamp(stored, generation_tokens_least, generation_tokens_most);
}

// Stored as whole hundredths because the profile functions read only integers: 70 gives 0.7. The
// clamp works on the hundredths, before the division.
double settings_temperature(int32_t stored_hundredths) {
    return std::clamp(stored_hundredths, generation_temperature_least, generation_temperature_most) / 100.0;
}

namespace {
// The position is the mode's number, so the order must follow the enum; a new mode needs its word
// at the matching place and the range tests here widened.
constexpr const wchar_t* thinking_keys[] = {L"off", L"on", L"model"};  // by ThinkingMode
}  // namespace

const wchar_t* settings_thinking_key(int32_t thinking) {
    return thinking >= thinking_off && thinking <= thinking_model ? thinking_keys[thinking]
                                                                  : thinking_keys[0];
}

// The comparison is exact, case included: "On" reads as off.
int32_t settings_thinking(const wchar_t* key) {
    for (int32_t thinking = thinking_off; thinking <= thinking_model; ++thinking)
        if (wcscmp(key, thinking_keys[thinking]) == 0) return thinking;
    return thinking_off;
}

double settings_top_p(int32_t stored_hundredths) {
    return std::clamp(stored_hundredths, generation_top_p_least, generation_top_p_most) / 100.0;
}

// settings->path is not filled in here. The defaults pass through the same clamps as stored
// values.
void settings_read(const wchar_t* path, const wchar_t* local_app_data, AppSettings* settings) {
    wchar_t default_engine[settings_path_capacity];
    // A default path that does not fit is dropped whole, so a cut path is never offered as the
    // engine.
    if (!format(default_engine, L"%ls\\Vantor\\llama.cpp\\b10566\\llama-server.exe", local_app_data))
        default_engine[0] = L'\0';
    GetPrivateProfileStringW(L"engine", L"executable", default_engine, settings->engine_path,
                             settings_path_capacity, path);
    GetPrivateProfileStringW(L"engine", L"model", L"", settings->model_path, settings_path_capacity, path);
    GetPrivateProfileStringW(L"library", L"folder", L"", settings->library_folder, settings_path_capacity,
                             path);
    settings->library_recursive = read_int(path, L"library", L"recursive", 1) != 0;
    settings->left = read_int(path, L"layout", L"left", layout_default_left);
    settings->right = read_int(path, L"layout", L"right", layout_default_right);
    settings->output = read_int(path, L"layout", L"output", layout_default_output);
    settings->hide_left = read_int(path, L"layout", L"hide_left", 0) != 0;
    settings->hide_right = read_int(path, L"layout", L"hide_right", 0) != 0;
    settings->hide_output = read_int(path, L"layout", L"hide_output", 0) != 0;
    settings->generation.max_tokens =
        settings_clamp_max_tokens(read_int(path, L"generation", L"max_tokens", 1024));
    settings->generation.temperature =
        settings_temperature(read_int(path, L"generation", L"temperature100", 70));
    settings->generation.top_p = settings_top_p(read_int(path, L"generation", L"top_p100", 95));
    wchar_t thinking[16];
    GetPrivateProfileStringW(L"generation", L"thinking", L"off", thinking, 16, path);
    settings->generation.thinking = settings_thinking(thinking);
    settings->show_thinking = read_int(path, L"view", L"show_thinking", 0) != 0;
    settings_read_engine(path, &settings->engine);
}

void settings_read_engine(const wchar_t* path, EngineOptions* options) {
    *options = EngineOptions{};
    wchar_t message[engine_option_message_capacity];
    wchar_t text[engine_rpc_capacity + 1];
    // One unit more than a value may have, so an over-long value is seen as such.
    GetPrivateProfileStringW(L"engine", L"ctx_size", L"", text, 16, path);
    // The parsers' messages are meant for display and are ignored here; a refused value just gives
    // way to its default.
    if (!engine_ctx_size_parse(text, &options->ctx_size, message)) options->ctx_size = engine_ctx_default;
    GetPrivateProfileStringW(L"engine", L"gpu_layers", L"", text, 16, path);
    if (!engine_gpu_layers_parse(text, &options->gpu_layers, message))
        options->gpu_layers = engine_gpu_layers_auto;
    GetPrivateProfileStringW(L"engine", L"rpc", L"", text, engine_rpc_capacity + 1, path);
    // The profile function cuts a long value to the buffer, so a length of engine_rpc_capacity
    // means the text did not fit. Without this test a cut list could pass as a complete one.
    if (wcslen(text) >= engine_rpc_capacity || !engine_rpc_parse(text, options->rpc, message))
        options->rpc[0] = L'\0';
    GetPrivateProfileStringW(L"engine", L"extra_args", L"", text, engine_extra_capacity + 1, path);
    // Copied only once accepted; otherwise the value set by the reset at the top stays.
    if (engine_extra_args_check(text, message)) wcscpy(options->extra_args, text);
    GetPrivateProfileStringW(L"engine", L"mmproj", L"auto", text, engine_projector_capacity + 1, path);
    engine_projector_parse(text, options);
    wchar_t sealed[protected_key_capacity];
    GetPrivateProfileStringW(L"engine", L"api_key", L"", sealed, protected_key_capacity, path);
    key_unprotect(sealed, options->api_key);
}

bool settings_write_engine(const wchar_t* path, const EngineOptions& options) {
    wchar_t layers[16];
    engine_gpu_layers_text(options.gpu_layers, layers);
    bool written = settings_write_int(path, L"engine", L"ctx_size", static_cast<int>(options.ctx_size));
    // The call stands left of `&& written` so that it runs even after an earlier write failed. A
    // false result can therefore leave some keys updated and others not.
    written = settings_write(path, L"engine", L"gpu_layers", layers) && written;
    written = settings_write(path, L"engine", L"rpc", options.rpc) && written;
    written = settings_write(path, L"engine", L"mmproj", engine_projector_text(options)) && written;
    // Quoted, so spaces at either end survive the file.
    wchar_t quoted[engine_extra_capacity + 2];
    // Room for two quotes, engine_extra_capacity - 1 units and the terminator. Reading strips just
    // the outer pair, so quotes inside the arguments come back intact.
    _snwprintf(quoted, engine_extra_capacity + 2, L"\"%ls\"", options.extra_args);
    quoted[engine_extra_capacity + 1] = L'\0';
    written = settings_write(path, L"engine", L"extra_args", quoted) && written;
    // Never in the clear: a key that cannot be encrypted is not written, and the write fails.
    wchar_t sealed[protected_key_capacity];
    // When encryption fails, the key stored before stays in the file. An empty key gives empty
    // text, which is still written and so clears the stored one.
    return key_protect(options.api_key, sealed) && settings_write(path, L"engine", L"api_key", sealed) &&
           written;
}

// The path must be a full one, as the profile functions look for a bare file name in the Windows
// directory. A null value removes the key instead of emptying it.
bool settings_write(const wchar_t* path, const wchar_t* section, const wchar_t* key, const wchar_t* value) {
    return WritePrivateProfileStringW(section, key, value, path) != 0;
}

bool settings_write_int(const wchar_t* path, const wchar_t* section, const wchar_t* key, int value) {
    // The longest int, -2147483648, takes 11 units and the terminator.
    wchar_t text[16];
    _snwprintf(text, 16, L"%d", value);
    text[15] = L'\0';
    return settings_write(path, section, key, text);
}
