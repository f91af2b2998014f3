#include "sink/server_text.hpp"

#include <limits>

#include <nlohmann/json.hpp>

#include "util/decimal.hpp"

namespace velmor::sink {

namespace {

std::optional<std::uint32_t> index_of(const nlohmann::json& value) {
    if (!value.is_number_unsigned()) return std::nullopt;
    const auto n = value.get<std::uint64_t>();
    if (n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(n);
}

}  // namespace

util::Result<std::vector<ListedSink>> parse_sink_list(std::string_view json) {
    nlohmann::json list;
    try {
        list = nlohmann::json::parse(json);
    } catch (const nlohmann::json::parse_error& e) {
        return util::fail(std::string("not JSON: ") + e.what());
    }
    if (!list.is_array()) return util::fail("not a list of sinks");
    std::vector<ListedSink> sinks;
    sinks.reserve(list.size());
    for (const auto& entry : list) {
        if (!entry.is_object()) return util::fail("not a list of sinks");
        const auto name = entry.find("name");
        const auto index = entry.find("index");
        if (name == entry.end() || !name->is_string() || index == entry.end() || !index_of(*index)) {
            return util::fail("a sink without a name or an index");
        }
        ListedSink sink;
        sink.index = *index_of(*index);
        sink.name = name->get<std::string>();
        if (const auto module = entry.find("owner_module"); module != entry.end()) sink.module = index_of(*module);
        if (const auto properties = entry.find("properties"); properties != entry.end() && properties->is_object()) {
            for (const auto& [key, value] : properties->items()) {
                if (value.is_string()) sink.properties.emplace(key, value.get<std::string>());
            }
        }
        sinks.push_back(std::move(sink));
    }
    return sinks;
}

std::optional<ServerEvent> parse_server_event(std::string_view line) {
    // Event 'KIND' on FACILITY #INDEX
    constexpr std::string_view kStart = "Event '";
    if (!line.starts_with(kStart)) return std::nullopt;
    line.remove_prefix(kStart.size());
    const std::size_t quote = line.find('\'');
    if (quote == std::string_view::npos) return std::nullopt;
    const std::string_view kind = line.substr(0, quote);
    ServerEvent event;
    if (kind == "new") {
        event.kind = ServerEvent::Kind::added;
    } else if (kind == "change") {
        event.kind = ServerEvent::Kind::changed;
    } else if (kind == "remove") {
        event.kind = ServerEvent::Kind::removed;
    } else {
        return std::nullopt;
    }
    line.remove_prefix(quote + 1);
    constexpr std::string_view kOn = " on ";
    if (!line.starts_with(kOn)) return std::nullopt;
    line.remove_prefix(kOn.size());
    const std::size_t hash = line.find(" #");
    if (hash == std::string_view::npos || hash == 0) return std::nullopt;
    event.facility = std::string(line.substr(0, hash));
    const auto index = util::parse_decimal<std::uint32_t>(line.substr(hash + 2));
    if (!index) return std::nullopt;
    event.index = *index;
    return event;
}

}  // namespace velmor::sink
