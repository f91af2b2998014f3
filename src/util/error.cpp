/*
 * Keeps an error as a chain of messages, outermost first. context prepends a layer, joined writes
 * the chain on one line separated by ": ", and report puts the first message alone with its causes
 * beneath, indented. from_errno and last_os_error build the innermost message from the system's
 * text for an errno value.
 */
#include "util/error.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace velmor::util {

Error::Error(std::string message) { chain_.push_back(std::move(message)); }

Error Error::from_errno(int err) { return Error(sys_error_text(err)); }

Error Error::last_os_error() { return from_errno(errno); }

Error Error::context(std::string outer) && {
    // Inserting at the front keeps the context added last in first place, both in joined and in
    // report.
    chain_.insert(chain_.begin(), std::move(outer));
    return std::move(*this);
}

Error Error::context(std::string outer) const& {
    Error copy = *this;
    return std::move(copy).context(std::move(outer));
}

std::string Error::joined() const {
    std::string out;
    for (std::size_t i = 0; i < chain_.size(); ++i) {
        if (i != 0) out += ": ";
        out += chain_[i];
    }
    return out;
}

namespace {

// Appends `text`, putting `indent` before every line after the first.
void append_indented(std::string& out, std::string_view text, std::string_view indent) {
    std::size_t start = 0;
    while (true) {
        const std::size_t nl = text.find('\n', start);
        out.append(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
        if (nl == std::string_view::npos) break;
        out += '\n';
        out += indent;
        start = nl + 1;
    }
}

}  // namespace

std::string Error::report() const {
    std::string out = chain_.front();
    if (chain_.size() == 1) return out;
    out += "\n\nCaused by:";
    if (chain_.size() == 2) {
        out += "\n    ";
        append_indented(out, chain_[1], "    ");
        return out;
    }
    for (std::size_t i = 1; i < chain_.size(); ++i) {
        // Causes are numbered from 0 and right-aligned in five columns, so a three-message chain
        // prints "    0: " and "    1: ". The seven-space indent puts continuation lines under the
        // text.
        out += fmt::format("\n{:>5}: ", i - 1);
        append_indented(out, chain_[i], "       ");
    }
    return out;
}

std::string sys_error_text(int err) {
    char buf[256];
    // GNU strerror_r returns the text, which may or may not live in buf.
    const char* text = ::strerror_r(err, buf, sizeof buf);
    return fmt::format("{} (os error {})", text, err);
}

}  // namespace velmor::util
