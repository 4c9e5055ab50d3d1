// qel-cli PORT PROMPT: the answer on standard output, errors on standard error, the outcome in the
// exit code (0 answer, 1 exchange failed, 2 usage, port, prompt or key refused). The engine's API key, if
// it has one, comes from QEL_API_KEY: an environment other programs cannot list, as they can a command
// line.
#include "app/engine/options.h"
#include "cli/cli.h"
#include "protocol/protocol.h"
#include "win/console.h"
#include "win/unique.h"
#include "win/utf.h"

#include <cstdio>
#include <cstdlib>

namespace {

constexpr char usage_text[] = "usage: qel-cli PORT PROMPT\n";
constexpr char key_text[] = "QEL_API_KEY can hold at most 256 characters from ! to ~, without spaces.\n";

}  // namespace

int wmain(int argc, wchar_t** argv) {
    ChatHistory history{};
    if (argc != 3) {
        fputs(usage_text, stderr);
        return 2;
    }
    // The wide arguments, converted strictly: the narrow vector would be in the ANSI code page and
    // could not carry most prompts.
    qel::UniqueMalloc<char> port_text(qel::utf8_from_wide(argv[1]));
    uint32_t port = port_text ? cli_parse_port(port_text.get()) : 0;
    if (port == 0) return 2;
    qel::UniqueMalloc<char> prompt(qel::utf8_from_wide(argv[2]));
    if (!prompt) return 2;
    qel::UniqueMalloc<char> body(request_build_complete(&history, &prompt_presets[0], prompt.get()));
    if (!body) return 2;
    // The same rule as the window's API key field: what an Authorization header can carry.
    const wchar_t* key_value = _wgetenv(L"QEL_API_KEY");
    char key[engine_key_capacity] = "";
    wchar_t refused[engine_option_message_capacity];
    if (key_value && !engine_api_key_parse(key_value, key, refused)) {
        fputs(key_text, stderr);
        return 2;
    }

    char error[cli_error_capacity];
    char* reply = nullptr;
    int answered = cli_transport.exchange(port, key, body.get(), &reply, error, sizeof error);
    if (answered)
        console_write_line(stdout, reply);
    else
        fprintf(stderr, "%s\n", error);
    free(reply);
    return answered ? 0 : 1;
}
