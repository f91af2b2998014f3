/*
 * Picks the default sender name from HOSTNAME, then the host-name file, then a fixed fallback, and
 * checks the sender and sink names against the sound server's and JACK's limits before a run.
 * default_sender_name() reads the process environment and hands it to the two-argument form, which
 * takes its sources as parameters so they can be supplied directly. check_names returns the first
 * check that fails, each error wrapped in a context naming the refused name.
 */
#include "main/names.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include <fmt/format.h>

#include "sink/module_args.hpp"
#include "util/text.hpp"

namespace velmor::app {

namespace {

// std::nullopt when the file cannot be opened or fails while reading; an empty file gives an empty
// string.
std::optional<std::string> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream content;
    content << in.rdbuf();
    // A read error part way (EIO, a directory) leaves badbit set; an empty file sets failbit
    // on the copy, which is no error.
    if (in.bad()) return std::nullopt;
    return std::move(content).str();
}

}  // namespace

std::string default_sender_name(const std::optional<std::string>& hostname_env, const std::string& hostname_file) {
    if (hostname_env && !hostname_env->empty() && util::is_valid_utf8(*hostname_env)) return *hostname_env;
    if (const auto content = read_file(hostname_file); content && util::is_valid_utf8(*content)) {
        // For example a file holding "studio\n" gives "studio", while one holding only white space
        // falls through to the fallback.
        const std::string_view name = util::trim_text(*content);
        if (!name.empty()) return std::string(name);
    }
    return std::string(kFallbackSenderName);
}

std::string default_sender_name() {
    const char* env = std::getenv("HOSTNAME");
    return default_sender_name(env == nullptr ? std::nullopt : std::optional<std::string>(env), kHostnameFile);
}

util::Result<void> check_names(std::string_view sender, std::string_view sink, bool no_sink,
                               std::optional<std::size_t> jack_name_limit) {
    using util::quoted;
    if (jack_name_limit) {
        // The wiring client has the longest name of the two the sender name makes.
        const std::string wiring = fmt::format("{}-send-wire", sender);
        if (wiring.size() > *jack_name_limit) {
            return util::fail(util::Error(fmt::format("its wiring client {} would have {} bytes, and JACK takes client "
                                                      "names of at most {}: choose a shorter --name",
                                                      quoted(wiring), wiring.size(), *jack_name_limit))
                                  .context(fmt::format("sender name {} is too long for JACK", quoted(sender))));
        }
    }
    // The writability check runs only when a sink is loaded, but the length check below runs even
    // with no_sink, since it depends only on jack_name_limit.
    if (!no_sink && !sink::writable_sink_name(sink)) {
        return util::fail(util::Error(sink::unwritable_reason(sink) + "; choose another --sink-name")
                              .context(fmt::format("sink name {} cannot be given to the sound server", quoted(sink))));
    }
    if (jack_name_limit && sink.size() > *jack_name_limit) {
        return util::fail(util::Error(fmt::format("JACK names the sink's ports after it, and takes client names of at "
                                                  "most {} bytes, not {}: choose a shorter --sink-name",
                                                  *jack_name_limit, sink.size()))
                              .context(fmt::format("sink name {} is too long for JACK", quoted(sink))));
    }
    return {};
}

}  // namespace velmor::app
