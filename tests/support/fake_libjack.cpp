// A stand-in for libjack.so.0, built only for the tests and loaded through LD_LIBRARY_PATH by a
// test's child process. It lets the capture client meet the failures a real JACK server does
// not show on demand: an activation or deactivation that fails, and a library that lacks one
// of the functions the program resolves.
//
// Environment:
//   VELMOR_FAKE_JACK_CALLS       file that gets one line per call that matters to the tests:
//                                "<function> <client name>[ <detail>]"
//   VELMOR_FAKE_JACK_ACTIVATE    result of jack_activate (default 0); a comma-separated list
//                                gives the results of the calls in turn, the last one repeating
//   VELMOR_FAKE_JACK_DEACTIVATE  result of jack_deactivate (default 0)
// Built with VELMOR_FAKE_JACK_WITHOUT_XRUN, jack_set_xrun_callback is left out.
//
// No JACK graph exists: clients own no threads, no callback is ever called, and no port can be
// found by name, so a wiring client gives up after its passes.

#include <jack/jack.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>

struct _jack_client {
    std::string name;
    bool closed = false;
};

struct _jack_port {
    std::string name;
};

namespace {

// The wiring client calls in from a thread of its own.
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

}  // namespace

extern "C" {

jack_client_t* jack_client_open(const char* client_name, jack_options_t /*options*/, jack_status_t* status, ...) {
    jack_client_t* client = nullptr;
    {
        std::lock_guard lock(lock_);
        client = &clients().emplace_back(jack_client_t{client_name != nullptr ? client_name : "", false});
    }
    if (status != nullptr) *status = static_cast<jack_status_t>(0);
    record("jack_client_open", client);
    return client;
}

int jack_client_close(jack_client_t* client) {
    record("jack_client_close", client);
    if (client != nullptr) client->closed = true;
    return 0;
}

int jack_client_name_size() { return 65; }
char* jack_get_client_name(jack_client_t* client) { return client->name.data(); }
jack_nframes_t jack_get_sample_rate(jack_client_t* /*client*/) { return 44100; }
jack_nframes_t jack_get_buffer_size(jack_client_t* /*client*/) { return 256; }

jack_port_t* jack_port_register(jack_client_t* client, const char* port_name, const char* /*port_type*/,
                                unsigned long /*flags*/, unsigned long /*buffer_size*/) {
    record("jack_port_register", client, port_name);
    std::lock_guard lock(lock_);
    return &ports().emplace_back(jack_port_t{port_name != nullptr ? port_name : ""});
}

void* jack_port_get_buffer(jack_port_t* /*port*/, jack_nframes_t /*frames*/) { return nullptr; }
jack_port_t* jack_port_by_name(jack_client_t* /*client*/, const char* /*port_name*/) { return nullptr; }
int jack_port_connected_to(const jack_port_t* /*port*/, const char* /*port_name*/) { return 0; }
int jack_port_flags(const jack_port_t* /*port*/) { return 0; }
int jack_connect(jack_client_t* /*client*/, const char* /*source*/, const char* /*destination*/) { return -1; }

int jack_activate(jack_client_t* client) {
    static unsigned calls = 0;
    unsigned call = 0;
    {
        std::lock_guard lock(lock_);
        call = calls++;
    }
    record("jack_activate", client);
    return env_int_of_call("VELMOR_FAKE_JACK_ACTIVATE", call);
}

int jack_deactivate(jack_client_t* client) {
    record("jack_deactivate", client);
    return env_int("VELMOR_FAKE_JACK_DEACTIVATE");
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
int jack_set_xrun_callback(jack_client_t* client, JackXRunCallback /*callback*/, void* /*arg*/) {
    record("jack_set_xrun_callback", client);
    return 0;
}
#endif

void jack_set_error_function(void (* /*func*/)(const char*)) {}
void jack_set_info_function(void (* /*func*/)(const char*)) {}

}  // extern "C"
