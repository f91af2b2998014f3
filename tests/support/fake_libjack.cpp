// A stand-in for libjack.so.0, built only for the tests and loaded through LD_LIBRARY_PATH by a
// test's child process. It lets the capture client meet the failures a real JACK server does
// not show on demand: an activation or deactivation that fails, a library that lacks one of
// the functions the program resolves, xruns, a server that accepts a connection and makes no
// link, and a client that lost its server without being told.
//
// Environment:
//   VELMOR_FAKE_JACK_CALLS       file that gets one line per call that matters to the tests:
//                                "<function> <client name>[ <detail>]"
//   VELMOR_FAKE_JACK_ACTIVATE    result of jack_activate (default 0); a comma-separated list
//                                gives the results of the calls in turn, the last one repeating
//   VELMOR_FAKE_JACK_DEACTIVATE  result of jack_deactivate, the same way
//   VELMOR_FAKE_JACK_XRUNS       xrun callbacks each successful jack_activate fires, from a
//                                thread of its own as a real-time thread would (default 0)
//   VELMOR_FAKE_JACK_CONNECT     "silent": jack_connect gives 0 and makes no link
//   VELMOR_FAKE_JACK_BLIND       the first client opened under this name finds no port by name
// Built with VELMOR_FAKE_JACK_WITHOUT_XRUN, jack_set_xrun_callback is left out.
//
// The graph is the ports the clients registered ("client:port") and the links jack_connect
// made. Clients own no threads, and no process or notification callback is ever called but
// the xrun callback.

#include <jack/jack.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>

struct _jack_client {
    std::string name;
    bool closed = false;
    bool blind = false;
    JackXRunCallback xrun = nullptr;
    void* xrun_arg = nullptr;
};

struct _jack_port {
    std::string name;  // "client:port"
    unsigned long flags = 0;
    const jack_client_t* owner = nullptr;
};

