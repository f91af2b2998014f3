#pragma once
// Test helper: the program's log lines, captured in memory for the lifetime of a LogCapture
// (one at a time; the logger is process-wide). Link velmor_util.

#include <sstream>
#include <string>
#include <vector>

#include <spdlog/sinks/ostream_sink.h>

#include "util/log.hpp"

namespace velmor::test {

// Captures the log lines, without their time stamps: "WARN  velmor_broadcaster::net] ...".
class LogCapture {
public:
    LogCapture() {
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_, true);
        velmor::log::init(velmor::log::Filter::parse("info"), sink);
    }
    // Back to standard error before the captured stream goes away.
    ~LogCapture() { velmor::log::init(velmor::log::Filter::parse("info"), velmor::log::Style::never); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::istringstream in(out_.str());
        for (std::string line; std::getline(in, line);) {
            const std::size_t z = line.find("Z ");
            out.push_back(z == std::string::npos ? line : line.substr(z + 2));
        }
        return out;
    }

private:
    std::ostringstream out_;
};

}  // namespace velmor::test
