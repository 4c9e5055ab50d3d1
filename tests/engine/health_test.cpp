// The health probe against the test engine, and the engine state it drives through the monitor's
// ticks and the posted results.
#include "tests/engine/engine_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Short limits, so that tests whose port does not answer end soon. ResultCodes keeps the default
// ones.
constexpr HealthTimeouts quick = {500, 500, 500, 800, 3000};

TEST(HealthProbe, ResultCodes) {
    std::string padded_ok = R"({"status":"ok"})";
    // The longest body still accepted: 15 bytes of JSON and 2,031 spaces make 2,046. One more
    // space, in too_long, turns the same valid JSON into health_other.
    std::string just_fits = padded_ok + std::string(2046 - padded_ok.size(), ' ');
    std::string too_long = padded_ok + std::string(2047 - padded_ok.size(), ' ');
    // The status must be exactly the string "ok": other case, a trailing space or a number gives
    // health_other. A body that says "loading" does too; health_loading comes from the engine's
    // own loading answer, which loading_ms=-1 keeps up.
    struct Case {
        std::vector<std::string> settings;
        int32_t result;
    } cases[] = {
        {{}, health_ok},
        {{"loading_ms=-1"}, health_loading},
        {{"health_body=" + just_fits}, health_ok},
        {{"health_body=" + too_long}, health_other},
        {{R"(health_body={"status":"OK"})"}, health_other},
        {{R"(health_body={"status":"ok "})"}, health_other},
        {{R"(health_body={"status":1})"}, health_other},
        {{R"(health_body={"status":"loading"})"}, health_other},
        {{"health_body=<html>not an engine</html>"}, health_other},
        {{"health_status=404"}, health_other},
        {{"health_status=500"}, health_other},
    };
    for (const Case& c : cases) {
        FakeEngine engine;
        ASSERT_TRUE(engine.start(c.settings)) << engine.output();
        EXPECT_EQ(health_probe(engine.port()), c.result)
            << (c.settings.empty() ? "ready" : c.settings[0].substr(0, 40));
        std::vector<RecordedRequest> requests = engine.requests();
        // One probe makes one request, whatever the answer; it does not try again after an error
        // status.
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].method, "GET");
        EXPECT_EQ(requests[0].path, "/health");
        ASSERT_NE(requests[0].header("User-Agent"), nullptr);
        // The version is written out here, so this line has to change together with the program's
        // User-Agent.
        EXPECT_EQ(*requests[0].header("User-Agent"), "qel-ai/0.4.0");
    }
    // Nobody listens on this port, so the connection itself fails; the next test has a port that
    // connects but stays silent.
    EXPECT_EQ(health_probe(free_loopback_port()), health_no_answer);
}

TEST(HealthProbe, SilentPortIsNoAnswerWithinTheTimeouts) {
    SilentListener silent;
    ASSERT_NE(silent.port(), 0);
    // The listener's backlog lets the connection succeed, but no reply follows, so it is the
    // timeouts that end the probe.
    EXPECT_EQ(health_probe(silent.port(), quick), health_no_answer);
}

// The destructor's body runs before the members are destroyed, so the engine is released while the
// folder with its model file and the host's window still exist. Members then go in reverse order:
// folder, monitor, host.
struct MonitorTest : testing::Test {
    TestHost host;
    EngineMonitor monitor;
    TempFolder folder;
    MonitorTest() { monitor.probe_timeouts = quick; }
    ~MonitorTest() override { engine_release(&monitor.engine); }
};

TEST_F(MonitorTest, ExternalEngineComesAndGoes) {
    FakeEngine external;
    ASSERT_TRUE(external.start({}));
    host.port = std::to_wstring(external.port());
    // Only a change of state is logged.
    tick_and_handle(&monitor, host);
    // The second tick finds the engine ready again and must add no line.
    tick_and_handle(&monitor, host);
    EXPECT_EQ(monitor.state, engine_ready);
    EXPECT_EQ(host.lines, (std::vector<std::string>{"Connected to an external local engine."}));

    external.stop();
    tick_and_handle(&monitor, host);
    EXPECT_EQ(monitor.state, engine_offline);
    // Offline a second time: the count of 2 below is one line for connecting and one for going
    // offline.
    tick_and_handle(&monitor, host);
    EXPECT_EQ(host.lines.back(), "Engine offline.");
    EXPECT_EQ(host.lines.size(), 2u);

    FakeEngine other;
    ASSERT_TRUE(other.start({"health_status=404"}));
    // The port is changed without engine_port_edited; the next tick reads the box afresh.
    host.port = std::to_wstring(other.port());
    tick_and_handle(&monitor, host);
    EXPECT_EQ(monitor.state, engine_not_engine);
    EXPECT_EQ(host.lines.back(), "The selected port is not a ready local engine.");
}

