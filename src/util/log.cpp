#include "util/log.hpp"

#include <atomic>
#include <deque>
#include <mutex>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>

namespace velmor::log {

namespace {

std::optional<Level> parse_level(std::string_view word) {
    std::string lower(word);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (lower == "off") return Level::off;
    if (lower == "error") return Level::error;
    if (lower == "warn") return Level::warn;
    if (lower == "info") return Level::info;
    if (lower == "debug") return Level::debug;
    if (lower == "trace") return Level::trace;
    return std::nullopt;
}

std::string_view strip(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool covers(std::string_view directive_target, std::string_view target) {
    if (directive_target.empty()) return true;
    if (!target.starts_with(directive_target)) return false;
    const std::string_view rest = target.substr(directive_target.size());
    return rest.empty() || rest.starts_with("::");
}

spdlog::level::level_enum to_spdlog(Level level) {
    switch (level) {
        case Level::off: return spdlog::level::off;
        case Level::error: return spdlog::level::err;
        case Level::warn: return spdlog::level::warn;
        case Level::info: return spdlog::level::info;
        case Level::debug: return spdlog::level::debug;
        case Level::trace: return spdlog::level::trace;
    }
    return spdlog::level::off;
}

// The level name in capitals, left-aligned in five characters.
class LevelFlag final : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        std::string_view name;
        switch (msg.level) {
            case spdlog::level::trace: name = "TRACE"; break;
            case spdlog::level::debug: name = "DEBUG"; break;
            case spdlog::level::info: name = "INFO "; break;
            case spdlog::level::warn: name = "WARN "; break;
            default: name = "ERROR"; break;
        }
        dest.append(name.data(), name.data() + name.size());
    }
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};

std::unique_ptr<spdlog::formatter> make_formatter() {
    auto f = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc, std::string("\n"));
    f->add_flag<LevelFlag>('*').set_pattern("[%Y-%m-%dT%H:%M:%SZ %^%*%$ %n] %v");
    return f;
}

// A target's logger, made on the target's first use and kept for the life of the process.
// Its level (spdlog's own, an atomic) is what a record is checked against before anything
// is formatted.
struct Target {
    std::string name;
    std::shared_ptr<spdlog::logger> logger;
    const Target* older;  // the target made before this one
};

// The targets are few (the k... constants and what a caller names) and never go away, so a
// record finds its target in a list that only grows, without a lock: a new target is
// published with one release store of `newest`. The mutex orders making targets and init.
struct Registry {
    std::mutex mutex;
    Filter filter = Filter::parse("info");
    spdlog::sink_ptr sink;
    std::deque<Target> targets;  // never moves an element
    std::atomic<const Target*> newest{nullptr};

    const Target* find(std::string_view name) const noexcept {
        for (const Target* t = newest.load(std::memory_order_acquire); t != nullptr; t = t->older) {
            if (t->name == name) return t;
        }
        return nullptr;
    }

    void install(Filter f, spdlog::sink_ptr s) {
        std::lock_guard lock(mutex);
        filter = std::move(f);
        sink = std::move(s);
        sink->set_formatter(make_formatter());
        for (Target& t : targets) {
            t.logger->sinks().assign(1, sink);
            t.logger->set_level(to_spdlog(filter.level_for(t.name)));
        }
    }

    spdlog::logger& get(std::string_view target) {
        if (const Target* t = find(target)) return *t->logger;
        std::lock_guard lock(mutex);
        if (const Target* t = find(target)) return *t->logger;  // made by another thread meanwhile
        if (!sink) {
            sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(spdlog::color_mode::automatic);
            sink->set_formatter(make_formatter());
        }
        auto l = std::make_shared<spdlog::logger>(std::string(target), sink);
        l->set_level(to_spdlog(filter.level_for(target)));
        l->flush_on(spdlog::level::trace);
        const Target& made =
            targets.emplace_back(Target{std::string(target), std::move(l), newest.load(std::memory_order_relaxed)});
        newest.store(&made, std::memory_order_release);
        return *made.logger;
    }
};

Registry& registry() {
    // Destroyed after main returns. No thread is left to log by then: the program's own are
    // joined, and libjack's live only while one of the run's JACK clients is open.
    static Registry r;
    return r;
}

}  // namespace

Filter Filter::parse(std::string_view directives) {
    Filter f;
    while (!directives.empty()) {
        const std::size_t comma = directives.find(',');
        const std::string_view item = strip(directives.substr(0, comma));
        directives = comma == std::string_view::npos ? std::string_view{} : directives.substr(comma + 1);
        if (item.empty()) continue;
        const std::size_t eq = item.find('=');
        if (eq == std::string_view::npos) {
            if (auto level = parse_level(item)) {
                f.directives_.push_back({"", *level});
            } else {
                f.directives_.push_back({std::string(item), Level::trace});
            }
            continue;
        }
        const std::string_view name = strip(item.substr(0, eq));
        const std::string_view value = strip(item.substr(eq + 1));
        if (item.find('=', eq + 1) != std::string_view::npos) continue;
        if (auto level = parse_level(value)) f.directives_.push_back({std::string(name), *level});
    }
    if (f.directives_.empty()) f.directives_.push_back({"", Level::error});
    return f;
}

Level Filter::level_for(std::string_view target) const {
    const Directive* best = nullptr;
    for (const Directive& d : directives_) {
        if (!covers(d.target, target)) continue;
        // The longest target wins; among equals the later directive does.
        if (best == nullptr || d.target.size() >= best->target.size()) best = &d;
    }
    return best == nullptr ? Level::off : best->level;
}

Style parse_style(std::string_view value) {
    if (value == "always") return Style::always;
    if (value == "never") return Style::never;
    return Style::automatic;
}

void init(Filter filter, Style style) {
    const auto mode = style == Style::always  ? spdlog::color_mode::always
                      : style == Style::never ? spdlog::color_mode::never
                                              : spdlog::color_mode::automatic;
    registry().install(std::move(filter), std::make_shared<spdlog::sinks::stderr_color_sink_mt>(mode));
}

void init(Filter filter, spdlog::sink_ptr sink) { registry().install(std::move(filter), std::move(sink)); }

spdlog::logger& logger(std::string_view target) { return registry().get(target); }

}  // namespace velmor::log
