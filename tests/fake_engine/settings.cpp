/*
 * Turns KEY=VALUE texts into fields of EngineSettings. setting_apply looks a key up in a table of
 * numbers with their ranges, then in a table of texts, and treats thinking_off by itself; table
 * rows hold member pointers, so one loop can write to many fields. config_apply feeds it the lines
 * of a config text, which is_engine_config recognises by its first line. The first bad entry stops
 * the work with a message that names the key, and settings applied before it stay as they are.
 */
#include "tests/fake_engine/settings.h"

#include <charconv>

namespace fake_engine {

namespace {

constexpr std::string_view config_marker = "# fake-engine";
// The same number as off but with another sense: a loading_ms of -1 never ends, while for the
// other settings -1 turns the effect off.
constexpr int64_t forever = -1;
constexpr int64_t off = -1;
constexpr int64_t max_count = INT64_C(1) << 40;
// One day, 86,400,000 ms, which fits the DWORD that the server casts its delays to for Sleep.
constexpr int64_t max_ms = INT64_C(24) * 3600 * 1000;
constexpr int64_t max_ctx_size = INT64_C(1) << 20;

struct NumberSetting {
    const char* name;
    // A member pointer names the field without an object, so the table can be constant and serve
    // whichever EngineSettings is passed in.
    int64_t EngineSettings::*field;
    int64_t min;
    int64_t max;
};

// Both bounds are inclusive, and the request handling leans on them: dribble_bytes starts at 1
// because a piece of 0 bytes would make no progress, and -1 is let in only where it has a meaning.
constexpr NumberSetting number_settings[] = {
    {"reply_repeat", &EngineSettings::reply_repeat, 0, max_count},
    {"token_bytes", &EngineSettings::token_bytes, 1, max_count},
    {"thinking_repeat", &EngineSettings::thinking_repeat, 0, max_count},
    {"control", &EngineSettings::control, 0, 1},
    {"ctx_size", &EngineSettings::ctx_size, 1, max_ctx_size},
    {"bos", &EngineSettings::bos, 0, 1},
    {"limits", &EngineSettings::limits, 0, 1},
    {"props", &EngineSettings::props, 0, 1},
    {"tokenize", &EngineSettings::tokenize, 0, 1},
    {"input_tokens", &EngineSettings::input_tokens, 0, 1},
    {"vision", &EngineSettings::vision, 0, 1},
    {"image_tokens", &EngineSettings::image_tokens, 0, max_ctx_size},
    {"loading_ms", &EngineSettings::loading_ms, forever, max_ms},
    {"props_delay_ms", &EngineSettings::props_delay_ms, 0, max_ms},
    {"health_status", &EngineSettings::health_status, 100, 999},
    {"chat_status", &EngineSettings::chat_status, 100, 999},
    {"event_delay_ms", &EngineSettings::event_delay_ms, 0, max_ms},
    {"progress_batches", &EngineSettings::progress_batches, 0, max_count},
    {"progress_delay_ms", &EngineSettings::progress_delay_ms, 0, max_ms},
    {"stall_after", &EngineSettings::stall_after, off, max_count},
    {"stall_headers", &EngineSettings::stall_headers, 0, 1},
    {"error_after", &EngineSettings::error_after, off, max_count},
    {"close_after", &EngineSettings::close_after, off, max_count},
    {"abort_after", &EngineSettings::abort_after, off, max_count},
    {"raw_after", &EngineSettings::raw_after, off, max_count},
    {"raw_repeat", &EngineSettings::raw_repeat, 0, max_count},
    {"usage_event", &EngineSettings::usage_event, 0, 1},
    {"close_after_stream_ms", &EngineSettings::close_after_stream_ms, off, max_ms},
    {"crlf", &EngineSettings::crlf, 0, 1},
    {"split", &EngineSettings::split, 0, max_count},
    {"split_delay_ms", &EngineSettings::split_delay_ms, 0, max_ms},
    {"body_pad", &EngineSettings::body_pad, 0, max_count},
    {"dribble_ms", &EngineSettings::dribble_ms, 0, max_ms},
    {"dribble_bytes", &EngineSettings::dribble_bytes, 1, max_count},
    {"exit_after_ms", &EngineSettings::exit_after_ms, off, max_ms},
};

struct TextSetting {
    const char* name;
    std::string EngineSettings::*field;
    // Off for paths and other texts to be taken literally: in C:\new the backslash and n must not
    // become a line break.
    bool escapes;
    bool EngineSettings::*present;  // null when an empty value means "not set"
};

// body alone has a presence flag, so "body=" sets an empty body, which differs from having set
// none.
constexpr TextSetting text_settings[] = {
    {"reply", &EngineSettings::reply, true, nullptr},
    {"finish_reason", &EngineSettings::finish_reason, true, nullptr},
    {"thinking", &EngineSettings::thinking, true, nullptr},
    {"health_body", &EngineSettings::health_body, true, nullptr},
    {"chat_error_message", &EngineSettings::chat_error_message, true, nullptr},
    {"chat_error_type", &EngineSettings::chat_error_type, true, nullptr},
    {"redirect", &EngineSettings::redirect, true, nullptr},
    {"raw", &EngineSettings::raw, true, nullptr},
    {"raw_prefix", &EngineSettings::raw_prefix, true, nullptr},
    {"raw_suffix", &EngineSettings::raw_suffix, true, nullptr},
    {"body", &EngineSettings::body, true, &EngineSettings::has_body},
    {"trailing", &EngineSettings::trailing, true, nullptr},
    {"record", &EngineSettings::record, false, nullptr},
    {"image_dir", &EngineSettings::image_dir, false, nullptr},
    {"process_file", &EngineSettings::process_file, false, nullptr},
    {"grandchild", &EngineSettings::grandchild, false, nullptr},
    {"stream_end_file", &EngineSettings::stream_end_file, false, nullptr},
    {"request_time_file", &EngineSettings::request_time_file, false, nullptr},
    {"refuse_argument", &EngineSettings::refuse_argument, false, nullptr},
    {"api_key", &EngineSettings::api_key, false, nullptr},
};

struct ThinkingOffName {
    std::string_view name;
    ThinkingOff value;
};

constexpr ThinkingOffName thinking_off_names[] = {
    {"inline", ThinkingOff::inline_tags},
    {"none", ThinkingOff::none},
};

// Gives 0 to 15, or a negative number for any other character, which unescape tests for.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Returns false in every case, so a caller can report and leave in one statement.
bool fail(std::string* error, std::string_view key, const char* why) {
    *error = "setting '";
    *error += key;
    *error += "': ";
    *error += why;
    return false;
}

}  // namespace

// Clears out first and fills it as it goes, so after a failure out holds the part read so far. The
// text must not be a view of out itself.
bool unescape(std::string_view text, std::string* out) {
    out->clear();
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out->push_back(text[i]);
            continue;
        }
        // A backslash at the very end has nothing to escape.
        if (++i == text.size()) return false;
        switch (text[i]) {
            case 'n':
                out->push_back('\n');
                break;
            case 'r':
                out->push_back('\r');
                break;
            case 't':
                out->push_back('\t');
                break;
            case '\\':
                out->push_back('\\');
                break;
            // A zero byte inside the text, which std::string keeps. It takes no further digits:
            // \012 is a zero byte followed by "12".
            case '0':
                out->push_back('\0');
                break;
            case 'x': {
                // i stands on the x and two digits must follow. For \x41 the size is 4 and i is 1,
                // which leaves 3 and passes; \x4 leaves 2 and fails.
                if (text.size() - i < 3) return false;
                int high = hex_digit(text[i + 1]);
                int low = hex_digit(text[i + 2]);
                if (high < 0 || low < 0) return false;
                // For \x41 this is 4 * 16 + 1 = 65, the letter A.
                out->push_back(static_cast<char>(high * 16 + low));
                // Moves to the second digit; the loop's own step then goes past it.
                i += 2;
                break;
            }
            default:
                return false;
        }
    }
    return true;
}

