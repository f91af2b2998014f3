/*
 * Tells a user whose JACK client open reached no server that PipeWire is running but they started
 * without pw-jack. pw_jack_hint finds the file the loaded libjack came from and stops if that path
 * is PipeWire's; otherwise it probes for a live PipeWire daemon by connecting to its Unix socket,
 * and returns the hint line only when that connection succeeds.
 */
#include "capture/jack_hint.hpp"

#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "util/fd.hpp"

namespace velmor::capture {

namespace {

// An empty variable counts as unset, so an empty PIPEWIRE_REMOTE falls back to "pipewire-0"
// instead of a path ending in "/".
const char* non_empty_env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : nullptr;
}

}  // namespace

std::optional<std::string> library_path_of(const void* symbol) {
    Dl_info info{};
    if (::dladdr(symbol, &info) == 0 || info.dli_fname == nullptr) return std::nullopt;
    std::error_code ec;
    // When the name cannot be resolved, the loader's own name is returned as it stands.
    const auto resolved = std::filesystem::canonical(info.dli_fname, ec);
    return ec ? std::string(info.dli_fname) : resolved.string();
}

bool is_pipewire_jack_path(std::string_view path) { return path.find("/pipewire-0.3/jack/") != std::string_view::npos; }

bool pipewire_running() {
    const char* remote = non_empty_env("PIPEWIRE_REMOTE");
    std::string path;
    // Only an absolute remote name is taken whole; a relative one is joined to the runtime
    // directory.
    if (remote != nullptr && remote[0] == '/') {
        path = remote;
    } else {
        const char* dir = non_empty_env("PIPEWIRE_RUNTIME_DIR");
        if (dir == nullptr) dir = non_empty_env("XDG_RUNTIME_DIR");
        if (dir == nullptr) return false;
        path = fmt::format("{}/{}", dir, remote != nullptr ? remote : "pipewire-0");
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The memcpy below also copies the terminating zero, so the path must be at least one byte
    // shorter than sun_path.
    if (path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const util::Fd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket) return false;
    // A daemon accepts at once; a stale socket file refuses the connection.
    return ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

std::optional<std::string> pw_jack_hint(const JackApi& api) {
    // A function pointer converts to an object pointer on POSIX systems, as dladdr needs.
    const auto path = library_path_of(reinterpret_cast<const void*>(api.client_open));
    // An unknown library path does not stop the hint; the message then names kJackLibrary instead.
    if (path && is_pipewire_jack_path(*path)) return std::nullopt;
    if (!pipewire_running()) return std::nullopt;
    return fmt::format(
        "PipeWire is running, but the JACK library in use ({}) is not PipeWire's: start the program through "
        "pw-jack, e.g. `pw-jack velmor-broadcaster connect ...`",
        path ? *path : std::string(kJackLibrary));
}

}  // namespace velmor::capture
