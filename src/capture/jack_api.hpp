#pragma once
// The JACK client library, loaded at run time: the program (and `list-sinks`) must run on a
// machine without it, and the library a client gets is whichever "libjack.so.0" the dynamic
// loader finds (jackd2's, or PipeWire's when its directory is on LD_LIBRARY_PATH).
//
// The library is opened once per process, at the first client open, under the process-wide
// client lock; its functions are resolved once, and its own error and info texts go to the
// log under log::kJack.

#include <jack/jack.h>
#include <jack/thread.h>
#include <jack/types.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "capture/client_status.hpp"
#include "util/error.hpp"

namespace velmor::capture {

/// libjack's functions this program calls, resolved once. The JACK headers supply only the
/// types; nothing is linked against libjack.
struct JackApi {
    decltype(&::jack_client_open) client_open;
    decltype(&::jack_client_close) client_close;
    decltype(&::jack_client_name_size) client_name_size;
    decltype(&::jack_get_client_name) get_client_name;
    decltype(&::jack_get_sample_rate) get_sample_rate;
    decltype(&::jack_get_buffer_size) get_buffer_size;
    decltype(&::jack_port_register) port_register;
    decltype(&::jack_port_get_buffer) port_get_buffer;
    decltype(&::jack_port_by_name) port_by_name;
    decltype(&::jack_port_connected_to) port_connected_to;
    decltype(&::jack_port_flags) port_flags;
    decltype(&::jack_port_uuid) port_uuid;
    decltype(&::jack_connect) connect;
    decltype(&::jack_activate) activate;
    decltype(&::jack_deactivate) deactivate;
    decltype(&::jack_set_thread_init_callback) set_thread_init_callback;
    decltype(&::jack_on_info_shutdown) on_info_shutdown;
    decltype(&::jack_set_process_callback) set_process_callback;
    decltype(&::jack_set_freewheel_callback) set_freewheel_callback;
    decltype(&::jack_set_buffer_size_callback) set_buffer_size_callback;
    decltype(&::jack_set_sample_rate_callback) set_sample_rate_callback;
    decltype(&::jack_set_client_registration_callback) set_client_registration_callback;
    decltype(&::jack_set_port_registration_callback) set_port_registration_callback;
    decltype(&::jack_set_port_connect_callback) set_port_connect_callback;
    decltype(&::jack_set_graph_order_callback) set_graph_order_callback;
    decltype(&::jack_set_xrun_callback) set_xrun_callback;
    decltype(&::jack_set_error_function) set_error_function;
    decltype(&::jack_set_info_function) set_info_function;
    // Optional: null when the library lacks them; the sender then runs at normal priority.
    decltype(&::jack_client_real_time_priority) client_real_time_priority = nullptr;
    decltype(&::jack_acquire_real_time_scheduling) acquire_real_time_scheduling = nullptr;
};

/// The file name the library is opened under.
inline constexpr const char* kJackLibrary = "libjack.so.0";

/// The one lock of the program: it serialises opening (with the library start-up),
/// activating, deactivating and closing JACK clients, of the capture and the wiring client.
[[nodiscard]] std::mutex& jack_client_lock();

/// The library, opened and resolved at the first call, which logs where it was loaded from
/// and then routes libjack's own texts to the log. When it cannot be opened, this and every
/// later call give the same error, with the loader's message. Call with jack_client_lock()
/// held.
[[nodiscard]] util::Result<const JackApi*> load_jack();

/// One JACK client of this program, from jack_client_open to jack_client_close. Every open one
/// is on a process-wide list, because of what jackd2's libjack does once a server is gone: at
/// the next jack_client_open it closes and frees every client of that server by itself, and a
/// later jack_client_close of one of them touches freed memory. So before any client opens,
/// every client of ours is closed as soon as one of them has been told that its server is
/// gone (a process talks to one server: one told means all are lost). The owners find their
/// handle closed and open anew. Main thread only, but for mark_gone().
class JackClientHandle {
public:
    struct Opened {
        const JackApi* api = nullptr;
        /// Null when the server refused the client; `status` says why.
        std::unique_ptr<JackClientHandle> handle;
        ClientStatus status;
    };
    /// Loads the library, closes the clients of a lost server, then opens client `name` with
    /// JackNoStartServer (all under jack_client_lock()). Error: the library's, when it cannot
    /// be loaded.
    [[nodiscard]] static util::Result<Opened> open(const std::string& name);

    JackClientHandle(const JackClientHandle&) = delete;
    JackClientHandle& operator=(const JackClientHandle&) = delete;
    /// Closes the client if it is still open (under jack_client_lock()).
    ~JackClientHandle();

    /// The client; null once it was closed because its server went away.
    [[nodiscard]] jack_client_t* get() const noexcept { return client_; }
    [[nodiscard]] const JackApi& api() const noexcept { return *api_; }
    /// Any thread (a shutdown callback): the server said this client is gone.
    void mark_gone() noexcept { told_gone_.store(true); }
    /// Told it is gone, or closed since because another client was.
    [[nodiscard]] bool gone() const noexcept { return client_ == nullptr || told_gone_.load(); }

private:
    JackClientHandle(const JackApi* api, jack_client_t* client) noexcept : api_(api), client_(client) {}
    // With jack_client_lock() held: when one client of ours was told its server is gone, every
    // one still open is closed.
    static void close_lost() noexcept;

    const JackApi* api_;
    jack_client_t* client_;
    std::atomic<bool> told_gone_{false};
};

/// The longest client name, in bytes, that the JACK library on this machine takes, or
/// std::nullopt when the library cannot be loaded (load_jack's error then reaches every
/// session). Loads the library like load_jack; takes jack_client_lock() itself.
[[nodiscard]] std::optional<std::size_t> client_name_limit();

/// The message for a text that is not valid UTF-8: where the first bad sequence starts, for
/// the log line that replaces a libjack text the log cannot carry.
[[nodiscard]] std::string utf8_error_text(std::string_view bytes);

}  // namespace velmor::capture
