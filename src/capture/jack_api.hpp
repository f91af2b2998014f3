#pragma once
// The JACK client library, loaded at run time: the program (and `list-sinks`) must run on a
// machine without it, and the library a client gets is whichever "libjack.so.0" the dynamic
// loader finds (jackd2's, or PipeWire's when its directory is on LD_LIBRARY_PATH).
//
// The library is opened once per process, at the first client open, under the process-wide
// client lock; its functions are resolved once, and its own error and info texts go to the
// log under log::kJack.

#include <jack/jack.h>
#include <jack/types.h>

#include <cstddef>
#include <mutex>
#include <optional>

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

/// The longest client name, in bytes, that the JACK library on this machine takes, or
/// std::nullopt when the library cannot be loaded (load_jack's error then reaches every
/// session). Loads the library like load_jack; takes jack_client_lock() itself.
[[nodiscard]] std::optional<std::size_t> client_name_limit();

/// The message for a text that is not valid UTF-8: where the first bad sequence starts, for
/// the log line that replaces a libjack text the log cannot carry.
[[nodiscard]] std::string utf8_error_text(std::string_view bytes);

}  // namespace velmor::capture
