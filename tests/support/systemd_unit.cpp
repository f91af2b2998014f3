/*
 * Turns a systemd unit's text into the environment and command line a service would start with.
 * parse_unit groups each key=value line by its section and key, keeping every value in file order.
 * service_environment applies the Environment= lines first and then each EnvironmentFile=, so a
 * later assignment of the same name overwrites an earlier one. expand_exec_start takes the last
 * ExecStart= and substitutes variables from that environment, so service_environment must run
 * first to supply it.
 */
#include "systemd_unit.hpp"

#include <fstream>
#include <sstream>

namespace velmor::test {

namespace {

constexpr const char* kBlanks = " \t\n";

std::string trim(const std::string& s) {
    // An all-blank string returns here; otherwise find_last_not_of cannot be npos, so the length
    // below is never negative.
    const std::size_t first = s.find_first_not_of(kBlanks);
    if (first == std::string::npos) return {};
    return s.substr(first, s.find_last_not_of(kBlanks) - first + 1);
}

// Splits at blanks; single and double quotes group and are removed; a backslash escapes the
// next character.
std::vector<std::string> split_words(const std::string& text) {
    std::vector<std::string> words;
    std::string word;
    bool in_word = false;
    char quote = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Inside quotes blanks do not split; a backslash escapes only inside double quotes, while
        // single quotes keep it as it stands: a "b c" 'd\e' gives a, b c and d\e.
        if (quote != 0) {
            if (c == quote) {
                quote = 0;
            } else if (c == '\\' && quote == '"' && i + 1 < text.size()) {
                word += text[++i];
            } else {
                word += c;
            }
            continue;
        }
        if (c == ' ' || c == '\t' || c == '\n') {
            if (in_word) words.push_back(word);
            word.clear();
            in_word = false;
        } else if (c == '"' || c == '\'') {
            // An opening quote starts a word even if nothing follows, so "" yields one empty word;
            // an unclosed quote runs to the end of the text.
            quote = c;
            in_word = true;
        } else if (c == '\\' && i + 1 < text.size()) {
            word += text[++i];
            in_word = true;
        } else {
            word += c;
            in_word = true;
        }
    }
    if (in_word) words.push_back(word);
    return words;
}

bool is_name_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

std::string replace_braced(const std::string& word, const Environment& env) {
    std::string out;
    for (std::size_t i = 0; i < word.size(); ++i) {
        // ${NAME} becomes its value, or nothing when NAME is not set; a ${ with no closing brace
        // is copied as it is, and $$ gives one $. With X=1, a${X}b$$ gives a1b$.
        if (word[i] == '$' && i + 1 < word.size() && word[i + 1] == '{') {
            const std::size_t close = word.find('}', i + 2);
            if (close != std::string::npos) {
                const auto found = env.find(word.substr(i + 2, close - i - 2));
                if (found != env.end()) out += found->second;
                i = close;
                continue;
            }
        }
        if (word[i] == '$' && i + 1 < word.size() && word[i + 1] == '$') {
            out += '$';
            ++i;
            continue;
        }
        out += word[i];
    }
    return out;
}

}  // namespace

std::optional<std::string> UnitFile::last(const std::string& section, const std::string& key) const {
    const auto found = entries.find({section, key});
    // Because the last value wins, a later line overrides an earlier one; an empty "ExecStart="
    // line is stored as an empty string, so this returns "" rather than nothing.
    if (found == entries.end() || found->second.empty()) return std::nullopt;
    return found->second.back();
}

std::vector<std::string> UnitFile::all(const std::string& section, const std::string& key) const {
    const auto found = entries.find({section, key});
    return found == entries.end() ? std::vector<std::string>{} : found->second;
}

UnitFile parse_unit(const std::string& text) {
    UnitFile unit;
    std::istringstream in(text);
    std::string section;
    for (std::string line; std::getline(in, line);) {
        line = trim(line);
        // Lines before the first [section] header are filed under the empty section name.
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        if (line.front() == '[' && line.back() == ']') {
            section = line.substr(1, line.size() - 2);
            continue;
        }
        const std::size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        unit.entries[{section, trim(line.substr(0, eq))}].push_back(trim(line.substr(eq + 1)));
    }
    return unit;
}

std::string expand_specifiers(const std::string& value, const UnitContext& context) {
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        // A lone % at the end is kept as it is.
        if (value[i] != '%' || i + 1 == value.size()) {
            out += value[i];
            continue;
        }
        switch (value[++i]) {
            case 'i':
            case 'I': out += context.instance; break;
            case 'E': out += context.config_home; break;
            case 'h': out += context.home; break;
            case '%': out += '%'; break;
            // Unknown specifiers are kept with their %: %h/%x gives the home directory followed by
            // /%x.
            default: out += '%'; out += value[i]; break;
        }
    }
    return out;
}

