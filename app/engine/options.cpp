/*
 * Converts engine options between the text a user types and the values, arguments, environment
 * block and request header that the program uses. The parsers mostly trim the text to a [begin,
 * end) range and test it with the small range helpers; those that return false leave their output
 * value as it was and fill the message. engine_arg_next and engine_arg_append are the two halves
 * of Windows quoting: one splits text into arguments, the other adds an argument to a line. The
 * key functions carry a key from typed text or random bytes to the header and the environment.
 */
#include "app/engine/options.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cwctype>
#include <cwchar>
#include <iterator>

namespace {

// What the program sets itself, or what would take the engine away from it: another model, another
// address, a key its requests do not carry, TLS, or the web pages.
constexpr const wchar_t* refused_flags[] = {
    L"--model",
    L"-m",
    L"--model-url",
    L"-mu",
    L"--hf-repo",
    L"-hf",
    L"-hfr",
    L"--port",
    L"--host",
    L"--alias",
    L"-a",
    L"--ctx-size",
    L"-c",
    L"--gpu-layers",
    L"-ngl",
    L"--n-gpu-layers",
    L"--rpc",
    L"--mmproj",
    L"-mm",
    L"--mmproj-url",
    L"-mmu",
    L"--no-mmproj",
    L"--api-key",
    L"--api-key-file",
    L"--ssl-key-file",
    L"--ssl-cert-file",
    L"--path",
    L"--webui",
};

bool is_space(wchar_t c) {
    return c == L' ' || c == L'\t';
}

// Only ASCII digits pass, which is what lets number_in subtract L'0' and get 0 to 9.
bool is_digit(wchar_t c) {
    return c >= L'0' && c <= L'9';
}

bool is_hex(wchar_t c) {
    return is_digit(c) || (c >= L'a' && c <= L'f') || (c >= L'A' && c <= L'F');
}

bool is_alnum(wchar_t c) {
    return is_digit(c) || (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z');
}

void say(wchar_t (&message)[engine_option_message_capacity], const wchar_t* text) {
    wcsncpy(message, text, engine_option_message_capacity - 1);
    // A long text is cut short; wcsncpy alone would leave it without a terminator.
    message[engine_option_message_capacity - 1] = L'\0';
}

// The text without surrounding spaces, as [begin, end).
void trim(const wchar_t*& begin, const wchar_t*& end) {
    // Text of nothing but spaces ends with begin equal to end, which callers treat as empty.
    while (begin < end && (is_space(*begin) || *begin == L'\r' || *begin == L'\n'))
        ++begin;
    while (end > begin && (is_space(end[-1]) || end[-1] == L'\r' || end[-1] == L'\n'))
        --end;
}

// Decimal digits only, at most `max`; false for anything else.
bool number_in(const wchar_t* begin, const wchar_t* end, uint32_t max, uint32_t* value) {
    if (begin == end) return false;
    uint64_t n = 0;
    for (const wchar_t* p = begin; p < end; ++p) {
        if (!is_digit(*p)) return false;
        n = n * 10 + static_cast<uint64_t>(*p - L'0');
        // Tested after each digit, so n stays at or below max * 10 + 9 and cannot overflow,
        // however long the text. With a max of 255, "256" fails on its last digit. Leading zeros
        // are accepted.
        if (n > max) return false;
    }
    *value = static_cast<uint32_t>(n);
    return true;
}

// Only the text is folded, so the word must be given in lower case: "AUTO" matches L"auto". Both
// have to end together, so "au" does not match.
bool equals_folded(const wchar_t* begin, const wchar_t* end, const wchar_t* word) {
    for (; begin < end && *word; ++begin, ++word) {
        wchar_t c = *begin >= L'A' && *begin <= L'Z' ? static_cast<wchar_t>(*begin - L'A' + L'a') : *begin;
        if (c != *word) return false;
    }
    return begin == end && *word == L'\0';
}

bool is_letter(wchar_t c) {
    return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z');
}

// A full path of a .gguf file that the command line can carry: on a drive ("D:\") or a share.
bool projector_path_valid(const wchar_t* path) {
    const size_t length = wcslen(path);
    constexpr size_t extension = 5;  // ".gguf"
    // "D:model.gguf" is refused: without the backslash it is relative to the current folder of
    // that drive.
    const bool full = (length >= 3 && is_letter(path[0]) && path[1] == L':' && path[2] == L'\\') ||
                      (length >= 3 && path[0] == L'\\' && path[1] == L'\\');
    // The length is tested against the extension before the comparison, which would otherwise
    // begin ahead of a shorter text.
    return full && length < engine_projector_capacity && length > extension &&
           equals_folded(path + length - extension, path + length, L".gguf") && !wcschr(path, L'"');
}

bool ipv4_valid(const wchar_t* begin, const wchar_t* end) {
    int parts = 0;
    const wchar_t* part = begin;
    // Runs up to and including end, so that the end closes the last part just as a dot does.
    // "1.2.3" closes three parts and fails the count; "1..2.3" has an empty part, which number_in
    // refuses.
    for (const wchar_t* p = begin; p <= end; ++p) {
        if (p < end && *p != L'.') continue;
        uint32_t value = 0;
        // The limit is on characters as well as value, so "0255" is refused.
        if (p - part > 3 || !number_in(part, p, 255, &value)) return false;
        ++parts;
        part = p + 1;
    }
    return parts == 4;
}

bool host_name_valid(const wchar_t* begin, const wchar_t* end) {
    if (begin == end || end - begin > 253) return false;
    bool numeric = true;
    const wchar_t* label = begin;
    for (const wchar_t* p = begin; p <= end; ++p) {
        if (p < end && *p != L'.') {
            if (!is_alnum(*p) && *p != L'-') return false;
            numeric = numeric && is_digit(*p);
            continue;
        }
        // The empty label is tested first, because for a name ending in a dot, label equals end
        // and must not be read. The limits of 63 for a label and 253 for the name are those of
        // DNS.
        if (p == label || p - label > 63 || *label == L'-' || p[-1] == L'-') return false;
        label = p + 1;
    }
    // Digits and dots only is an IPv4 address, and must be a whole one.
    return !numeric || ipv4_valid(begin, end);
}

// Counts groups of one to four hex digits and allows one "::", which stands for the groups left
// out. "fe80::1" has two groups and a gap, so it passes; "1:2:3" has three and no gap, so it
// fails.
bool ipv6_valid(const wchar_t* begin, const wchar_t* end) {
    int groups = 0;
    bool gap = false;
    const wchar_t* p = begin;
    if (end - p >= 2 && p[0] == L':' && p[1] == L':') {
        gap = true;
        p += 2;
        if (p == end) return true;
    }
    while (p < end) {
        const wchar_t* group = p;
        while (p < end && is_hex(*p))
            ++p;
        if (p < end && *p == L'.') {
            // A trailing IPv4 address stands for the last two groups.
            if (!ipv4_valid(group, end)) return false;
            groups += 2;
            p = end;
            break;
        }
        if (p == group || p - group > 4) return false;
        ++groups;
        if (p == end) break;
        if (*p != L':') return false;
        ++p;
        if (p < end && *p == L':') {
            if (gap) return false;
            gap = true;
            ++p;
        } else if (p == end) {
            return false;  // a single trailing colon
        }
    }
    // A gap must replace at least one group, hence at most seven beside it.
    return gap ? groups <= 7 : groups == 8;
}

}  // namespace

bool engine_ctx_size_parse(const wchar_t* text, uint32_t* value,
                           wchar_t (&message)[engine_option_message_capacity]) {
    const wchar_t *begin = text, *end = text + wcslen(text);
    trim(begin, end);
    uint32_t n = 0;
    // number_in has already held n to the upper limit, so only the lower one is left to test.
    // Blank text fails here too.
    if (!number_in(begin, end, engine_ctx_max, &n) || n < engine_ctx_min) {
        say(message, engine_text_ctx_size);
        return false;
    }
    *value = n;
    return true;
}

bool engine_gpu_layers_parse(const wchar_t* text, int32_t* value,
                             wchar_t (&message)[engine_option_message_capacity]) {
    const wchar_t *begin = text, *end = text + wcslen(text);
    trim(begin, end);
    uint32_t n = 0;
    if (equals_folded(begin, end, L"auto")) {
        *value = engine_gpu_layers_auto;
    } else if (equals_folded(begin, end, L"all")) {
        *value = engine_gpu_layers_all;
    } else if (number_in(begin, end, engine_gpu_layers_max, &n)) {
        *value = static_cast<int32_t>(n);
    } else {
        say(message, engine_text_gpu_layers);
        return false;
    }
    return true;
}

// The reverse of the parser. The value for "all" is tested first, so the range test cannot turn it
// into "auto"; other values out of range are shown as "auto".
void engine_gpu_layers_text(int32_t value, wchar_t (&text)[16]) {
    if (value == engine_gpu_layers_all)
        wcscpy(text, L"all");
    else if (value < 0 || value > engine_gpu_layers_max)
        wcscpy(text, L"auto");
    else
        swprintf(text, 16, L"%d", static_cast<int>(value));
}

// The text may be a slice of a longer one, so the searches go by length and not by a terminator.
// An empty slice is refused before its first character is read.
bool engine_rpc_endpoint_valid(const wchar_t* text, size_t length) {
    const wchar_t* end = text + length;
    if (length == 0 || length > engine_rpc_endpoint_limit) return false;
    const wchar_t* colon = nullptr;
    if (*text == L'[') {
        const wchar_t* close = wmemchr(text, L']', length);
        if (!close || !ipv6_valid(text + 1, close) || close + 1 == end || close[1] != L':') return false;
        colon = close + 1;
    } else {
        colon = wmemchr(text, L':', length);
        // A second colon is refused, so an IPv6 address has to stand in brackets: "[::1]:50052"
        // passes, "::1:50052" does not.
        if (!colon || wmemchr(colon + 1, L':', static_cast<size_t>(end - colon - 1)) ||
            !host_name_valid(text, colon))
            return false;
    }
    uint32_t port = 0;
    // At most five digits and 1 to 65535. "host:" has no digits and fails in number_in.
    return end - colon - 1 <= 5 && number_in(colon + 1, end, 65535, &port) && port >= 1;
}

// Splits at commas and line ends, skips empty items and joins the rest with single commas, so
// "a:1,", a line end and "b:2" become "a:1,b:2". The list is built in a local array, so a bad item
// leaves rpc unchanged.
bool engine_rpc_parse(const wchar_t* text, wchar_t (&rpc)[engine_rpc_capacity],
                      wchar_t (&message)[engine_option_message_capacity]) {
    wchar_t out[engine_rpc_capacity];
    size_t length = 0, count = 0;
    // Counts lines and not items, blank lines included, so that the message can name the line the
    // bad item stands on.
    unsigned line = 1;
    for (const wchar_t* p = text;;) {
        const wchar_t* item = p;
        while (*p && *p != L',' && *p != L'\r' && *p != L'\n')
            ++p;
        const wchar_t *begin = item, *end = p;
        trim(begin, end);
        if (begin < end) {
            if (!engine_rpc_endpoint_valid(begin, static_cast<size_t>(end - begin))) {
                swprintf(message, engine_option_message_capacity, engine_text_rpc_endpoint, line);
                return false;
            }
            // The count and the endpoint length are the only bounds on the writes below.
            // engine_rpc_capacity must therefore hold the greatest number of endpoints at full
            // length, their commas and the terminator.
            if (++count > engine_rpc_limit) {
                say(message, engine_text_rpc_count);
                return false;
            }
            if (length) out[length++] = L',';
            wmemcpy(out + length, begin, static_cast<size_t>(end - begin));
            length += static_cast<size_t>(end - begin);
        }
        if (*p == L'\0') break;
        // CR LF is one line end.
        if (*p == L'\n' || (*p == L'\r' && p[1] != L'\n')) ++line;
        ++p;
    }
    out[length] = L'\0';
    wmemcpy(rpc, out, length + 1);
    return true;
}

// Copies one argument without its quoting and returns where to go on, or null when only spaces are
// left. An empty pair of quotes yields an empty argument, not the end.
const wchar_t* engine_arg_next(const wchar_t* text, wchar_t* arg, size_t capacity) {
    while (is_space(*text))
        ++text;
    if (*text == L'\0' || capacity == 0) return nullptr;
    // Wine and Windows alike: 2n backslashes and a quote give n backslashes and toggle quoting,
    // 2n+1 give n and a literal quote; a quote doubled inside quotes is a literal one and ends them.
    size_t n = 0;
    unsigned backslashes = 0, quotes = 0;
    // Spaces end the argument only outside quotes. A full buffer ends it as well, and the rest
    // then comes back as the next argument.
    while (*text && !(is_space(*text) && quotes == 0) && n + 1 < capacity) {
        if (*text == L'\\') {
            // Copied at once, since their meaning depends on whether a quote follows; the quote
            // branch takes back the surplus.
            arg[n++] = *text++;
            ++backslashes;
        } else if (*text == L'"') {
            if (backslashes % 2 == 0) {
                // Four backslashes and a quote: four were copied, two are taken back, two stay,
                // and the quote toggles quoting.
                n -= backslashes / 2;
                ++quotes;
            } else {
                // Three backslashes and a quote: 3 / 2 + 1 = 2 are taken back, one stays, and the
                // quote itself is added.
                n -= backslashes / 2 + 1;
                arg[n++] = L'"';
            }
            ++text;
            backslashes = 0;
            while (*text == L'"') {
                if (++quotes == 3) {
                    if (n + 1 < capacity) arg[n++] = L'"';
                    quotes = 0;
                }
                ++text;
            }
            // Two quotes are an opening and a closing one, so the state returns to outside.
            if (quotes == 2) quotes = 0;
        } else {
            arg[n++] = *text++;
            backslashes = 0;
        }
    }
    arg[n] = L'\0';
    return text;
}

// Puts a space before the argument, then the argument quoted as needed. Length must be the current
// end of the line; it moves on only if the whole argument fits.
bool engine_arg_append(wchar_t* line, size_t capacity, size_t* length, const wchar_t* arg) {
    size_t n = *length;
    auto put = [&](wchar_t c) {
        // Keeps one place free for the terminator.
        if (n + 1 >= capacity) return false;
        line[n++] = c;
        return true;
    };
    // An empty argument must be quoted, or it would vanish from the line.
    bool plain = *arg != L'\0' && !wcspbrk(arg, L" \t\n\v\"");
    bool fits = put(L' ');
    if (plain) {
        for (const wchar_t* p = arg; fits && *p; ++p)
            fits = put(*p);
    } else {
        fits = fits && put(L'"');
        for (const wchar_t* p = arg; fits; ++p) {
            unsigned backslashes = 0;
            for (; *p == L'\\'; ++p)
                ++backslashes;
            // Backslashes before a quote, the closing one included, are doubled.
            unsigned copies = *p == L'\0' || *p == L'"' ? backslashes * 2 : backslashes;
            for (unsigned i = 0; fits && i < copies; ++i)
                fits = put(L'\\');
            if (*p == L'\0') break;
            if (*p == L'"') fits = fits && put(L'\\');
            fits = fits && put(*p);
        }
        fits = fits && put(L'"');
    }
    if (!fits) {
        // Cuts off the part already written, so the line again ends with the last complete
        // argument.
        line[*length] = L'\0';
        return false;
    }
    line[n] = L'\0';
    *length = n;
    return true;
}

void engine_projector_parse(const wchar_t* text, EngineOptions* options) {
    const wchar_t *begin = text, *end = text + wcslen(text);
    trim(begin, end);
    // There is no error result: text that is neither "none" nor a valid path leaves this choice of
    // auto in place.
    options->projector = engine_projector_auto;
    options->projector_path[0] = L'\0';
    if (equals_folded(begin, end, L"none")) {
        options->projector = engine_projector_none;
    } else if (projector_path_valid(text)) {
        options->projector = engine_projector_file;
        wcscpy(options->projector_path, text);
    }
}

// For a chosen file the pointer leads into the options, so they must outlive its use.
const wchar_t* engine_projector_text(const EngineOptions& options) {
    switch (options.projector) {
        case engine_projector_none:
            return L"none";
        case engine_projector_file:
            return options.projector_path;
        default:
            return L"auto";
    }
}

bool engine_extra_args_check(const wchar_t* text, wchar_t (&message)[engine_option_message_capacity]) {
    if (wcslen(text) > engine_extra_limit) {
        say(message, engine_text_extra_length);
        return false;
    }
    wchar_t arg[engine_extra_capacity];
    for (const wchar_t* p = text; (p = engine_arg_next(p, arg, engine_extra_capacity));) {
        for (const wchar_t* flag : refused_flags) {
            size_t length = wcslen(flag);
            // "--port" and "--port=8081" are refused, while "--portable" is not, as the flag must
            // be followed by the end or an equals sign. The comparison sees arguments after
            // splitting, so quotes around a flag make no difference.
            if (wcsncmp(arg, flag, length) == 0 && (arg[length] == L'\0' || arg[length] == L'=')) {
                swprintf(message, engine_option_message_capacity, engine_text_extra_refused, flag);
                return false;
            }
        }
    }
    return true;
}

bool engine_api_key_parse(const wchar_t* text, char (&key)[engine_key_capacity],
                          wchar_t (&message)[engine_option_message_capacity]) {
    const wchar_t* begin = text;
    const wchar_t* end = text + wcslen(text);
    trim(begin, end);
    // Blank text passes and gives an empty key, which means none. Otherwise only ASCII from "!" to
    // "~" is taken, so the narrowing to char below loses nothing and the header gets no spaces or
    // line ends from it.
    bool valid = static_cast<size_t>(end - begin) <= engine_key_limit;
    for (const wchar_t* p = begin; valid && p < end; ++p)
        valid = *p >= L'!' && *p <= L'~';
    if (!valid) {
        say(message, engine_text_api_key);
        return false;
    }
    size_t length = 0;
    for (const wchar_t* p = begin; p < end; ++p)
        key[length++] = static_cast<char>(*p);
    key[length] = '\0';
    return true;
}

void engine_key_hex(const unsigned char (&bytes)[engine_own_key_bytes], char (&key)[engine_key_capacity]) {
    constexpr char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < engine_own_key_bytes; ++i) {
        // High half first: the byte 0xA7 becomes "a7". The key array must hold two characters for
        // each byte and the terminator.
        key[2 * i] = digits[bytes[i] >> 4];
        key[2 * i + 1] = digits[bytes[i] & 15];
    }
    key[2 * engine_own_key_bytes] = '\0';
}