// The monitor begins offline, so a probe without an answer is no change of state and logs nothing.
// The same result after a ready engine logs "Engine offline.".
TEST_F(MonitorTest, NothingListeningStaysOfflineSilently) {
    host.port = std::to_wstring(free_loopback_port());
    tick_and_handle(&monitor, host);
    tick_and_handle(&monitor, host);
    EXPECT_EQ(monitor.state, engine_offline);
    EXPECT_TRUE(host.lines.empty());
}

TEST_F(MonitorTest, OwnEngineLoadsThenIsReadyThenExits) {
    host.engine = test_binary(L"fake_engine.exe");
    // The exit has to come well after loading ends: were the engine gone before a tick saw it
    // ready, the loop below would meet the offline state and fail.
    host.model = engine_model_file(folder, L"m.gguf", {"loading_ms=1500", "exit_after_ms=5000"});
    host.port = std::to_wstring(free_loopback_port());
    engine_load(&monitor, host);
    ASSERT_TRUE(monitor.engine.process);
    // Not listening yet, then 503 while loading: state 1 and no further line.
    for (int i = 0; i < 100 && monitor.state != engine_ready; ++i) {
        tick_and_handle(&monitor, host);
        // For an engine of our own that still runs, no answer means that it is loading, not that
        // it is offline.
        EXPECT_NE(monitor.state, engine_offline);
        if (monitor.state != engine_ready) Sleep(100);
    }
    EXPECT_EQ(monitor.state, engine_ready);
    EXPECT_EQ(host.lines, (std::vector<std::string>{"Loading model...", "Model loaded. Ready."}));

    // The engine ends by itself: the next tick notices.
    WaitForSingleObject(monitor.engine.process.get(), 30000);
    // The exit is noticed from the process, whose handle the monitor then lets go.
    tick_and_handle(&monitor, host);
    EXPECT_FALSE(monitor.engine.process);
    EXPECT_EQ(monitor.state, engine_offline);
    EXPECT_EQ(host.lines[2], "Engine exited. Check the selected engine and model.");
}

// A refused option does not make engine_load fail: the process starts, then ends by itself, and
// the user gets the same line as for any other exit.
TEST_F(MonitorTest, AnEngineThatRefusesItsOptionsIsAnEngineThatExited) {
    host.engine = test_binary(L"fake_engine.exe");
    host.model = engine_model_file(folder, L"m.gguf", {"refuse_argument=--rpc"});
    host.port = std::to_wstring(free_loopback_port());
    wcscpy(host.options.rpc, L"127.0.0.1:50052");
    engine_load(&monitor, host);
    ASSERT_TRUE(monitor.engine.process);
    // Waiting for the end first makes sure that the tick below meets an ended process and not one
    // still starting.
    ASSERT_EQ(WaitForSingleObject(monitor.engine.process.get(), 30000), WAIT_OBJECT_0);
    tick_and_handle(&monitor, host);
    EXPECT_FALSE(monitor.engine.process);
    EXPECT_FALSE(monitor.engine.job);
    EXPECT_EQ(monitor.state, engine_offline);
    EXPECT_EQ(host.lines, (std::vector<std::string>{"Loading model...",
                                                    "Engine exited. Check the selected engine and model."}));
}

