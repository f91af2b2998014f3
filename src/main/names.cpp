#include "main/names.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include "util/text.hpp"

namespace velmor::app {

namespace {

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
        const std::string_view name = util::trim_text(*content);
        if (!name.empty()) return std::string(name);
    }
    return std::string(kFallbackSenderName);
}

std::string default_sender_name() {
    const char* env = std::getenv("HOSTNAME");
    return default_sender_name(env == nullptr ? std::nullopt : std::optional<std::string>(env), kHostnameFile);
}

}  // namespace velmor::app
