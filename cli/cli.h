// qel-cli: one prompt to an engine already running on 127.0.0.1, one blocking exchange.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr size_t cli_error_capacity = 256;

// Limits of one exchange, in milliseconds.
struct ExchangeTimeouts {
    int resolve;
    int connect;
    int send;
    int receive;
    uint64_t deadline;  // for the whole exchange, tested before each read
};

inline constexpr ExchangeTimeouts cli_timeouts = {3000, 3000, 10000, 90000, 120000};

// Gives 1 with the reply text (heap, freed with free()) or 0 with one sentence in `error`. `key`, when
// not null or empty, goes with the request as the engine's API key, as engine_api_key_parse took it.
int cli_exchange(uint32_t port, const char* key, const char* body, char** reply, char* error,
                 size_t error_size);
int cli_exchange_within(const ExchangeTimeouts& timeouts, uint32_t port, const char* key, const char* body,
                        char** reply, char* error, size_t error_size);

struct CliTransport {
    const char* name;
    int (*exchange)(uint32_t port, const char* key, const char* body, char** reply, char* error,
                    size_t error_size);
};

inline constexpr CliTransport cli_transport = {"Local HTTP", cli_exchange};

// The PORT argument, 1 to 65,535, read as base-10 strtol does; 0 when it is not a valid port.
uint32_t cli_parse_port(const char* text);
