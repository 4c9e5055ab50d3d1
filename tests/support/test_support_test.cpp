// The helpers other tests stand on: argv that arrives intact, processes that never outlive a test,
// folders that clean up, and a reader of the engine's request record that the record cannot fool.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/test_support.h"
#include "tests/support/unique_socket.h"

#include <shellapi.h>  // needs <windows.h> first

namespace {

// CommandLineToArgvW returns one block that holds both the pointer array and the strings, so a
// single LocalFree releases it all and no string may be used after the owner is gone.
struct LocalTraits {
    using Type = wchar_t**;
    static Type invalid() { return nullptr; }
    static void close(Type p) { LocalFree(p); }
};

// Backslashes are literal unless they run up to a quote, so an argument with a space and a final
// backslash needs that backslash doubled, or it would escape the closing quote. The empty string
// vanishes unless it is written as a pair of quotes, and unpaired surrogates would be lost in a
// detour through UTF-8.
const std::vector<std::wstring> awkward_args = {
    L"",
    L"plain",
    L"two words",
    L"tab\there",
    L"new\nline",
    L"say \"hi\"",
    L"\"",
    L"trailing\\",
    L"trailing space\\ ",
    L"with space\\",
    L"C:\\Program Files\\x\\",
    L"\\\\server\\share\\\\",
    L"a\\\"b",
    L"a\\\\\"b c",
    L"caf\u00e9 \u20ac \U0001D11E",
    std::wstring(L"lone \xD800 high"),
    std::wstring(L"\xDC00"),
};

TEST(CommandLineTest, EveryArgumentComesBackUnchanged) {
    const std::wstring exe = L"C:\\Program Files\\qel\\qel-cli.exe";
    std::wstring line = command_line(exe, awkward_args);
    int count = 0;
    qel::Unique<LocalTraits> argv(CommandLineToArgvW(line.c_str(), &count));
    ASSERT_TRUE(argv);
    // The program name counts too, so 17 arguments come back as 18. This has to stop the test,
    // because the loop below would read past the array if fewer came back.
    ASSERT_EQ(count, static_cast<int>(awkward_args.size()) + 1) << "line: " << testing::PrintToString(line);
    EXPECT_EQ(argv.get()[0], exe);
    for (size_t i = 0; i < awkward_args.size(); ++i)
        EXPECT_EQ(std::wstring(argv.get()[i + 1]), awkward_args[i]) << "argument " << i;
}

TEST(RunProcessTest, ChildSeesItsArgumentsAndItsOutputIsCaptured) {
    // The engine echoes a refused --host value on stderr, through its C runtime's own argv parsing.
    for (const wchar_t* host : {L"say \"hi\" \\ to C:\\dir\\", L"caf\u00e9\\\\\" \\"}) {
        ProcessResult result = run_process(test_binary(L"fake_engine.exe"), {L"--host", host});
        ASSERT_TRUE(result.started);
        EXPECT_FALSE(result.timed_out);
        EXPECT_EQ(result.exit_code, 2u);
        EXPECT_EQ(result.out, "");
        // Both values end in a backslash, and the line end is part of the match, so a backslash
        // lost or added at the very end fails too.
        EXPECT_NE(result.err.find("not " + utf8(host) + "\r\n"), std::string::npos) << result.err;
    }
}

TEST(RunProcessTest, LargeOutputOnBothStreamsComesThroughExactly) {
    // Far more than a pipe holds, on both streams at once: only concurrent reading gets it all.
    TempFolder folder;
    std::string content;
    // Each line ends in a bare LF, a control byte and 0xFF, so newline translation or a text
    // conversion on the way would change the bytes.
    for (int i = 0; content.size() < 1024 * 1024; ++i)
        content += "line " + std::to_string(i) + "\n\x01\xff";
    ASSERT_TRUE(write_file(folder.file(L"big.bin"), content));
    wchar_t system[MAX_PATH];
    ASSERT_NE(GetSystemDirectoryW(system, MAX_PATH), 0u);
    std::wstring big = folder.file(L"big.bin");
    // The second type runs after the first and goes to stderr through 1>&2. A reader that drained
    // one pipe to its end before touching the other would leave the child blocked on the full one.
    ProcessResult result = run_process(std::wstring(system) + L"\\cmd.exe",
                                       {L"/c", L"type " + big + L" & type " + big + L" 1>&2"});
    ASSERT_TRUE(result.started);
    EXPECT_FALSE(result.timed_out);
    EXPECT_TRUE(result.out == content) << "stdout: " << result.out.size() << " bytes";
    EXPECT_TRUE(result.err == content) << "stderr: " << result.err.size() << " bytes";
}

TEST(RunProcessTest, TimeoutEndsTheChildAndExitCodesComeThrough) {
    ProcessResult crashed =
        run_process(test_binary(L"fake_engine.exe"), {L"--port", L"0", L"--set", L"exit_after_ms=0"});
    EXPECT_TRUE(crashed.started);
    EXPECT_FALSE(crashed.timed_out);
    EXPECT_EQ(crashed.exit_code, 3u);

    // An engine that never ends: once the call returns, its port is free again.
    uint16_t port = free_loopback_port();
    ASSERT_NE(port, 0);
    ProcessResult hung =
        run_process(test_binary(L"fake_engine.exe"), {L"--port", std::to_wstring(port)}, 2000);
    EXPECT_TRUE(hung.started);
    EXPECT_TRUE(hung.timed_out);
    qel::UniqueSocket listener(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    // Set before bind, this makes the bind fail while another socket still holds the port, even
    // one opened for address reuse.
    BOOL exclusive = TRUE;
    setsockopt(listener.get(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
               sizeof exclusive);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    EXPECT_EQ(bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0)
        << "the engine outlived the timeout";

    ProcessResult missing = run_process(test_binary(L"no-such-program.exe"), {});
    EXPECT_FALSE(missing.started);
}

TEST(RunProcessTest, EnvironmentChangesReachTheChild) {
    SetEnvironmentVariableW(L"QEL_TEST_REMOVED", L"inherited");
    SetEnvironmentVariableW(L"QEL_TEST_KEPT", L"inherited");
    wchar_t system[MAX_PATH];
    ASSERT_NE(GetSystemDirectoryW(system, MAX_PATH), 0u);
    ProcessOptions options;
    // The lower-case name must still remove the upper-case variable, since Windows compares
    // variable names without regard to case.
    options.environment = {{L"QEL_TEST_SET", L"new value"}, {L"qel_test_removed", L""}};
    ProcessResult result =
        run_process(std::wstring(system) + L"\\cmd.exe",
                    {L"/c", L"echo", L"[%QEL_TEST_SET%][%QEL_TEST_REMOVED%][%QEL_TEST_KEPT%]"}, options);
    ASSERT_TRUE(result.started);
    // On its command line cmd leaves the name of an undefined variable as it stands, so the
    // literal %QEL_TEST_REMOVED% shows that the variable is gone.
    EXPECT_EQ(result.out, "[new value][%QEL_TEST_REMOVED%][inherited]\r\n");
}

TEST(FakeEngineSupportTest, StopEndsTheEngineAndFailedStartsExplainThemselves) {
    FakeEngine engine;
    ASSERT_TRUE(engine.start({"reply=x"})) << engine.output();
    // Kept in a local because stop() sets the engine's port back to 0.
    uint16_t port = engine.port();
    ASSERT_NE(port, 0);
    engine.stop();
    EXPECT_EQ(engine.port(), 0);

    qel::UniqueSocket client(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    EXPECT_NE(connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0)
        << "the engine still listens after stop()";

    // The same object is started again after stop(). The refused setting must fail the start, and
    // the engine's message must stay readable through output().
    EXPECT_FALSE(engine.start({"no_such_setting=1"}));
    EXPECT_NE(engine.output().find("no_such_setting"), std::string::npos) << engine.output();
}

TEST(TempFolderTest, RemovesEverythingItHolds) {
    std::wstring path;
    {
        TempFolder folder;
        TempFolder other;
        path = folder.path();
        ASSERT_FALSE(path.empty());
        EXPECT_NE(path, other.path());
        ASSERT_TRUE(CreateDirectoryW(folder.file(L"sub").c_str(), nullptr));
        ASSERT_TRUE(CreateDirectoryW(folder.file(L"sub\\deeper").c_str(), nullptr));
        ASSERT_TRUE(write_file(folder.file(L"sub\\deeper\\a.txt"), "a"));
        ASSERT_TRUE(write_file(folder.file(L"read-only.txt"), "b"));
        // DeleteFileW refuses a read-only file and RemoveDirectoryW a folder that is not empty, so
        // the cleanup has to deal with this attribute or the folder stays.
        ASSERT_TRUE(SetFileAttributesW(folder.file(L"read-only.txt").c_str(), FILE_ATTRIBUTE_READONLY));
        std::string bytes;
        ASSERT_TRUE(read_file(folder.file(L"sub\\deeper\\a.txt"), &bytes));
        EXPECT_EQ(bytes, "a");
    }
    EXPECT_EQ(GetFileAttributesW(path.c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST(RecordedRequestsTest, BlocksAreReadByLengthNotByMarkers) {
    // The body holds lines that look like block markers, so a reader that searched for markers
    // would split this request. Its length is 15 + 15 + 8 = 38 bytes.
    const std::string first =
        "POST /v1/chat/completions?x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Twice:  a \r\nx-twice:b\r\n"
        "Content-Length: 38\r\n\r\n--- request 5\n\n--- request 99\nbody\r\n\r\n";
    const std::string second("GET /health HTTP/1.1\r\n\r\n", 24);
    // The length is given because the literal has a NUL inside: 19 bytes of head, then NUL and LF
    // as the body.
    const std::string third = std::string("PUT /n HTTP/1.1\r\n\r\n\0\n", 21);
    std::string file = "--- request " + std::to_string(first.size()) + "\n" + first + "\n" + "--- request " +
                       std::to_string(second.size()) + "\n" + second + "\n" + "--- request " +
                       std::to_string(third.size()) + "\n" + third + "\n" +
                       "--- request 500\nGET / HTTP/1.1\r\n";  // cut short: still being written

    TempFolder folder;
    ASSERT_TRUE(write_file(folder.file(L"record.txt"), file));
    std::vector<RecordedRequest> requests = read_recorded_requests(folder.file(L"record.txt"));
    // The fourth block promises 500 bytes that the file does not hold, so it is dropped and the
    // three whole ones stay.
    ASSERT_EQ(requests.size(), 3u);

    EXPECT_EQ(requests[0].raw, first);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/v1/chat/completions?x=1");
    EXPECT_EQ(requests[0].body, "--- request 5\n\n--- request 99\nbody\r\n\r\n");
    EXPECT_EQ(requests[0].header_count("X-TWICE"), 2);
    ASSERT_NE(requests[0].header("x-twice"), nullptr);
    // Of two headers with the same name the first one is given, with the spaces around its value
    // trimmed.
    EXPECT_EQ(*requests[0].header("x-twice"), "a");
    EXPECT_EQ(requests[0].header("X-Absent"), nullptr);
    EXPECT_EQ(requests[0].header_count("X-Absent"), 0);

    EXPECT_EQ(requests[1].method, "GET");
    EXPECT_EQ(requests[1].headers.size(), 0u);
    EXPECT_EQ(requests[1].body, "");
    EXPECT_EQ(requests[2].body, std::string("\0\n", 2));

    EXPECT_TRUE(read_recorded_requests(folder.file(L"absent.txt")).empty());
}

}  // namespace
