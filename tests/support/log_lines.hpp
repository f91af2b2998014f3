#pragma once
// Test helper: collects the program's log lines (in the program's own layout) in memory.
// One capture per test program, installed before any thread logs; clear() between tests.

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "util/log.hpp"

namespace velmor::test {

class LineSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    [[nodiscard]] std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t buf;
        formatter_->format(msg, buf);
        std::string line(buf.data(), buf.size());
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        lines_.push_back(std::move(line));
    }
    void flush_() override {}

private:
    std::vector<std::string> lines_;
};

/// The process-wide capture; the first call installs it with the filter "info".
inline LineSink& log_lines() {
    static const std::shared_ptr<LineSink> sink = [] {
        auto s = std::make_shared<LineSink>();
        log::init(log::Filter::parse("info"), s);
        return s;
    }();
    return *sink;
}

/// The message part of the captured lines (after "] "), in order.
inline std::vector<std::string> log_messages() {
    std::vector<std::string> out;
    for (const std::string& line : log_lines().lines()) {
        const std::size_t at = line.find("] ");
        out.push_back(at == std::string::npos ? line : line.substr(at + 2));
    }
    return out;
}

/// How many captured messages contain `text`.
inline long count_messages(std::string_view text) {
    const auto messages = log_messages();
    return std::count_if(messages.begin(), messages.end(),
                         [&](const std::string& m) { return m.find(text) != std::string::npos; });
}

/// Waits up to `timeout` for a message containing `text`.
inline bool wait_for_message(std::string_view text, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (count_messages(text) > 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return count_messages(text) > 0;
}

}  // namespace velmor::test