TEST_F(MonitorTest, EachComputerOfTheRpcBackendThatDoesNotAnswerIsNamed) {
    // One helper takes connections (its backlog does), the other port has nobody.
    SilentListener helper;
    ASSERT_NE(helper.port(), 0);
    const std::string answering = "127.0.0.1:" + std::to_string(helper.port());
    const std::string silent = "127.0.0.1:" + std::to_string(free_loopback_port());
    // Three entries, two of them for the same helper, once by address and once by name. Only the
    // middle one has no listener, so exactly one line is expected after "Loading model...".
    wcscpy(host.options.rpc,
           wide(answering + "," + silent + ",localhost:" + std::to_string(helper.port())).c_str());

    host.engine = test_binary(L"fake_engine.exe");
    host.model = engine_model_file(folder, L"m.gguf", {});
    host.port = std::to_wstring(free_loopback_port());
    engine_load(&monitor, host);
    ASSERT_TRUE(monitor.engine.process);
    // The check runs beside the load and posts its result. No monitor tick runs in this test, so
    // no line about the engine's state mixes with those compared below.
    MSG checked = host.wait_for(msg_rpc_check, 30000);
    ASSERT_EQ(checked.message, msg_rpc_check);
    engine_rpc_checked(&monitor, host, reinterpret_cast<RpcCheck*>(checked.lParam));
    EXPECT_EQ(host.lines,
              (std::vector<std::string>{
                  "Loading model...",
                  "The computer " + silent +
                      " does not answer; the model runs without it. Check that rpc-server runs there.",
              }));

    // A check that comes back after Unload says nothing.
    engine_unload(&monitor, host);
    // Only the computer that does not answer is listed, so this check would log a line if its
    // result still counted.
    wcscpy(host.options.rpc, wide(silent).c_str());
    engine_load(&monitor, host);
    ASSERT_TRUE(monitor.engine.process);
    checked = host.wait_for(msg_rpc_check, 30000);
    ASSERT_EQ(checked.message, msg_rpc_check);
    // The result is already out of the queue but not yet handled, which fixes the order: first
    // Unload, then the late result.
    engine_unload(&monitor, host);
    // Counted after the unload, so that a line from the unload itself would not matter.
    size_t lines = host.lines.size();
    engine_rpc_checked(&monitor, host, reinterpret_cast<RpcCheck*>(checked.lParam));
    EXPECT_EQ(host.lines.size(), lines);
}

TEST_F(MonitorTest, LateResultsAreIgnored) {
    FakeEngine external;
    ASSERT_TRUE(external.start({}));
    host.port = std::to_wstring(external.port());

    // The port is edited while the probe runs.
    engine_monitor_tick(&monitor, host);
    ASSERT_TRUE(monitor.probe_in_flight);
    // The edit falls between the start of the probe and its result. The engine did answer, so a
    // result that counted would make the state ready and log a line.
    engine_port_edited(&monitor, host);
    MSG late = host.wait_for(msg_health_result, 30000);
    ASSERT_EQ(late.message, msg_health_result);
    engine_health_result(&monitor, host, reinterpret_cast<HealthProbe*>(late.lParam));
    // An ignored result still ends the probe; otherwise the next tick could not start another.
    EXPECT_FALSE(monitor.probe_in_flight);
    EXPECT_EQ(monitor.state, engine_offline);
    EXPECT_TRUE(host.lines.empty());

    // The port box now names another port.
    engine_monitor_tick(&monitor, host);
    // Only the box text changes here, without engine_port_edited, so the result has to be dropped
    // because its port differs from the one in the box.
    host.port = L"1";
    late = host.wait_for(msg_health_result, 30000);
    engine_health_result(&monitor, host, reinterpret_cast<HealthProbe*>(late.lParam));
    EXPECT_EQ(monitor.state, engine_offline);
    EXPECT_TRUE(host.lines.empty());
}

