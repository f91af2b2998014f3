#include "capture/jack_api.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/log.hpp"
#include "util/text.hpp"

namespace velmor::capture {
namespace {

// libjack may call these on any of its threads, with any bytes. jackd2's libjack calls them
// on the calling thread and on its own threads (a client's notification thread, its message
// thread), which live only while one of its clients is open: the run closes its clients
// before main returns, so nothing calls into the log after that. PipeWire's libjack keeps the
// functions and never calls them.
void forward_jack_error(const char* text) noexcept {
    try {
        const std::string_view s = text != nullptr ? text : "";
        if (util::is_valid_utf8(s)) {
            log::error(log::kJack, "{}", s);
        } else {
            log::error(log::kJack, "failed to log to JACK error: {}", utf8_error_text(s));
        }
    } catch (...) {
        // A log line that cannot be written is not worth stopping libjack's thread for.
    }
}

void forward_jack_info(const char* text) noexcept {
    try {
        const std::string_view s = text != nullptr ? text : "";
        if (util::is_valid_utf8(s)) {
            log::info(log::kJack, "{}", s);
        } else {
            log::error(log::kJack, "failed to log to JACK info: {}", utf8_error_text(s));
        }
    } catch (...) {
    }
}

template <typename F>
bool resolve(void* lib, F& slot, const char* name, std::string& missing) {
    // dlsym hands back an object pointer; POSIX guarantees it converts to a function pointer.
    void* sym = ::dlsym(lib, name);
    if (sym == nullptr) {
        if (missing.empty()) {
            const char* why = ::dlerror();
            missing = why != nullptr ? why : std::string("symbol ") + name + " not found";
        }
        return false;
    }
    slot = reinterpret_cast<F>(sym);
    return true;
}

util::Result<const JackApi*> open_library() {
    log::info(log::kCapture, "Loading jack from {}.", kJackLibrary);
    ::dlerror();
    void* lib = ::dlopen(kJackLibrary, RTLD_LAZY);
    if (lib == nullptr) {
        const char* why = ::dlerror();
        return util::fail(fmt::format("library error {}", why != nullptr
                                                              ? why
                                                              : "dlopen failed, but system did not report the error"));
    }
    // Plain function pointers, filled once under the client lock and read by every later
    // caller; nothing to release.
    static JackApi api{};
    std::string missing;
    bool ok = true;
#define VELMOR_JACK_RESOLVE(field, symbol) ok = resolve(lib, api.field, #symbol, missing) && ok
    VELMOR_JACK_RESOLVE(client_open, jack_client_open);
    VELMOR_JACK_RESOLVE(client_close, jack_client_close);
    VELMOR_JACK_RESOLVE(client_name_size, jack_client_name_size);
    VELMOR_JACK_RESOLVE(get_client_name, jack_get_client_name);
    VELMOR_JACK_RESOLVE(get_sample_rate, jack_get_sample_rate);
    VELMOR_JACK_RESOLVE(get_buffer_size, jack_get_buffer_size);
    VELMOR_JACK_RESOLVE(port_register, jack_port_register);
    VELMOR_JACK_RESOLVE(port_get_buffer, jack_port_get_buffer);
    VELMOR_JACK_RESOLVE(port_by_name, jack_port_by_name);
    VELMOR_JACK_RESOLVE(port_connected_to, jack_port_connected_to);
    VELMOR_JACK_RESOLVE(port_flags, jack_port_flags);
    VELMOR_JACK_RESOLVE(port_uuid, jack_port_uuid);
    VELMOR_JACK_RESOLVE(connect, jack_connect);
    VELMOR_JACK_RESOLVE(activate, jack_activate);
    VELMOR_JACK_RESOLVE(deactivate, jack_deactivate);
    VELMOR_JACK_RESOLVE(set_thread_init_callback, jack_set_thread_init_callback);
    VELMOR_JACK_RESOLVE(on_info_shutdown, jack_on_info_shutdown);
    VELMOR_JACK_RESOLVE(set_process_callback, jack_set_process_callback);
    VELMOR_JACK_RESOLVE(set_freewheel_callback, jack_set_freewheel_callback);
    VELMOR_JACK_RESOLVE(set_buffer_size_callback, jack_set_buffer_size_callback);
    VELMOR_JACK_RESOLVE(set_sample_rate_callback, jack_set_sample_rate_callback);
    VELMOR_JACK_RESOLVE(set_client_registration_callback, jack_set_client_registration_callback);
    VELMOR_JACK_RESOLVE(set_port_registration_callback, jack_set_port_registration_callback);
    VELMOR_JACK_RESOLVE(set_port_connect_callback, jack_set_port_connect_callback);
    VELMOR_JACK_RESOLVE(set_graph_order_callback, jack_set_graph_order_callback);
    VELMOR_JACK_RESOLVE(set_xrun_callback, jack_set_xrun_callback);
    VELMOR_JACK_RESOLVE(set_error_function, jack_set_error_function);
    VELMOR_JACK_RESOLVE(set_info_function, jack_set_info_function);
#undef VELMOR_JACK_RESOLVE
    if (!ok) {
        ::dlclose(lib);
        return util::fail("library error " + missing);
    }
    std::string optional;
    (void)resolve(lib, api.client_real_time_priority, "jack_client_real_time_priority", optional);
    (void)resolve(lib, api.acquire_real_time_scheduling, "jack_acquire_real_time_scheduling", optional);
    api.set_error_function(&forward_jack_error);
    api.set_info_function(&forward_jack_info);
    return &api;
}

}  // namespace

std::mutex& jack_client_lock() {
    static std::mutex lock;
    return lock;
}

util::Result<const JackApi*> load_jack() {
    // Once per process, success or failure: an unopenable library stays unopenable. Every
    // caller runs before the end of main (the run's clients are closed by then); the library
    // itself is never closed, since libjack is not made to be unloaded.
    static std::optional<util::Result<const JackApi*>> loaded;
    if (!loaded) loaded = open_library();
    return *loaded;
}

namespace {

// Every JackClientHandle with its client open or closed early, in the order they opened.
// Guarded by jack_client_lock().
std::vector<JackClientHandle*>& handles() {
    static std::vector<JackClientHandle*> all;
    return all;
}

// Out of line, so that in ThreadSanitizer's stacks the handle's own function is the frame that
// calls into the library (an uninstrumented callee leaves no frame of its own): the test
// suppressions name that frame for the library's races while a client closes.
[[gnu::noinline]] void close_client(const JackApi& api, jack_client_t* client) noexcept {
    api.client_close(client);
}

}  // namespace

void JackClientHandle::close_lost() noexcept {
    auto& all = handles();
    // Handles closed by an earlier sweep stay listed until their owners release them.
    if (std::none_of(all.begin(), all.end(),
                     [](const JackClientHandle* h) { return h->client_ != nullptr && h->told_gone_.load(); })) {
        return;
    }
    for (JackClientHandle* h : all) {
        if (h->client_ != nullptr) close_client(*h->api_, std::exchange(h->client_, nullptr));
    }
}

util::Result<JackClientHandle::Opened> JackClientHandle::open(const std::string& name) {
    std::lock_guard lock(jack_client_lock());
    auto loaded = load_jack();
    if (!loaded) return util::fail(std::move(loaded.error()));
    close_lost();
    Opened opened{.api = *loaded, .handle = {}, .status = {}};
    jack_status_t raw{};
    jack_client_t* client = opened.api->client_open(name.c_str(), JackNoStartServer, &raw);
    opened.status = ClientStatus::from_raw(static_cast<std::uint32_t>(raw));
    if (client != nullptr) {
        opened.handle.reset(new JackClientHandle(opened.api, client));
        handles().push_back(opened.handle.get());
    }
    return opened;
}

JackClientHandle::~JackClientHandle() {
    std::lock_guard lock(jack_client_lock());
    if (client_ != nullptr) close_client(*api_, client_);
    auto& all = handles();
    all.erase(std::find(all.begin(), all.end(), this));
}

std::optional<std::size_t> client_name_limit() {
    std::lock_guard lock(jack_client_lock());
    auto loaded = load_jack();
    if (!loaded) return std::nullopt;
    // jack_client_name_size() counts the terminating zero, and jackd2's libjack reports one
    // more than its server takes (65 for 63 characters); PipeWire's reports 257 and takes 256.
    // The smaller reading holds for both.
    const int size = (*loaded)->client_name_size();
    return size >= 2 ? static_cast<std::size_t>(size - 2) : 0;
}

std::string utf8_error_text(std::string_view bytes) {
    // The longest valid prefix ends where the first bad sequence starts. The texts are short.
    std::size_t valid_up_to = 0;
    for (std::size_t i = 1; i <= bytes.size(); ++i) {
        if (util::is_valid_utf8(bytes.substr(0, i))) valid_up_to = i;
    }
    return fmt::format("invalid utf-8 sequence from index {}", valid_up_to);
}

}  // namespace velmor::capture

#if defined(__SANITIZE_ADDRESS__)
// Sanitizer builds only. PipeWire's libjack keeps the memory of a client's ports after
// jack_client_close, whether or not they were unregistered first (the run therefore keeps its
// one capture client, see Capture); the leak is in that library, where LeakSanitizer's stacks
// end.
extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions() {
    return "leak:pipewire-0.3/jack/libjack.so\n"
           "leak:libpipewire-0.3.so\n";
}
#endif
