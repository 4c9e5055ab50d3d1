// The engine options: each field's checks, the Windows rules for splitting and quoting arguments,
// and the command line that carries them.
#include "app/engine/options.h"
#include "app/engine/rules.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using Message = wchar_t[engine_option_message_capacity];

std::vector<std::wstring> split(const wchar_t* text) {
    std::vector<std::wstring> args;
    std::wstring arg(wcslen(text) + 1, L'\0');
    for (const wchar_t* p = text; (p = engine_arg_next(p, arg.data(), arg.size()));)
        args.push_back(arg.c_str());
    return args;
}

TEST(EngineOptionFields, ContextSizeAndGpuLayers) {
    struct Case {
        const wchar_t* text;
        bool accepted;
        uint32_t value;
    } sizes[] = {
        {L"4096", true, 4096},
        {L"512", true, 512},
        {L" 8192 ", true, 8192},
        {L"262144", true, 262144},
        {L"511", false, 0},
        {L"262145", false, 0},
        {L"", false, 0},
        {L"8,192", false, 0},
        {L"-4096", false, 0},
        {L"0x1000", false, 0},
        {L"99999999999999999999", false, 0},
    };
    for (const Case& c : sizes) {
        Message message = L"";
        uint32_t value = 1;
        EXPECT_EQ(engine_ctx_size_parse(c.text, &value, message), c.accepted) << std::wstring(c.text).size();
        if (c.accepted) {
            EXPECT_EQ(value, c.value);
        } else {
            EXPECT_STREQ(message, L"Enter a context size from 512 to 262144 tokens.");
        }
    }

    struct Layers {
        const wchar_t* text;
        bool accepted;
        int32_t value;
        const wchar_t* shown;
    } layers[] = {
        {L"auto", true, engine_gpu_layers_auto, L"auto"},
        {L"AUTO", true, engine_gpu_layers_auto, L"auto"},
        {L"all", true, engine_gpu_layers_all, L"all"},
        {L" All ", true, engine_gpu_layers_all, L"all"},
        {L"0", true, 0, L"0"},
        {L"999", true, 999, L"999"},
        {L"1000", false, 0, nullptr},
        {L"-1", false, 0, nullptr},
        {L"", false, 0, nullptr},
        {L"12 layers", false, 0, nullptr},
    };
    for (const Layers& c : layers) {
        Message message = L"";
        int32_t value = 7;
        ASSERT_EQ(engine_gpu_layers_parse(c.text, &value, message), c.accepted);
        if (!c.accepted) {
            EXPECT_STREQ(message, L"Enter auto, all, or a number of GPU layers from 0 to 999.");
            continue;
        }
        EXPECT_EQ(value, c.value);
        wchar_t shown[16];
        engine_gpu_layers_text(value, shown);
        EXPECT_STREQ(shown, c.shown);
    }
}