bool setting_apply(EngineSettings* settings, std::string_view key_value, std::string* error) {
    // The first equals sign splits, so "reply=a=b" has the value "a=b". Nothing is trimmed: "reply
    // =x" has the key "reply " and is unknown.
    size_t equals = key_value.find('=');
    if (equals == std::string_view::npos) return fail(error, key_value, "expected KEY=VALUE");
    std::string_view key = key_value.substr(0, equals);
    std::string_view value = key_value.substr(equals + 1);

    for (const NumberSetting& s : number_settings) {
        if (key != s.name) continue;
        int64_t number = 0;
        auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
        // from_chars stops at the first character that does not fit, so the check of end is what
        // refuses "12ms". A number too large for int64_t is reported here as well, not as out of
        // range.
        if (ec != std::errc() || end != value.data() + value.size() || value.empty())
            return fail(error, key, "value is not a whole number");
        if (number < s.min || number > s.max) return fail(error, key, "value out of range");
        settings->*s.field = number;
        return true;
    }
    for (const TextSetting& s : text_settings) {
        if (key != s.name) continue;
        if (!s.escapes) {
            settings->*s.field = std::string(value);
        } else if (!unescape(value, &(settings->*s.field))) {
            return fail(error, key, "bad escape (use \\n \\r \\t \\\\ \\0 \\xHH)");
        }
        // Reached only once the value has been stored, so a bad escape does not mark the setting
        // as present.
        if (s.present) settings->*s.present = true;
        return true;
    }
    // Kept out of the tables because its value is one of a few names that map to an enum.
    if (key == "thinking_off") {
        for (const ThinkingOffName& n : thinking_off_names) {
            if (value != n.name) continue;
            settings->thinking_off = n.value;
            return true;
        }
        return fail(error, key, "value is neither inline nor none");
    }
    return fail(error, key, "unknown setting");
}

bool is_engine_config(std::string_view text) {
    if (text.substr(0, config_marker.size()) != config_marker) return false;
    std::string_view rest = text.substr(config_marker.size());
    // The marker has to fill its line: "# fake-engine2" is no config, while the marker alone,
    // without a line break, is an empty one.
    return rest.empty() || rest[0] == '\n' || rest.substr(0, 2) == "\r\n";
}

bool config_apply(EngineSettings* settings, std::string_view text, std::string* error) {
    // The first line is skipped without a look, since is_engine_config is what checks it. A text
    // of one line has no settings and succeeds.
    size_t start = text.find('\n');  // the marker line
    while (start != std::string_view::npos && start < text.size()) {
        // start rests on a line break at the top of each pass; this steps to the line after it.
        ++start;
        size_t end = text.find('\n', start);
        std::string_view line = text.substr(start, end == std::string_view::npos ? end : end - start);
        // Lines ending in CRLF would otherwise carry the carriage return into the value.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // Moved on before the line is looked at, so skipping a blank line or a comment still
        // advances the loop.
        start = end;
        // The test for blanks comes first, so line[0] is not read on an empty line. A comment
        // needs its # in the first column; after a space the line is taken for a setting.
        if (line.find_first_not_of(" \t") == std::string_view::npos || line[0] == '#') continue;
        if (!setting_apply(settings, line, error)) return false;
    }
    return true;
}

}  // namespace fake_engine
