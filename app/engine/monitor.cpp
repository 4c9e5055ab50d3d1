/*
 * Tracks whether an engine answers on the chosen port and what it can do. engine_monitor_tick
 * starts health probes on worker threads; a probe comes back to the host window as a message, and
 * engine_health_result turns it into a state. An engine newly found ready is then asked for its
 * properties along the same path. A probe belongs to its creator until the thread starts, then to
 * the thread, and after a successful post to the result handler, which deletes it. The generation
 * and reply counters copied into a probe show what changed while it ran.
 */
#include "app/engine/engine.h"

#include <cstring>
#include <new>

namespace {

uint16_t current_port(EngineHost& host) {
    wchar_t text[16];
    host.port_box_text(text);
    return port_box_parse(text);
}

}  // namespace

// Works on its own probe and does not touch the monitor, which is why the monitor needs no lock.
DWORD WINAPI health_probe_thread(void* parameter) {
    auto* probe = static_cast<HealthProbe*>(parameter);
    probe->result = health_probe(probe->port, probe->timeouts);
    // Once the post succeeds the receiver may already have deleted the probe, so nothing here may
    // read it afterwards.
    if (!PostMessageW(probe->owner, msg_health_result, 0, reinterpret_cast<LPARAM>(probe))) delete probe;
    return 0;
}

// The exit check comes before the busy check, so an engine that dies in the middle of a reply is
// still noticed. The probing steps wait until the reply is over.
void engine_monitor_tick(EngineMonitor* monitor, EngineHost& host) {
    if (engine_reap_if_exited(&monitor->engine)) {
        engine_key_forget(monitor);
        monitor->state = engine_offline;
        host.log_line(engine_text_exited);
        host.controls_refresh();
    }
    // No probe while a reply streams, and never two at once.
    if (host.busy()) return;
    // Asked ahead of the in-flight check, so a slow health probe does not hold back a repeated
    // question about the properties.
    engine_props_ask(monitor, host);
    if (monitor->probe_in_flight) return;
    uint16_t port = current_port(host);
    if (port == 0) {
        monitor->state = engine_offline;
        host.controls_refresh();
        return;
    }
    auto* probe = new (std::nothrow) HealthProbe{.owner = host.window(),
                                                 .port = port,
                                                 .result = health_no_answer,
                                                 .generation = monitor->generation,
                                                 .replies = monitor->replies,
                                                 .timeouts = monitor->probe_timeouts};
    if (!probe) return;  // the next tick tries again
    monitor->probe_in_flight = true;
    // Closing this handle at the end of the scope does not stop the thread, which runs on until
    // its probe is posted.
    qel::UniqueHandle thread(CreateThread(nullptr, 0, health_probe_thread, probe, 0, nullptr));
    if (!thread) {
        delete probe;
        monitor->probe_in_flight = false;
    }
}

namespace {

// An engine that answers /health but never /props is asked this often, then taken as saying nothing.
constexpr uint32_t props_miss_limit = 3;

// When a probe has just found the engine ready, and again while its answer is not known.
void props_probe_start(EngineMonitor* monitor, EngineHost& host, uint16_t port) {
    auto* probe = new (std::nothrow) PropsProbe{.owner = host.window(),
                                                .port = port,
                                                .key = "",
                                                .generation = monitor->generation,
                                                .answer = {},
                                                .timeouts = monitor->probe_timeouts};
    if (!probe) return;  // the context stays the assumed one, and pictures unknown
    // The thread needs its own copy, because an Unload may wipe the monitor's key while the probe
    // is still running.
    strcpy(probe->key, engine_request_key(*monitor, port, host.engine_options()));
    qel::UniqueHandle thread(CreateThread(nullptr, 0, props_probe_thread, probe, 0, nullptr));
    if (!thread) {
        delete probe;
        return;
    }
    monitor->props_in_flight = true;
}

}  // namespace

