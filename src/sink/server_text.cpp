/*
 * Parses two kinds of text from the sound server's command-line tool: the long sink listing, into
 * ListedSink records, and single subscription event lines, into ServerEvent. The listing is read
 * line by line with two flags carried across lines: whether the current sink has had its name line
 * yet, and whether the lines are inside its Properties block. A sink with no name line fails the
 * whole parse, while lines the parser does not know are skipped.
 */
#include "sink/server_text.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "util/decimal.hpp"
#include "util/text.hpp"

namespace velmor::sink {

namespace {

// The index after a label ("Sink #", "Owner Module: "), when it is one.
std::optional<std::uint32_t> index_in(std::string_view text) {
    // The caller has already cut off the label, so "Sink #3" arrives here as "3" and gives 3.
    const auto value = util::parse_decimal<std::uint32_t>(util::trim_text(text));
    if (!value) return std::nullopt;
    return *value;
}

// The value between the first and the last quote of a property line, its \" read as quotes.
std::optional<std::string> quoted_value(std::string_view text) {
    // A single quote or none yields nothing. Example: "My \"Big\" Sink" gives My "Big" Sink; a
    // backslash before anything but a quote is kept.
    const std::size_t first = text.find('"');
    const std::size_t last = text.rfind('"');
    if (first == std::string_view::npos || last == first) return std::nullopt;
    const std::string_view inner = text.substr(first + 1, last - first - 1);
    std::string value;
    value.reserve(inner.size());
    for (std::size_t i = 0; i < inner.size(); ++i) {
        if (inner[i] == '\\' && i + 1 < inner.size() && inner[i + 1] == '"') ++i;
        value += inner[i];
    }
    return value;
}

// The module index of a sink made by no module.
constexpr std::uint32_t kNoModule = std::numeric_limits<std::uint32_t>::max();

}  // namespace

util::Result<std::vector<ListedSink>> parse_sink_list(std::string_view text) {
    std::vector<ListedSink> sinks;
    // Starts true so that the first "Sink #" line, with no sink before it, passes finish_sink;
    // sinks.back() is reached there only once a sink has been pushed.
    bool named = true;
    bool in_properties = false;
    const auto finish_sink = [&]() -> util::Result<void> {
        if (!named) return util::fail(fmt::format("a sink without a name: Sink #{}", sinks.back().index));
        return {};
    };
    while (!text.empty()) {
        // Without a newline the rest of the text is the last line, and the clamped removal empties
        // text, which ends the loop.
        const std::size_t end = std::min(text.find('\n'), text.size());
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(std::min(end + 1, text.size()));
        if (line.starts_with("Sink #")) {
            if (auto done = finish_sink(); !done) return util::fail(std::move(done.error()));
            const auto index = index_in(line.substr(6));
            if (!index) return util::fail(fmt::format("unreadable sink line: {}", util::quoted(line)));
            sinks.push_back(ListedSink{*index, {}, std::nullopt, {}});
            named = false;
            in_properties = false;
            continue;
        }
        // Lines before the first sink header are ignored.
        if (sinks.empty()) continue;
        ListedSink& sink = sinks.back();
        // Double-tab lines count only under "\tProperties:"; those under any other heading are
        // skipped, as are lines without " = " or a quoted value. A repeated key keeps its last
        // value.
        if (line.starts_with("\t\t")) {
            if (!in_properties) continue;
            const std::string_view property = line.substr(2);
            const std::size_t equals = property.find(" = ");
            if (equals == std::string_view::npos) continue;
            if (auto value = quoted_value(property.substr(equals + 3))) {
                sink.properties.insert_or_assign(std::string(property.substr(0, equals)), std::move(*value));
            }
            continue;
        }
        // Every single-tab line resets the flag, so the properties block ends at the next heading.
        in_properties = line == "\tProperties:";
        if (line.starts_with("\tName: ")) {
            sink.name = std::string(line.substr(7));
            named = true;
        } else if (line.starts_with("\tOwner Module: ")) {
            const auto module = index_in(line.substr(15));
            // An owner of uint32 max, or a value that is not a number, leaves module unset.
            if (module && *module != kNoModule) sink.module = *module;
        }
    }
    // The last sink has no header after it, so its name is checked here.
    if (!sinks.empty()) {
        if (auto done = finish_sink(); !done) return util::fail(std::move(done.error()));
    }
    return sinks;
}

std::optional<ServerEvent> parse_server_event(std::string_view line) {
    // Event 'KIND' on FACILITY #INDEX
    constexpr std::string_view kStart = "Event '";
    // Example: "Event 'change' on sink #42" gives changed, facility "sink", index 42; any other
    // kind, a missing " on ", an empty facility or an unreadable index returns nothing.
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
