#pragma once
// The mark a run sets on the null sink it loads: its process id, the process's start time and
// the machine's boot id, as sink properties. A process id alone can be reused by another
// process; with the start time (and the boot it counts from) it names one process for good. A
// later run reads the marks back from the server's list of sinks and tells its own sink, one
// that a run which no longer runs left behind, and one made by someone else apart.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sink/module_args.hpp"
#include "util/error.hpp"

namespace velmor::sink {

inline constexpr std::string_view kMarkPid = "velmor.broadcaster.pid";
inline constexpr std::string_view kMarkStartTime = "velmor.broadcaster.start-time";
inline constexpr std::string_view kMarkBootId = "velmor.broadcaster.boot-id";

struct SinkMark {
    pid_t pid = 0;
    std::uint64_t start_time = 0;  // clock ticks after boot: field 22 of /proc/PID/stat
    std::string boot_id;           // /proc/sys/kernel/random/boot_id

    friend bool operator==(const SinkMark&, const SinkMark&) = default;
};

/// What /proc/PID/stat says of a process, as far as the marks need it.
struct ProcStat {
    char state = '?';             // field 3: 'R', 'S', ..., 'Z' (a zombie), 'X' (dead)
    std::uint64_t start_time = 0;  // field 22

    friend bool operator==(const ProcStat&, const ProcStat&) = default;
};

/// The state and start time from the text of /proc/PID/stat. The second field, the command
/// name in parentheses, may hold blanks and parentheses itself: the fields are counted from
/// its last ')'. std::nullopt when the text has no such fields. Pure.
[[nodiscard]] std::optional<ProcStat> read_proc_stat(std::string_view stat);

/// The start time of process `pid`, or std::nullopt when no such process runs: none has that
/// id, it has ended and waits to be reaped (a killed run is a zombie for a moment), or its
/// stat cannot be read. Any thread.
[[nodiscard]] std::optional<std::uint64_t> process_start_time(pid_t pid);

/// This process's mark. Errors: /proc cannot be read, over the system's error.
[[nodiscard]] util::Result<SinkMark> own_mark();

/// The mark as sink properties (values are digits, hex digits and dashes only). Pure.
[[nodiscard]] std::vector<ModuleArg> mark_properties(const SinkMark& mark);

/// The mark among a sink's properties; std::nullopt when any of the three is missing or
/// malformed. Pure.
[[nodiscard]] std::optional<SinkMark> read_mark(const std::map<std::string, std::string, std::less<>>& properties);

/// Who made a sink, as far as its mark tells.
enum class Maker {
    this_run,  // this very process
    ended,     // a run of this program that no longer runs (another boot, or its process is gone)
    running,   // a run of this program that still runs
    unmarked,  // someone else, or a version of this program from before the marks
};

/// The start time of a process, or std::nullopt when it does not run (process_start_time).
using StartTimeOf = std::function<std::optional<std::uint64_t>(pid_t)>;

/// Who made a sink marked `mark` (std::nullopt: unmarked), seen from the run marked `own`.
[[nodiscard]] Maker maker_of(const std::optional<SinkMark>& mark, const SinkMark& own,
                             const StartTimeOf& start_time_of = process_start_time);

}  // namespace velmor::sink