void engine_health_result(EngineMonitor* monitor, EngineHost& host, HealthProbe* probe) {
    // Cleared before the test for a stale result: a dropped answer must still let the next tick
    // probe again.
    monitor->probe_in_flight = false;
    // A result for another port, or from before a Load, Unload or port edit, no longer counts.
    if (probe->port == current_port(host) && probe->generation == monitor->generation) {
        // An own engine that exits meanwhile is noticed by the tick, which looks at the process.
        const bool overlapped = host.busy() || probe->replies != monitor->replies;
        HealthOutcome outcome =
            health_transition(monitor->state, probe->result, bool(monitor->engine.process), overlapped);
        // Compared before the state is overwritten, so that only the change into ready asks for
        // the properties, not each healthy probe after it.
        bool became_ready = outcome.state == engine_ready && monitor->state != engine_ready;
        monitor->state = outcome.state;
        // Another engine may answer on the same port later without a change of generation, so what
        // was known of this one is dropped here.
        if (outcome.state != engine_ready) {
            monitor->context_tokens = 0;
            monitor->vision = false;
            monitor->vision_generation = props_unknown;
        }
        if (outcome.line) host.log_line(outcome.line);
        if (became_ready) {
            monitor->props_misses = 0;
            props_probe_start(monitor, host, probe->port);
        }
        host.controls_refresh();
    }
    delete probe;
}

void engine_reply_started(EngineMonitor* monitor) {
    ++monitor->replies;
}

DWORD WINAPI props_probe_thread(void* parameter) {
    auto* probe = static_cast<PropsProbe*>(parameter);
    probe->answer = props_probe(probe->port, probe->key, probe->timeouts);
    if (!PostMessageW(probe->owner, msg_props_result, 0, reinterpret_cast<LPARAM>(probe))) delete probe;
    return 0;
}

void engine_props_result(EngineMonitor* monitor, EngineHost& host, PropsProbe* probe) {
    monitor->props_in_flight = false;
    const bool current =
        probe->port == current_port(host) && probe->generation == monitor->generation && monitor->state == engine_ready;
    // No answer at all (a timeout on a busy computer, say): the next tick asks again.
    if (current && !probe->answer.answered && ++monitor->props_misses < props_miss_limit) {
        // Misses one and two end here with nothing recorded, so the tick asks again. The third
        // goes on below and stamps the generation, after which the properties count as known and
        // the asking stops.
        delete probe;
        return;
    }
    if (current) {
        // Read through the accessors, which also weigh state and generation, so the controls
        // refresh only when a value that readers see has changed.
        const uint32_t context_before = engine_context_tokens(*monitor);
        const bool vision_before = engine_vision(*monitor);
        // Zero means the answer gave no size, and a size learnt earlier is then kept.
        if (probe->answer.context_tokens) {
            monitor->context_tokens = probe->answer.context_tokens;
            monitor->context_generation = monitor->generation;
        }
        monitor->vision = probe->answer.vision;
        monitor->vision_generation = monitor->generation;
        if (engine_context_tokens(*monitor) != context_before || engine_vision(*monitor) != vision_before)
            host.controls_refresh();
    }
    delete probe;
}

// The stored number may belong to an earlier generation, so readers should come through here; 0
// means the size is not known.
uint32_t engine_context_tokens(const EngineMonitor& monitor) {
    return monitor.state == engine_ready && monitor.context_generation == monitor.generation
               ? monitor.context_tokens
               : 0;
}

bool engine_vision(const EngineMonitor& monitor) {
    return engine_props_known(monitor) && monitor.vision;
}

bool engine_props_known(const EngineMonitor& monitor) {
    return monitor.state == engine_ready && monitor.vision_generation == monitor.generation;
}

void engine_props_ask(EngineMonitor* monitor, EngineHost& host) {
    if (monitor->state != engine_ready || engine_props_known(*monitor) || monitor->props_in_flight) return;
    const uint16_t port = current_port(host);
    if (port != 0) props_probe_start(monitor, host, port);
}

// Takes a size learnt outside the properties probe. It counts until the generation changes or a
// health result other than ready sets it back to 0.
void engine_context_learned(EngineMonitor* monitor, uint32_t context_tokens) {
    monitor->context_tokens = context_tokens;
    monitor->context_generation = monitor->generation;
}

void engine_key_forget(EngineMonitor* monitor) {
    SecureZeroMemory(monitor->key, sizeof monitor->key);
    // Port 0 is not a port that requests go to, so the wiped key can no longer be chosen.
    monitor->key_port = 0;
}

// The engine's own key goes only to the port it was started on. With key_port 8080, a request to
// 8081 gets the key from the options, as does any request when no engine is held. The pointer
// leads into the monitor or the options and is good only as long as they are.
const char* engine_request_key(const EngineMonitor& monitor, uint16_t port, const EngineOptions& options) {
    return monitor.engine.process && monitor.key_port == port ? monitor.key : options.api_key;
}