void engine_key_header(const char* key, wchar_t (&header)[engine_key_header_capacity]) {
    header[0] = L'\0';
    // The length is tested before the copy because the loops below have no bound of their own. The
    // header stays empty for a missing, empty or overlong key.
    if (!key || !key[0] || strlen(key) > engine_key_limit) return;
    size_t length = 0;
    for (const wchar_t* p = L"Authorization: Bearer "; *p; ++p)
        header[length++] = *p;
    for (const char* p = key; *p; ++p)
        header[length++] = static_cast<unsigned char>(*p);
    header[length++] = L'\r';
    header[length++] = L'\n';
    header[length] = L'\0';
}

// Copies a block of null-terminated entries with the key entry put in at its sorted place, since
// Windows expects the block sorted by name. A null block gives one with the key alone.
std::wstring engine_environment(const wchar_t* block, const char* key) {
    constexpr wchar_t name[] = L"LLAMA_API_KEY=";
    constexpr size_t name_length = std::size(name) - 1;
    std::wstring entry(name);
    for (const char* p = key; *p; ++p)
        entry += static_cast<wchar_t>(static_cast<unsigned char>(*p));
    std::wstring out;
    bool placed = false;
    for (const wchar_t* p = block; p && *p; p += wcslen(p) + 1) {
        const size_t length = wcslen(p);
        // Names compare without case, as Windows finds them; "=C:" entries lead the block.
        const size_t shared = std::min(length, name_length);
        int order = 0;
        // The name includes its equals sign, so only the exact variable can match in full. "PATH="
        // gives a positive order, as P follows L, and the new entry goes in before it.
        for (size_t i = 0; i < shared && order == 0; ++i)
            order = static_cast<int>(towupper(p[i])) - static_cast<int>(towupper(name[i]));
        if (order == 0 && length >= name_length) continue;  // the old key goes
        if (!placed && order > 0 && p[0] != L'=') {
            out.append(entry).push_back(L'\0');
            placed = true;
        }
        out.append(p, length).push_back(L'\0');
    }
    // Reached without a place when no entry sorts after the name; the key then goes last.
    if (!placed) out.append(entry).push_back(L'\0');
    // The block ends with an empty entry, that is, a second null.
    out.push_back(L'\0');
    return out;
}
