/*
 * Builds the pactl test double on disk. The constructor makes a private temporary directory
 * holding an executable shell script and an empty call log. on() writes per-subcommand answer
 * files, which the script reads afresh on each run, and calls() parses the log back into argument
 * vectors. The directory is the only state the class and the script share, and the destructor
 * removes it.
 */
#include "fake_pactl.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace velmor::test {

namespace {

// mkdtemp fills in the trailing six X characters in place, so the string's own buffer is passed
// and then returned as the created path.
std::filesystem::path make_temp_dir(const char* prefix) {
    std::string templ = (std::filesystem::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
    if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    return templ;
}

// Truncating means a second on() for the same subcommand replaces its earlier answer; the stream
// state is checked after the write, so a failed open also throws.
void write_file(const std::filesystem::path& path, const std::string& content) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << content;
    if (!f) throw std::runtime_error("cannot write " + path.string());
}

// Absolute paths only: the tests put nothing but this directory on PATH. Each argument is
// followed by a unit separator (0x1f), each call by a line feed.
constexpr const char* kScript = R"SH(#!/bin/sh
here=${0%/*}
# One write per call: a program may run two at once (its watch beside a load).
us=$(printf '\037')
line=
for a in "$@"; do line="$line$a$us"; done
printf '%s\n' "$line" >> "$here/argv"
# The subcommand follows the options (-f json, --format=json).
while [ $# -gt 0 ]; do
  case $1 in
    -f|--format|-s|--server) shift 2 ;;
    -*) shift ;;
    *) break ;;
  esac
done
if [ -f "$here/$1.stdout" ]; then /bin/cat "$here/$1.stdout"; fi
if [ -f "$here/$1.stderr" ]; then /bin/cat "$here/$1.stderr" >&2; fi
if [ -f "$here/$1.signal" ]; then kill -"$(/bin/cat "$here/$1.signal")" $$; fi
if [ -f "$here/$1.exit" ]; then exit "$(/bin/cat "$here/$1.exit")"; fi
exit 0
)SH";

}  // namespace

FakePactl::FakePactl() : dir_(make_temp_dir("velmor-fake-pactl-")) {
    write_file(dir_ / "pactl", kScript);
    // owner_all includes execute, which the shell needs to run the script when it is found through
    // PATH.
    std::filesystem::permissions(dir_ / "pactl", std::filesystem::perms::owner_all);
    write_file(dir_ / "argv", "");
}

FakePactl::~FakePactl() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

void FakePactl::on(const std::string& subcommand, const std::string& out, const std::string& err, int exit_code,
                   int kill_signal) {
    write_file(dir_ / (subcommand + ".stdout"), out);
    write_file(dir_ / (subcommand + ".stderr"), err);
    write_file(dir_ / (subcommand + ".exit"), std::to_string(exit_code));
    // A signal file is written only for a non-zero signal and is not removed here, so one set
    // earlier for the subcommand stays in place.
    if (kill_signal != 0) write_file(dir_ / (subcommand + ".signal"), std::to_string(kill_signal));
}

std::vector<std::vector<std::string>> FakePactl::calls() const {
    std::ifstream f(dir_ / "argv", std::ios::binary);
    std::vector<std::vector<std::string>> result;
    std::string line;
    while (std::getline(f, line)) {
        std::vector<std::string> argv;
        std::string arg;
        for (const char c : line) {
            // Every argument ends with 0x1f, so the empty text after the last separator is
            // dropped; a call with no arguments gives an empty vector.
            if (c == '\x1f') {
                argv.push_back(arg);
                arg.clear();
            } else {
                arg += c;
            }
        }
        result.push_back(std::move(argv));
    }
    return result;
}

TempDir::TempDir() : path_(make_temp_dir("velmor-test-")) {}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

}  // namespace velmor::test
