// Values fixed when the program is built. The service address has no
// runtime override in the shipped program; the test variant of the program
// lets its test suite point it at a fake service and shorten its waits.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vostrelin {

inline constexpr std::string_view SIGNUP_URL = "https://vostrelin.example/signup";
inline constexpr std::string_view WEBSITE_URL = "https://vostrelin.example";

std::string service_host();
uint16_t service_port();

// How long one second of the retry delay lasts.
std::chrono::milliseconds retry_delay_second();

// Bytes all the local queues of a session may hold together before the
// tunnel waits for room (128 MiB).
size_t session_queue_bytes();

// The window over which the local services are judged while the tunnel
// waits for room in full queues (5 s).
std::chrono::milliseconds local_take_window();

// The UDP idle sweep: how often it looks, and how long an id may stay
// without a datagram in either direction (milliseconds).
std::chrono::milliseconds udp_sweep_period();
uint64_t udp_idle_limit_ms();

// How long the inspector waits for a connection's request head, when this
// variant of the program sets it; otherwise the inspector's own time-out.
std::optional<std::chrono::milliseconds> inspector_head_timeout();
// The same for the wait on a client that takes no byte of its answer.
std::optional<std::chrono::milliseconds> inspector_write_timeout();

}  // namespace vostrelin