namespace {

// Clients call in from the test's thread and from the xrun thread.
std::mutex lock_;

// Clients and ports stay allocated until the process ends: a use after close must still find
// the "closed" mark, and the program lets ports go with their client, as real JACK does.
// Reachable from here, so the leak checker of a sanitizer build does not count them.
std::deque<jack_client_t>& clients() {
    static auto* all = new std::deque<jack_client_t>;
    return *all;
}
std::deque<jack_port_t>& ports() {
    static auto* all = new std::deque<jack_port_t>;
    return *all;
}
std::set<std::pair<std::string, std::string>>& links() {
    static auto* all = new std::set<std::pair<std::string, std::string>>;
    return *all;
}

void record(const std::string& line) {
    const char* path = std::getenv("VELMOR_FAKE_JACK_CALLS");
    if (path == nullptr) return;
    std::lock_guard lock(lock_);
    if (std::FILE* f = std::fopen(path, "a")) {
        std::fputs((line + "\n").c_str(), f);
        std::fclose(f);
    }
}

// A call on a client after jack_client_close is a fault of the caller, and goes to the file
// for the test to find.
void record(const char* function, const jack_client_t* client, const std::string& detail = {}) {
    std::string line = std::string(function) + " " + (client != nullptr ? client->name : "(null)");
    if (!detail.empty()) line += " " + detail;
    if (client != nullptr && client->closed) line += " AFTER CLOSE";
    record(line);
}

int env_int(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr ? std::atoi(v) : 0;
}

bool env_is(const char* name, const char* value) {
    const char* v = std::getenv(name);
    return v != nullptr && std::strcmp(v, value) == 0;
}

// The `call`th entry (from 0) of a comma-separated list of results, the last one repeating.
int env_int_of_call(const char* name, unsigned call) {
    const char* v = std::getenv(name);
    if (v == nullptr) return 0;
    const std::string list = v;
    std::size_t start = 0;
    for (unsigned i = 0; i < call; ++i) {
        const std::size_t comma = list.find(',', start);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return std::atoi(list.c_str() + start);
}

// Call with lock_ held.
jack_port_t* find_port(const char* name) {
    if (name == nullptr) return nullptr;
    for (jack_port_t& port : ports()) {
        if (port.name == name && !port.owner->closed) return &port;
    }
    return nullptr;
}

}  // namespace

extern "C" {

jack_client_t* jack_client_open(const char* client_name, jack_options_t /*options*/, jack_status_t* status, ...) {
    jack_client_t* client = nullptr;
    {
        std::lock_guard lock(lock_);
        static std::set<std::string> seen;
        const std::string name = client_name != nullptr ? client_name : "";
        const bool blind = env_is("VELMOR_FAKE_JACK_BLIND", name.c_str()) && seen.insert(name).second;
        client = &clients().emplace_back(jack_client_t{name, false, blind});
    }
    if (status != nullptr) *status = static_cast<jack_status_t>(0);
    record("jack_client_open", client);
    return client;
}

int jack_client_close(jack_client_t* client) {
    record("jack_client_close", client);
    std::lock_guard lock(lock_);
    if (client != nullptr) client->closed = true;
    return 0;
}

int jack_client_name_size() { return 65; }
char* jack_get_client_name(jack_client_t* client) { return client->name.data(); }
jack_nframes_t jack_get_sample_rate(jack_client_t* /*client*/) { return 44100; }
jack_nframes_t jack_get_buffer_size(jack_client_t* /*client*/) { return 256; }

jack_port_t* jack_port_register(jack_client_t* client, const char* port_name, const char* /*port_type*/,
                                unsigned long flags, unsigned long /*buffer_size*/) {
    record("jack_port_register", client, port_name);
    std::lock_guard lock(lock_);
    return &ports().emplace_back(jack_port_t{client->name + ":" + (port_name != nullptr ? port_name : ""), flags, client});
}

void* jack_port_get_buffer(jack_port_t* /*port*/, jack_nframes_t /*frames*/) { return nullptr; }

jack_port_t* jack_port_by_name(jack_client_t* client, const char* port_name) {
    std::lock_guard lock(lock_);
    return client->blind ? nullptr : find_port(port_name);
}

int jack_port_connected_to(const jack_port_t* port, const char* port_name) {
    std::lock_guard lock(lock_);
    const std::string other = port_name != nullptr ? port_name : "";
    return links().contains({port->name, other}) || links().contains({other, port->name}) ? 1 : 0;
}

int jack_port_flags(const jack_port_t* port) { return static_cast<int>(port->flags); }
jack_uuid_t jack_port_uuid(const jack_port_t* port) { return reinterpret_cast<std::uintptr_t>(port); }

int jack_connect(jack_client_t* client, const char* source, const char* destination) {
    record("jack_connect", client, std::string(source) + " " + destination);
    std::lock_guard lock(lock_);
    const jack_port_t* from = client->blind ? nullptr : find_port(source);
    const jack_port_t* to = client->blind ? nullptr : find_port(destination);
    if (from == nullptr || to == nullptr || (from->flags & JackPortIsOutput) == 0 || (to->flags & JackPortIsInput) == 0) {
        return -1;
    }
    if (links().contains({from->name, to->name})) return 17;  // EEXIST
    if (!env_is("VELMOR_FAKE_JACK_CONNECT", "silent")) links().insert({from->name, to->name});
    return 0;
}

int jack_activate(jack_client_t* client) {
    static unsigned calls = 0;
    unsigned call = 0;
    {
        std::lock_guard lock(lock_);
        call = calls++;
    }
    record("jack_activate", client);
    const int result = env_int_of_call("VELMOR_FAKE_JACK_ACTIVATE", call);
    if (result == 0 && client->xrun != nullptr) {
        std::thread rt([client, n = env_int("VELMOR_FAKE_JACK_XRUNS")] {
            for (int i = 0; i < n; ++i) client->xrun(client->xrun_arg);
        });
        rt.join();
    }
    return result;
}

int jack_deactivate(jack_client_t* client) {
    static unsigned calls = 0;
    unsigned call = 0;
    {
        std::lock_guard lock(lock_);
        call = calls++;
    }
    record("jack_deactivate", client);
    return env_int_of_call("VELMOR_FAKE_JACK_DEACTIVATE", call);
}

int jack_set_thread_init_callback(jack_client_t* client, JackThreadInitCallback callback, void* /*arg*/) {
    record("jack_set_thread_init_callback", client, callback != nullptr ? "set" : "cleared");
    return 0;
}

void jack_on_info_shutdown(jack_client_t* client, JackInfoShutdownCallback /*callback*/, void* /*arg*/) {
    record("jack_on_info_shutdown", client);
}

int jack_set_process_callback(jack_client_t* client, JackProcessCallback callback, void* /*arg*/) {
    record("jack_set_process_callback", client, callback != nullptr ? "set" : "cleared");
    return 0;
}

int jack_set_freewheel_callback(jack_client_t* /*client*/, JackFreewheelCallback /*callback*/, void* /*arg*/) {
    return 0;
}
int jack_set_buffer_size_callback(jack_client_t* /*client*/, JackBufferSizeCallback /*callback*/, void* /*arg*/) {
    return 0;
}
int jack_set_sample_rate_callback(jack_client_t* /*client*/, JackSampleRateCallback /*callback*/, void* /*arg*/) {
    return 0;
}
int jack_set_client_registration_callback(jack_client_t* /*client*/, JackClientRegistrationCallback /*callback*/,
                                          void* /*arg*/) {
    return 0;
}
int jack_set_port_registration_callback(jack_client_t* /*client*/, JackPortRegistrationCallback /*callback*/,
                                        void* /*arg*/) {
    return 0;
}
int jack_set_port_connect_callback(jack_client_t* /*client*/, JackPortConnectCallback /*callback*/, void* /*arg*/) {
    return 0;
}
int jack_set_graph_order_callback(jack_client_t* /*client*/, JackGraphOrderCallback /*callback*/, void* /*arg*/) {
    return 0;
}

#ifndef VELMOR_FAKE_JACK_WITHOUT_XRUN
int jack_set_xrun_callback(jack_client_t* client, JackXRunCallback callback, void* arg) {
    record("jack_set_xrun_callback", client);
    std::lock_guard lock(lock_);
    client->xrun = callback;
    client->xrun_arg = arg;
    return 0;
}
#endif

void jack_set_error_function(void (* /*func*/)(const char*)) {}
void jack_set_info_function(void (* /*func*/)(const char*)) {}

}  // extern "C"