TEST(EngineOptionFields, RpcEndpointIsHostOrAddressAndPort) {
    struct Case {
        const wchar_t* text;
        bool valid;
    } cases[] = {
        {L"192.168.1.20:50052", true},
        {L"helper:50052", true},
        {L"gpu-box.lan:1", true},
        {L"GPU2:65535", true},
        {L"[::1]:50052", true},
        {L"[fe80::1:2]:50052", true},
        {L"[1:2:3:4:5:6:7:8]:50052", true},
        {L"[2001:db8::192.0.2.1]:50052", true},
        {L"[::]:50052", true},
        {L"helper", false},
        {L"helper:", false},
        {L"helper:0", false},
        {L"helper:65536", false},
        {L"helper:+80", false},
        {L"helper:800000", false},
        {L":50052", false},
        {L"::1:50052", false},
        {L"[::1]50052", false},
        {L"[::1:50052", false},
        {L"[helper]:50052", false},
        {L"[1:2:3:4:5:6:7:8:9]:1", false},
        {L"[1::2::3]:1", false},
        {L"[12345::]:1", false},
        {L"[1:2:3:4:5:6:7]:1", false},
        {L"[fe80::1%eth0]:1", false},
        {L"256.1.1.1:1", false},
        {L"1.2.3:1", false},
        {L"-bad:1", false},
        {L"bad-:1", false},
        {L"a..b:1", false},
        {L"two words:1", false},
        {L"http://helper:1", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(engine_rpc_endpoint_valid(c.text, wcslen(c.text)), c.valid)
            << testing::PrintToString(std::string(c.text, c.text + wcslen(c.text)));
}

TEST(EngineOptionFields, RpcListIsLinesOrCommasAndAtMostSixteen) {
    wchar_t rpc[engine_rpc_capacity];
    Message message = L"";
    ASSERT_TRUE(
        engine_rpc_parse(L" 10.0.0.2:50052 \r\n\r\n[::1]:50053\r\nhelper:1, helper:2\r\n", rpc, message));
    EXPECT_STREQ(rpc, L"10.0.0.2:50052,[::1]:50053,helper:1,helper:2");
    ASSERT_TRUE(engine_rpc_parse(L"", rpc, message));
    EXPECT_STREQ(rpc, L"");

    // The line named is the one the user sees, blank lines counted.
    wcscpy(rpc, L"unchanged");
    EXPECT_FALSE(engine_rpc_parse(L"a:1\r\n\r\nb:99999\r\nc:3", rpc, message));
    EXPECT_STREQ(message, L"Other computers, line 3: enter host:port with a port from 1 to 65535.");
    EXPECT_STREQ(rpc, L"unchanged");

    std::wstring many;
    for (int i = 1; i <= 16; ++i)
        many += L"helper" + std::to_wstring(i) + L":50052\r\n";
    EXPECT_TRUE(engine_rpc_parse(many.c_str(), rpc, message));
    many += L"one-more:50052";
    EXPECT_FALSE(engine_rpc_parse(many.c_str(), rpc, message));
    EXPECT_STREQ(message, L"Enter at most 16 other computers.");

    // Sixteen of the longest names fit.
    std::wstring longest;
    std::wstring name = std::wstring(63, L'a') + L"." + std::wstring(63, L'b') + L"." +
                        std::wstring(63, L'c') + L"." + std::wstring(61, L'd') + L":65535";
    ASSERT_EQ(name.size(), engine_rpc_endpoint_limit);
    for (int i = 0; i < 16; ++i)
        longest += name + L"\n";
    ASSERT_TRUE(engine_rpc_parse(longest.c_str(), rpc, message));
    EXPECT_EQ(wcslen(rpc), 16 * name.size() + 15);
}

TEST(EngineOptionFields, ExtraArgumentsCannotSetWhatTheProgramSets) {
    struct Case {
        const wchar_t* text;
        const wchar_t* refused;  // the flag named, or null
    } cases[] = {
        {L"", nullptr},
        {L"--threads 8 --flash-attn on", nullptr},
        {L"--portable --model-alias x --mmproj-offload --no-mmproj-offload", nullptr},
        {L"--port 9000", L"--port"},
        {L"--threads 8 --port=9000", L"--port"},
        {L"-m other.gguf", L"-m"},
        {L"-ngl=5", L"-ngl"},
        {L"--n-gpu-layers 5", L"--n-gpu-layers"},
        {L"\"--host\" 0.0.0.0", L"--host"},
        {L"-c 8192 --alias x", L"-c"},
        {L"--rpc 10.0.0.2:50052", L"--rpc"},
        {L"--api-key secret", L"--api-key"},
        {L"--api-key-file k.txt", L"--api-key-file"},
        {L"--ssl-key-file k --ssl-cert-file c", L"--ssl-key-file"},
        {L"--path C:\\web", L"--path"},
        {L"--webui", L"--webui"},
        {L"-hf org/model", L"-hf"},
        {L"--mmproj D:\\m\\mmproj-f16.gguf", L"--mmproj"},
        {L"-mm=mmproj.gguf", L"-mm"},
        {L"--mmproj-url https://example.org/p.gguf", L"--mmproj-url"},
        {L"-mmu x", L"-mmu"},
        {L"--no-mmproj", L"--no-mmproj"},
    };
    for (const Case& c : cases) {
        Message message = L"";
        bool accepted = engine_extra_args_check(c.text, message);
        EXPECT_EQ(accepted, c.refused == nullptr)
            << testing::PrintToString(std::string(c.text, c.text + wcslen(c.text)));
        if (c.refused) {
            EXPECT_EQ(std::wstring(message),
                      L"Extra engine arguments cannot set " + std::wstring(c.refused) + L"; qel-ai sets it.");
        }
    }
    Message message = L"";
    EXPECT_TRUE(engine_extra_args_check(std::wstring(1024, L'x').c_str(), message));
    EXPECT_FALSE(engine_extra_args_check(std::wstring(1025, L'x').c_str(), message));
    EXPECT_STREQ(message, L"Extra engine arguments can have at most 1024 characters.");
}

TEST(EngineOptionFields, AnApiKeyIsAHeaderValueWithoutSpaces) {
    struct Case {
        std::wstring text;
        bool accepted;
        std::string key;
    } cases[] = {
        {L"", true, ""},
        {L"   ", true, ""},
        {L"  s3cret-KEY_01!~  ", true, "s3cret-KEY_01!~"},
        {std::wstring(256, L'k'), true, std::string(256, 'k')},
        {std::wstring(257, L'k'), false, {}},
        {L"two words", false, {}},
        {L"line\r\nX-Other: 1", false, {}},
        {L"tab\there", false, {}},
        {L"cl\u00e9", false, {}},
        {L"\u65e5\u672c", false, {}},
    };
    for (const Case& c : cases) {
        Message message = L"";
        char key[engine_key_capacity] = "unchanged";
        EXPECT_EQ(engine_api_key_parse(c.text.c_str(), key, message), c.accepted) << c.text.size();
        if (c.accepted)
            EXPECT_EQ(std::string(key), c.key);
        else
            EXPECT_STREQ(
                message,
                L"The API key can have at most 256 characters: letters, digits and punctuation, no spaces.");
    }
}

TEST(EngineOptionFields, TheOwnKeyTravelsInTheEnvironmentAndAHeader) {
    unsigned char bytes[engine_own_key_bytes];
    for (size_t i = 0; i < engine_own_key_bytes; ++i)
        bytes[i] = static_cast<unsigned char>(i * 37 + 5);
    char key[engine_key_capacity];
    engine_key_hex(bytes, key);
    EXPECT_STREQ(key, "052a4f7499bee3082d52779cc1e60b30557a9fc4e90e33587da2c7ec11365b80");

    wchar_t header[engine_key_header_capacity];
    engine_key_header(key, header);
    EXPECT_EQ(std::wstring(header),
              L"Authorization: Bearer 052a4f7499bee3082d52779cc1e60b30557a9fc4e90e33587da2c7ec11365b80\r\n");
    engine_key_header("", header);
    EXPECT_STREQ(header, L"");
    engine_key_header(nullptr, header);
    EXPECT_STREQ(header, L"");
    std::string longest(256, '~');
    engine_key_header(longest.c_str(), header);
    EXPECT_EQ(wcslen(header), 22u + 256u + 2u);

    // Blocks as GetEnvironmentStringsW gives them, each string ending in a null and the block in
    // another; shown here with '|' for each null.
    auto block = [](const std::wstring& shown) {
        std::wstring text = shown;
        std::replace(text.begin(), text.end(), L'|', L'\0');
        return text;
    };
    struct Case {
        std::wstring inherited;
        std::wstring given;
    } cases[] = {
        {L"=C:=C:\\work|ALLUSERSPROFILE=C:\\ProgramData|PATH=C:\\Windows||",
         L"=C:=C:\\work|ALLUSERSPROFILE=C:\\ProgramData|LLAMA_API_KEY=abc|PATH=C:\\Windows||"},
        // One the user set is replaced, whatever its case.
        {L"llama_api_key=old|LLAMA_ARG_CTX_SIZE=8|Path=C:\\Windows||",
         L"LLAMA_API_KEY=abc|LLAMA_ARG_CTX_SIZE=8|Path=C:\\Windows||"},
        {L"A=1|LLAMA=2|LLAMA_API_KEY=|LLAMA_API_KEYS=3||",
         L"A=1|LLAMA=2|LLAMA_API_KEY=abc|LLAMA_API_KEYS=3||"},
        {L"=::=::\\||", L"=::=::\\|LLAMA_API_KEY=abc||"},
        {L"|", L"LLAMA_API_KEY=abc||"},
    };
    for (const Case& c : cases) {
        const std::wstring inherited = block(c.inherited);
        EXPECT_EQ(engine_environment(inherited.c_str(), "abc"), block(c.given))
            << testing::PrintToString(std::string(c.inherited.begin(), c.inherited.end()));
    }
    EXPECT_EQ(engine_environment(nullptr, "abc"), block(L"LLAMA_API_KEY=abc||"));
}

TEST(EngineOptionFields, StoredProjectorIsAutomaticNoneOrAFullGgufPath) {
    struct Case {
        const wchar_t* text;
        int32_t projector;
        const wchar_t* path;  // with engine_projector_file
    } cases[] = {
        {L"auto", engine_projector_auto, L""},
        {L"none", engine_projector_none, L""},
        {L" None ", engine_projector_none, L""},
        {L"D:\\Models\\mmproj-gemma-3-4b-f16.gguf", engine_projector_file,
         L"D:\\Models\\mmproj-gemma-3-4b-f16.gguf"},
        {L"c:\\My Models\\Vision.GGUF", engine_projector_file, L"c:\\My Models\\Vision.GGUF"},
        {L"\\\\server\\share\\mmproj.gguf", engine_projector_file, L"\\\\server\\share\\mmproj.gguf"},
        // Anything else reads as automatic: no projector the engine might not find or take.
        {L"", engine_projector_auto, L""},
        {L"nothing", engine_projector_auto, L""},
        {L"mmproj.gguf", engine_projector_auto, L""},
        {L"Models\\mmproj.gguf", engine_projector_auto, L""},
        {L"D:mmproj.gguf", engine_projector_auto, L""},
        {L"D:\\Models\\mmproj.bin", engine_projector_auto, L""},
        {L"D:\\Models\\.gguf.part", engine_projector_auto, L""},
        {L"D:\\Models\\say \"hi\".gguf", engine_projector_auto, L""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.text, c.text + wcslen(c.text))));
        EngineOptions options;
        options.projector = engine_projector_none;
        wcscpy(options.projector_path, L"C:\\before.gguf");
        engine_projector_parse(c.text, &options);
        EXPECT_EQ(options.projector, c.projector);
        EXPECT_STREQ(options.projector_path, c.path);
        // What is stored reads back as itself.
        EngineOptions again;
        engine_projector_parse(engine_projector_text(options), &again);
        EXPECT_EQ(again.projector, options.projector);
        EXPECT_STREQ(again.projector_path, options.projector_path);
    }
    std::wstring longest = L"D:\\" + std::wstring(251, L'p') + L".gguf";
    ASSERT_EQ(longest.size(), 259u);
    EngineOptions options;
    engine_projector_parse(longest.c_str(), &options);
    EXPECT_EQ(options.projector, engine_projector_file);
    engine_projector_parse((longest.substr(0, 3) + L"p" + longest.substr(3)).c_str(), &options);
    EXPECT_EQ(options.projector, engine_projector_auto);
    EXPECT_STREQ(options.projector_path, L"");
}