TEST_F(MonitorTest, ProbesThatOverlapAReplyChangeNothingButAnExitIsStillNoticed) {
    FakeEngine external;
    ASSERT_TRUE(external.start({}));
    host.port = std::to_wstring(external.port());
    tick_and_handle(&monitor, host);
    ASSERT_EQ(monitor.state, engine_ready);
    host.lines.clear();

    // The engine stops answering; a probe that began before a reply, or whose result comes while the
    // reply streams, does not say so.
    external.stop();
    // In the first round the host is no longer busy when the result comes, so only the reply that
    // started after the probe can rule it out. In the second the reply is still streaming at that
    // moment.
    for (bool busy_at_result : {false, true}) {
        engine_monitor_tick(&monitor, host);
        ASSERT_TRUE(monitor.probe_in_flight);
        engine_reply_started(&monitor);
        host.is_busy = busy_at_result;
        MSG result = host.wait_for(msg_health_result, 30000);
        ASSERT_EQ(result.message, msg_health_result);
        // Shows that the probe really failed, so the state stays ready because the result is
        // ignored. It is read before the handler gets the probe, which the test does not touch
        // afterwards.
        EXPECT_EQ(reinterpret_cast<HealthProbe*>(result.lParam)->result, health_no_answer);
        engine_health_result(&monitor, host, reinterpret_cast<HealthProbe*>(result.lParam));
        EXPECT_FALSE(monitor.probe_in_flight);
        EXPECT_EQ(monitor.state, engine_ready) << busy_at_result;
        EXPECT_TRUE(host.lines.empty());
        // A busy host gets no probe, so the next round and the tick after the loop need this
        // reset.
        host.is_busy = false;
    }
    // A probe after the reply counts again.
    tick_and_handle(&monitor, host);
    EXPECT_EQ(monitor.state, engine_offline);
    EXPECT_EQ(host.lines, std::vector<std::string>{"Engine offline."});

    // An own engine that exits while a reply streams is noticed by the next tick all the same.
    host.lines.clear();
    host.engine = test_binary(L"fake_engine.exe");
    host.model = engine_model_file(folder, L"m.gguf", {});
    host.port = std::to_wstring(free_loopback_port());
    engine_load(&monitor, host);
    ASSERT_TRUE(monitor.engine.process);
    // However long a busy machine takes to start it: the engine exits only when the test ends it.
    const ULONGLONG deadline = GetTickCount64() + 30000;
    // Bounded by time and not by a number of ticks, since a tick may take anything from an instant
    // to the probe's full timeout.
    while (monitor.state != engine_ready && GetTickCount64() < deadline) {
        tick_and_handle(&monitor, host);
        if (monitor.state != engine_ready) Sleep(50);
    }
    ASSERT_EQ(monitor.state, engine_ready);
    engine_reply_started(&monitor);
    host.is_busy = true;
    ASSERT_TRUE(TerminateProcess(monitor.engine.process.get(), 1));
    // TerminateProcess returns before the process has ended; without this wait the tick could
    // still find it running.
    ASSERT_EQ(WaitForSingleObject(monitor.engine.process.get(), 30000), WAIT_OBJECT_0);
    // The plain tick is enough: the exit is seen from the process handle, without a probe or a
    // posted result.
    engine_monitor_tick(&monitor, host);
    EXPECT_FALSE(monitor.probe_in_flight) << "no probe while a reply streams";
    EXPECT_FALSE(monitor.engine.process);
    EXPECT_EQ(monitor.state, engine_offline);
    EXPECT_EQ(host.lines.back(), "Engine exited. Check the selected engine and model.");
}

TEST_F(MonitorTest, NoProbeWhileBusyOrRunningOrWithoutAPort) {
    host.port = std::to_wstring(free_loopback_port());
    host.is_busy = true;
    engine_monitor_tick(&monitor, host);
    EXPECT_FALSE(monitor.probe_in_flight);
    host.is_busy = false;

    engine_monitor_tick(&monitor, host);
    ASSERT_TRUE(monitor.probe_in_flight);
    // The first probe's result has not been handled yet, so this tick must start no second one.
    // One result is taken below, and none may be left waiting.
    engine_monitor_tick(&monitor, host);  // one at a time
    MSG result = host.wait_for(msg_health_result, 30000);
    ASSERT_EQ(result.message, msg_health_result);
    engine_health_result(&monitor, host, reinterpret_cast<HealthProbe*>(result.lParam));
    EXPECT_FALSE(host.has_message(msg_health_result));

    // Set by hand, so that the change to offline can be seen. With an empty port box the tick
    // makes it at once, without a probe; it refreshes the controls but logs no line, unlike an
    // engine that stops answering.
    monitor.state = engine_ready;
    host.port = L"";
    int refreshes = host.refreshes;
    engine_monitor_tick(&monitor, host);
    EXPECT_FALSE(monitor.probe_in_flight);
    EXPECT_EQ(monitor.state, engine_offline);
    EXPECT_GT(host.refreshes, refreshes);
    EXPECT_TRUE(host.lines.empty());
}

}  // namespace
