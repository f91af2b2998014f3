#include "sink/module_args.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "sink/null_sink.hpp"

namespace velmor::sink {
namespace {

// What the server's splitter takes as white space before a key (C's isspace). A value without
// quotes ends only at a blank.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

constexpr char kNoQuote = '\0';

std::string quote(std::string_view value, char q) {
    if (q == kNoQuote) return std::string(value);
    std::string out;
    out.reserve(value.size() + 2);
    out += q;
    out += value;
    out += q;
    return out;
}

// The quotings tried, in order of preference. The first of each is the usual one, the form
// PulseAudio documents; the others only serve names that hold quotes.
constexpr std::array<char, 3> kNameQuotes{'"', '\'', kNoQuote};
constexpr std::array<std::pair<char, char>, 7> kDescriptionQuotes{{
    {'\'', '"'},  // sink_properties='device.description="NAME"'
    {'"', '\''},
    {'\'', kNoQuote},
    {'"', kNoQuote},
    {kNoQuote, '"'},
    {kNoQuote, '\''},
    {kNoQuote, kNoQuote},
}};

bool reads_back(const std::vector<std::string>& args, std::string_view name, std::uint8_t channels,
                const std::vector<ModuleArg>& properties) {
    std::string joined;
    for (const auto& a : args) {
        if (!joined.empty()) joined += ' ';
        joined += a;
    }
    const auto pairs = split_module_args(joined);
    if (!pairs || pairs->size() != 4) return false;
    const std::vector<ModuleArg> expected_start{{"sink_name", std::string(name)},
                                                {"channels", fmt::format("{}", unsigned{channels})},
                                                {"channel_map", channel_map(channels)}};
    if (!std::equal(expected_start.begin(), expected_start.end(), pairs->begin()) || (*pairs)[3].key != "sink_properties") {
        return false;
    }
    return split_module_args((*pairs)[3].value) == properties;
}

// The sink_properties text: the description first and the other properties after it, each
// separated by a blank; or, with `before` set, the other properties first, each value in
// double quotes and followed by a tab, for a text that cannot be enclosed in quotes.
std::string property_text(std::string_view description, const std::vector<ModuleArg>& properties, bool before) {
    std::string text;
    if (before) {
        for (const auto& p : properties) text += fmt::format("{}=\"{}\"\t", p.key, p.value);
        return text + "device.description=" + std::string(description);
    }
    text = "device.description=" + std::string(description);
    for (const auto& p : properties) text += fmt::format(" {}={}", p.key, p.value);
    return text;
}

}  // namespace

std::optional<std::vector<ModuleArg>> split_module_args(std::string_view text) {
    // The splitting of PipeWire's pulse server, step for step: skip white space; the key runs
    // to the next '='; a value opening with a quote runs to the same quote, any other to the
    // next blank; a backslash takes the character after it along.
    std::vector<ModuleArg> out;
    std::size_t p = 0;
    while (p < text.size()) {
        while (p < text.size() && is_space(text[p])) ++p;
        const std::size_t equals = text.find('=', p);
        if (equals == std::string_view::npos) break;
        ModuleArg arg{std::string(text.substr(p, equals - p)), {}};
        p = equals + 1;
        char end = ' ';
        if (p < text.size() && (text[p] == '"' || text[p] == '\'')) end = text[p++];
        std::size_t e = p;
        for (; e < text.size() && text[e] != end; ++e) {
            if (text[e] == '\\' && ++e == text.size()) return std::nullopt;
        }
        arg.value = std::string(text.substr(p, e - p));
        p = e < text.size() ? e + 1 : e;
        out.push_back(std::move(arg));
    }
    return out;
}

std::optional<std::vector<std::string>> null_sink_args(std::string_view name, std::uint8_t channels,
                                                     const std::vector<ModuleArg>& properties) {
    std::vector<std::string> args{"", fmt::format("channels={}", unsigned{channels}),
                                  fmt::format("channel_map={}", channel_map(channels)), ""};
    for (const char name_quote : kNameQuotes) {
        args[0] = "sink_name=" + quote(name, name_quote);
        for (const auto& [outer, inner] : kDescriptionQuotes) {
            const std::string description = quote(name, inner);
            for (const bool before : {false, true}) {
                if (before && properties.empty()) continue;
                args[3] = "sink_properties=" + quote(property_text(description, properties, before), outer);
                std::vector<ModuleArg> expected;
                const ModuleArg described{"device.description", std::string(name)};
                if (!before) expected.push_back(described);
                expected.insert(expected.end(), properties.begin(), properties.end());
                if (before) expected.push_back(described);
                if (reads_back(args, name, channels, expected)) return args;
            }
        }
    }
    return std::nullopt;
}

bool writable_sink_name(std::string_view name) { return null_sink_args(name, 1, {{"velmor.check", "1"}}).has_value(); }

std::string unwritable_reason(std::string_view name) {
    std::size_t backslashes = 0;
    while (backslashes < name.size() && name[name.size() - 1 - backslashes] == '\\') ++backslashes;
    if (backslashes % 2 == 1) return "it ends in a backslash, which would take the closing quote into the name";
    if (name.find(' ') != std::string_view::npos && name.find_first_of("'\"") != std::string_view::npos) {
        return "it holds a blank and a quote (' or \"): the blank needs quotes around the name, and the name's own "
               "quote would end them";
    }
    return "it starts with a quote and holds the other kind of quote as well, so no quoting encloses it";
}

}  // namespace velmor::sink