Environment parse_environment_file(const std::string& text) {
    Environment env;
    std::size_t i = 0;
    const auto at_end = [&] { return i >= text.size(); };
    while (!at_end()) {
        // One assignment, which a backslash at the end of a line continues.
        while (!at_end() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n')) ++i;
        if (at_end()) break;
        if (text[i] == '#' || text[i] == ';') {
            while (!at_end() && text[i] != '\n') ++i;
            continue;
        }
        std::string key;
        while (!at_end() && text[i] != '=' && text[i] != '\n') key += text[i++];
        // A line with no = is skipped entirely.
        if (at_end() || text[i] == '\n') continue;  // not an assignment
        ++i;
        key = trim(key);
        while (!at_end() && (text[i] == ' ' || text[i] == '\t')) ++i;
        std::string value;
        // Trailing unquoted blanks are dropped, but blanks between or inside quotes stay: A = x
        // 'y '  gives "x  y ".
        std::size_t keep = 0;  // the length without trailing blanks of the unquoted part
        while (!at_end() && text[i] != '\n') {
            const char c = text[i++];
            if (c == '\'') {
                while (!at_end() && text[i] != '\'') value += text[i++];
                if (!at_end()) ++i;
                keep = value.size();
            } else if (c == '"') {
                while (!at_end() && text[i] != '"') {
                    if (text[i] == '\\' && i + 1 < text.size()) {
                        const char next = text[i + 1];
                        // A backslash before a newline inside double quotes joins the two lines;
                        // any other escape that is not listed below keeps its backslash.
                        if (next == '\n') {
                            i += 2;
                            continue;
                        }
                        if (next == '"' || next == '\\' || next == '`' || next == '$') {
                            value += next;
                            i += 2;
                            continue;
                        }
                    }
                    value += text[i++];
                }
                if (!at_end()) ++i;
                keep = value.size();
            } else if (c == '\\' && !at_end()) {
                if (text[i] != '\n') value += text[i];
                ++i;
                keep = value.size();
            } else {
                value += c;
                if (c != ' ' && c != '\t') keep = value.size();
            }
        }
        value.resize(keep);
        // An empty key is dropped; a repeated key keeps its last value.
        if (!key.empty()) env[key] = value;
    }
    return env;
}

std::optional<Environment> service_environment(const UnitFile& unit, const UnitContext& context) {
    Environment env;
    for (const std::string& line : unit.all("Service", "Environment")) {
        // Specifiers are expanded before the split, so a value they insert that contains blanks
        // splits into several assignments; words without = are ignored.
        for (const std::string& assignment : split_words(expand_specifiers(line, context))) {
            const std::size_t eq = assignment.find('=');
            if (eq != std::string::npos) env[assignment.substr(0, eq)] = assignment.substr(eq + 1);
        }
    }
    for (std::string file : unit.all("Service", "EnvironmentFile")) {
        // A leading - makes a missing file skipped; any other missing file makes the whole result
        // nothing.
        const bool optional = file.starts_with('-');
        if (optional) file.erase(0, 1);
        std::ifstream in(expand_specifiers(file, context));
        if (!in) {
            if (optional) continue;
            return std::nullopt;
        }
        std::stringstream text;
        text << in.rdbuf();
        for (const auto& [key, value] : parse_environment_file(text.str())) env[key] = value;
    }
    return env;
}

std::vector<std::string> expand_exec_start(const UnitFile& unit, const UnitContext& context, const Environment& env) {
    std::vector<std::string> argv;
    const auto line = unit.last("Service", "ExecStart");
    // A unit without ExecStart= yields an empty argv.
    if (!line) return argv;
    for (const std::string& word : split_words(expand_specifiers(*line, context))) {
        // Only a whole word $NAME made of name characters is split into several arguments (or
        // dropped when NAME is unset); everything else goes through replace_braced. With OPTS="-a
        // -b", run $OPTS ${OPTS} gives run, -a, -b and "-a -b", and $A/b stays literal.
        if (word.size() > 1 && word[0] == '$' && word[1] != '{' && word[1] != '$') {
            const std::string name = word.substr(1);
            bool plain = true;
            for (const char c : name) plain = plain && is_name_char(c);
            if (plain) {
                const auto found = env.find(name);
                if (found != env.end()) {
                    for (std::string& part : split_words(found->second)) argv.push_back(std::move(part));
                }
                continue;
            }
        }
        argv.push_back(replace_braced(word, env));
    }
    return argv;
}

}  // namespace velmor::test
