/*
 * Sets and reads the mark a run puts on its null sink. own_mark gathers the pid, the start time
 * from /proc/self/stat and the trimmed boot id; mark_properties writes them as module arguments,
 * and read_mark parses them back from a listed sink's properties. maker_of compares such a mark
 * with the run's own, using process_start_time, which reads /proc/PID/stat through read_proc_stat,
 * to tell whether the marked process still runs.
 */
#include "sink/sink_mark.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <concepts>
#include <fstream>
#include <limits>
#include <sstream>

#include <fmt/format.h>

#include "util/decimal.hpp"
#include "util/text.hpp"

namespace velmor::sink {

namespace {

// A whole small file, or std::nullopt when it cannot be opened (errno as the open left it).
std::optional<std::string> read_small_file(const std::string& path) {
    std::ifstream in(path);
    // On failure errno is left as the open set it, so own_mark can report it through
    // last_os_error.
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool is_boot_id(std::string_view text) {
    // Only lowercase hex digits and dashes, at least one; an uppercase or empty boot id is
    // refused.
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-';
    });
}

template <std::unsigned_integral T>
std::optional<T> number(std::string_view text) {
    // A leading '+' is refused, so "+42" read from a property gives std::nullopt.
    const auto value = util::parse_decimal<T>(text, util::PlusSign::refused);
    if (!value) return std::nullopt;
    return *value;
}

}  // namespace

std::optional<ProcStat> read_proc_stat(std::string_view stat) {
    // The name may itself hold ')': in "7 (a) b) S ..." the fields are counted from the last one,
    // so field 3 is "S".
    const std::size_t name_end = stat.rfind(')');
    if (name_end == std::string_view::npos) return std::nullopt;
    // After the name come field 3 (the state) and on; the start time is field 22.
    ProcStat out;
    std::string_view rest = stat.substr(name_end + 1);
    // Each pass skips blanks and takes one field; text ending before field 22 gives std::nullopt.
    for (int field = 3;; ++field) {
        const std::size_t begin = rest.find_first_not_of(' ');
        if (begin == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(begin);
        // On the last field find gives npos, so end is the rest's size; the trim drops a trailing
        // newline there.
        const std::size_t end = std::min(rest.find(' '), rest.size());
        const std::string_view value = util::trim_text(rest.substr(0, end));
        if (field == 3) {
            if (value.size() != 1) return std::nullopt;
            out.state = value.front();
        } else if (field == 22) {
            const auto start = number<std::uint64_t>(value);
            if (!start) return std::nullopt;
            out.start_time = *start;
            return out;
        }
        rest.remove_prefix(end);
    }
}

std::optional<std::uint64_t> process_start_time(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    const auto text = read_small_file(fmt::format("/proc/{}/stat", pid));
    if (!text) return std::nullopt;
    const auto stat = read_proc_stat(*text);
    // A zombie or dead process counts as not running, so a killed run's sink is seen as left
    // behind.
    if (!stat || stat->state == 'Z' || stat->state == 'X') return std::nullopt;
    return stat->start_time;
}

util::Result<SinkMark> own_mark() {
    SinkMark mark;
    mark.pid = ::getpid();
    const auto stat = read_small_file("/proc/self/stat");
    if (!stat) return util::fail(util::Error::last_os_error().context("reading /proc/self/stat"));
    const auto own = read_proc_stat(*stat);
    if (!own) return util::fail(fmt::format("no start time in /proc/self/stat: {}", util::quoted(*stat)));
    mark.start_time = own->start_time;
    const auto boot = read_small_file("/proc/sys/kernel/random/boot_id");
    if (!boot) return util::fail(util::Error::last_os_error().context("reading /proc/sys/kernel/random/boot_id"));
    // The file's text ends in a newline, which the trim removes before the check.
    mark.boot_id = std::string(util::trim_text(*boot));
    if (!is_boot_id(mark.boot_id)) {
        return util::fail(fmt::format("unexpected boot id {}", util::quoted(mark.boot_id)));
    }
    return mark;
}

std::vector<ModuleArg> mark_properties(const SinkMark& mark) {
    return {{std::string(kMarkPid), fmt::format("{}", mark.pid)},
            {std::string(kMarkStartTime), fmt::format("{}", mark.start_time)},
            {std::string(kMarkBootId), mark.boot_id}};
}

std::optional<SinkMark> read_mark(const std::map<std::string, std::string, std::less<>>& properties) {
    const auto pid = properties.find(kMarkPid);
    const auto start = properties.find(kMarkStartTime);
    const auto boot = properties.find(kMarkBootId);
    if (pid == properties.end() || start == properties.end() || boot == properties.end()) return std::nullopt;
    const auto pid_value = number<std::uint32_t>(pid->second);
    const auto start_value = number<std::uint64_t>(start->second);
    // The pid must lie in 1..max pid_t, so the cast below can give neither 0 nor a negative value.
    if (!pid_value || *pid_value == 0 || *pid_value > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max()) ||
        !start_value || !is_boot_id(boot->second)) {
        return std::nullopt;
    }
    return SinkMark{static_cast<pid_t>(*pid_value), *start_value, boot->second};
}

Maker maker_of(const std::optional<SinkMark>& mark, const SinkMark& own, const StartTimeOf& start_time_of) {
    if (!mark) return Maker::unmarked;
    // All three fields must match, the boot id included.
    if (*mark == own) return Maker::this_run;
    // Start times count from the boot: a mark of another boot names a process that has ended.
    if (mark->boot_id != own.boot_id) return Maker::ended;
    const auto start = start_time_of(mark->pid);
    // A reused pid has another start time: mark pid 4321 with start 9000, while pid 4321 now
    // started at 15000, gives ended.
    return start && *start == mark->start_time ? Maker::running : Maker::ended;
}

}  // namespace velmor::sink