TEST(EngineArguments, SplitByTheWindowsRules) {
    struct Case {
        const wchar_t* text;
        std::vector<std::wstring> args;
    } cases[] = {
        {L"", {}},
        {L"  \t ", {}},
        {L"a b\tc", {L"a", L"b", L"c"}},
        {L"  \"a b\"  c ", {L"a b", L"c"}},
        {L"C:\\dir\\file", {L"C:\\dir\\file"}},
        {L"a\\\"b", {L"a\"b"}},          // a\"b
        {L"a\\\\\"b c\"", {L"a\\b c"}},  // a\\"b c"
        {L"a\\\\\\\"b", {L"a\\\"b"}},    // a\\\"b
        {L"\"C:\\My Dir\\\\\"", {L"C:\\My Dir\\"}},
        {L"\"\"", {L""}},
        {L"\"\" x", {L"", L"x"}},
        {L"\"a\"\"b\"", {L"a\"b"}},  // a doubled quote inside quotes ends them
        {L"\"a\"\"b c\"", {L"a\"b", L"c"}},
        {L"\"\"\"a\"\"\"", {L"\"a\""}},
        {L"\"unclosed arg", {L"unclosed arg"}},
        {L"x\"y z\"w", {L"xy zw"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(split(c.text), c.args)
            << testing::PrintToString(std::string(c.text, c.text + wcslen(c.text)));
}

TEST(EngineArguments, QuotedOnlyWhenNeededAndSplitBackUnchanged) {
    struct Case {
        const wchar_t* arg;
        const wchar_t* quoted;
    } cases[] = {
        {L"plain", L" plain"},
        {L"C:\\dir\\", L" C:\\dir\\"},
        {L"with space", L" \"with space\""},
        {L"", L" \"\""},
        {L"say \"hi\"", L" \"say \\\"hi\\\"\""},
        {L"C:\\My Dir\\", L" \"C:\\My Dir\\\\\""},
        {L"a\\\"b", L" \"a\\\\\\\"b\""},
        {L"tab\there", L" \"tab\there\""},
        {L"\\\\server\\share x", L" \"\\\\server\\share x\""},
    };
    std::wstring all;
    std::vector<std::wstring> args;
    for (const Case& c : cases) {
        wchar_t line[64] = L"";
        size_t length = 0;
        ASSERT_TRUE(engine_arg_append(line, 64, &length, c.arg));
        EXPECT_STREQ(line, c.quoted);
        EXPECT_EQ(split(line), std::vector<std::wstring>{c.arg});
        all += line;
        args.push_back(c.arg);
    }
    EXPECT_EQ(split(all.c_str()), args);

    // What does not fit leaves the line as it was.
    wchar_t line[8] = L"";
    size_t length = 0;
    ASSERT_TRUE(engine_arg_append(line, 8, &length, L"abc"));
    EXPECT_FALSE(engine_arg_append(line, 8, &length, L"a b"));
    EXPECT_STREQ(line, L" abc");
    EXPECT_EQ(length, 4u);
    EXPECT_TRUE(engine_arg_append(line, 8, &length, L"de"));
    EXPECT_STREQ(line, L" abc de");
}

TEST(EngineCommandLine, CarriesTheOptions) {
    EngineOptions options;
    options.ctx_size = 32768;
    options.gpu_layers = engine_gpu_layers_all;
    wcscpy(options.rpc, L"10.0.0.2:50052,[::1]:50053");
    wcscpy(options.extra_args,
           L"--threads 8  --chat-template-file \"D:\\My Templates\\chat.jinja\" --x a\\\"b");
    wchar_t line[engine_command_capacity];
    ASSERT_TRUE(
        engine_command_line(L"C:\\llama\\llama-server.exe", L"D:\\Models\\m.gguf", 8080, options, line));
    EXPECT_STREQ(
        line,
        L"\"C:\\llama\\llama-server.exe\" --model \"D:\\Models\\m.gguf\" --alias local --host 127.0.0.1 "
        L"--port 8080 --ctx-size 32768 --parallel 1 --fit on --gpu-layers all --cache-type-k q8_0 "
        L"--cache-type-v q8_0 --no-webui --no-agent --no-ui-mcp-proxy --cors-origins localhost "
        L"--no-cors-credentials --rpc 10.0.0.2:50052,[::1]:50053 --threads 8 --chat-template-file "
        L"\"D:\\My Templates\\chat.jinja\" --x \"a\\\"b\"");

    options.gpu_layers = 0;
    options.rpc[0] = L'\0';
    options.extra_args[0] = L'\0';
    ASSERT_TRUE(engine_command_line(L"C:\\e.exe", L"C:\\m.gguf", 1, options, line));
    EXPECT_NE(wcsstr(line, L" --ctx-size 32768 "), nullptr);
    EXPECT_NE(wcsstr(line, L" --gpu-layers 0 "), nullptr);
    EXPECT_EQ(wcsstr(line, L"--rpc"), nullptr);

    // A projector comes before the computers and the extra arguments, quoted when it must be.
    wcscpy(options.rpc, L"10.0.0.2:50052");
    wcscpy(options.extra_args, L"--threads 8");
    struct Projector {
        const wchar_t* path;
        const wchar_t* tail;
    } projectors[] = {
        {nullptr, L"--no-cors-credentials --rpc 10.0.0.2:50052 --threads 8"},
        {L"", L"--no-cors-credentials --rpc 10.0.0.2:50052 --threads 8"},
        {L"D:\\Models\\mmproj-f16.gguf",
         L"--no-cors-credentials --mmproj D:\\Models\\mmproj-f16.gguf --rpc 10.0.0.2:50052 --threads 8"},
        {L"D:\\My Models\\mmproj-f16.gguf",
         L"--no-cors-credentials --mmproj \"D:\\My Models\\mmproj-f16.gguf\" --rpc 10.0.0.2:50052 --threads "
         L"8"},
    };
    for (const Projector& p : projectors) {
        ASSERT_TRUE(engine_command_line(L"C:\\e.exe", L"C:\\m.gguf", 1, options, line, p.path));
        std::wstring text = line, tail = p.tail;
        ASSERT_GE(text.size(), tail.size());
        EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
    }
    options.rpc[0] = L'\0';
    options.extra_args[0] = L'\0';

    // The whole line counts against the 4,096 units, the options included.
    std::wstring engine = L"C:\\" + std::wstring(250, L'e') + L".exe";
    std::wstring extra;
    while (extra.size() < 3700)
        extra += L"--flag \"value with spaces\" ";
    wcscpy(options.extra_args, extra.substr(0, 1024).c_str());
    for (int i = 0; i < 16; ++i)
        wcscat(options.rpc, (std::wstring(i ? L"," : L"") + std::wstring(200, L'h') + L":50052").c_str());
    EXPECT_FALSE(engine_command_line(engine.c_str(), L"C:\\m.gguf", 1, options, line));
    EXPECT_STREQ(line, L"");
}

}  // namespace
