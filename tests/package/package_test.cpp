// What `cmake --install` and the Debian package put on a machine, checked with the tools that
// machine would use: man(1) for the pages, systemd-analyze for the unit, dpkg-deb and dpkg for
// the package, and the installed programs themselves. Everything is installed into a
// directory of the test's own under the build tree.

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <set>
#include <sstream>

#include "process.hpp"
#include "soundstack.hpp"
#include "systemd_unit.hpp"

namespace velmor::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsSupersetOf;

// Reads a whole file into a string; a file that cannot be opened gives an empty string.
std::string read_file(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The default timeout is 60 s; only the cpack build passes a longer one.
ProcessResult run(const std::vector<std::string>& argv, const EnvOverrides& env = {},
                  std::chrono::milliseconds timeout = 60s) {
    ProcessOptions options;
    options.env = env;
    options.timeout = timeout;
    return run_process(argv, options);
}

// Paths are relative to the install prefix. The same list is checked against the .deb, under
// ./usr/.
const std::vector<std::string> kInstalledFiles = {
    "bin/velmor-broadcaster",
    "bin/velmor-test-mixer",
    "share/man/man1/velmor-broadcaster.1.gz",
    "share/man/man1/velmor-test-mixer.1.gz",
    "share/bash-completion/completions/velmor-broadcaster",
    "share/bash-completion/completions/velmor-test-mixer",
    "share/fish/vendor_completions.d/velmor-broadcaster.fish",
    "share/fish/vendor_completions.d/velmor-test-mixer.fish",
    "lib/systemd/user/velmor-broadcaster@.service",
    "share/doc/velmor-broadcaster/example.conf",
    "share/doc/velmor-broadcaster/README.md",
    "share/doc/velmor-broadcaster/monitoring/prometheus.yml",
    "share/doc/velmor-broadcaster/monitoring/alerts.yml",
    "share/doc/velmor-broadcaster/monitoring/velmor-broadcaster-dashboard.json",
};

// `cmake --install` of the build tree into a fresh prefix, once per test program.
class Installed : public ::testing::Test {
protected:
    // gtest calls this once per suite. Installed and InstalledUnit therefore each install afresh
    // into the same per-process root, clearing what was left there first.
    static void SetUpTestSuite() {
        root_ = fs::path(VELMOR_BINARY_DIR) / "package-test" / std::to_string(::getpid());
        fs::remove_all(root_);
        prefix_ = root_ / "prefix";
        const auto r = run({VELMOR_CMAKE, "--install", VELMOR_BINARY_DIR, "--prefix", prefix_.string()});
        install_output_ = r.out + r.err;
        // A suite setup cannot fail a test, so the result is kept. Each test's SetUp then asserts
        // on it and reports the install output.
        installed_ = r.exit_code == 0;
    }
    static void TearDownTestSuite() { fs::remove_all(root_); }
    void SetUp() override { ASSERT_TRUE(installed_) << install_output_; }

    static fs::path root_;
    static fs::path prefix_;
    static bool installed_;
    static std::string install_output_;
};
fs::path Installed::root_;
fs::path Installed::prefix_;
bool Installed::installed_ = false;
std::string Installed::install_output_;

TEST_F(Installed, EveryFileIsWhereTheSystemLooksAndTheProgramsCarryTheProjectVersion) {
    for (const std::string& file : kInstalledFiles) {
        SCOPED_TRACE(file);
        EXPECT_TRUE(fs::is_regular_file(prefix_ / file));
    }
    for (const char* program : {"velmor-broadcaster", "velmor-test-mixer"}) {
        SCOPED_TRACE(program);
        const fs::path path = prefix_ / "bin" / program;
        // Masking with owner_exec leaves none only when the owner may not run the file.
        EXPECT_NE(fs::status(path).permissions() & fs::perms::owner_exec, fs::perms::none);
        const auto version = run({path.string(), "--version"});
        EXPECT_EQ(version.exit_code, 0) << version.err;
        // The output must be exactly "<program> <version>" and a newline, e.g. "velmor-test-mixer
        // " followed by VELMOR_VERSION.
        EXPECT_EQ(version.out, std::string(program) + " " + VELMOR_VERSION + "\n");
    }
}

TEST_F(Installed, ManPagesRenderWithTheSectionsTheHelpLeavesOut) {
    struct Page {
        const char* program;
        std::vector<std::string> sections;
        std::vector<std::string> texts;
    };
    const Page pages[] = {
        {"velmor-broadcaster",
         {"NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS", "ENVIRONMENT", "MONITORING",
          "RUNNING UNDER PIPEWIRE", "RUNNING AS A SERVICE", "EXAMPLES", "SEE ALSO"},
         {"VELMOR_LOG", "VELMOR_LOG_STYLE", "JACK_DEFAULT_SERVER", "PULSE_SERVER", "PIPEWIRE_REMOTE", "NOTIFY_SOCKET",
          "pw-jack velmor-broadcaster connect", "velmor-broadcaster@.service", "SIGINT",
          "/usr/share/doc/velmor-broadcaster/monitoring", "no signal above \u221260 dBFS on any channel for N s"}},
        {"velmor-test-mixer",
         {"NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS", "ENVIRONMENT", "EXAMPLES", "SEE ALSO"},
         {"--sender studio:2"}},
    };
    for (const Page& page : pages) {
        SCOPED_TRACE(page.program);
        const fs::path file = prefix_ / "share/man/man1" / (std::string(page.program) + ".1.gz");
        // Wide enough that no option or command line is broken across lines.
        const auto shown = run({"man", "--warnings", "-l", file.string()},
                               {{"MANWIDTH", "200"}, {"MAN_KEEP_FORMATTING", std::nullopt}, {"PAGER", "cat"},
                                {"MANPAGER", "cat"}, {"LC_ALL", "C.UTF-8"}});
        ASSERT_EQ(shown.exit_code, 0) << shown.err;
        // --warnings makes groff report problems on stderr, and any such output fails the page.
        EXPECT_EQ(shown.err, "") << "groff warnings";
        // The string holds a real backspace, not a regex word boundary. Dropping each character
        // that precedes a backspace turns bold "N\bNA\bA" into "NA".
        const std::string text = std::regex_replace(shown.out, std::regex(".\b"), "");  // overstrike bold
        // Headings stand on a line of their own, so the newlines keep a heading word inside
        // running text from matching.
        for (const std::string& section : page.sections) EXPECT_THAT(text, HasSubstr("\n" + section + "\n"));
        for (const std::string& t : page.texts) EXPECT_THAT(text, HasSubstr(t));
        EXPECT_THAT(text, HasSubstr(std::string(page.program) + " " + VELMOR_VERSION));
        // Generated from the program's own help: every option it lists, with its help text.
        std::vector<std::vector<std::string>> helps = {{"--help"}};
        // velmor-broadcaster also has connect's own help, and those options must be in the page
        // too.
        if (std::string(page.program) == "velmor-broadcaster") helps = {{"--help"}, {"help", "connect"}};
        for (auto& args : helps) {
            args.insert(args.begin(), (prefix_ / "bin" / page.program).string());
            const auto help = run(args);
            std::istringstream lines(help.out);
            for (std::string line; std::getline(lines, line);) {
                const std::size_t dash = line.find_first_not_of(' ');
                // Only indented lines whose first non-blank is '-' are option lines. The option
                // runs up to the next double blank, and the help text follows it.
                if (!line.starts_with("  ") || dash == std::string::npos || line[dash] != '-') continue;
                const std::size_t gap = line.find("  ", dash);
                if (gap == std::string::npos) continue;
                const std::string option = line.substr(dash, gap - dash);
                const std::string words = line.substr(line.find_first_not_of(' ', gap));
                SCOPED_TRACE(option);
                EXPECT_THAT(text, HasSubstr(option));
                // Only the first 40 characters of the help text are checked. A longer piece could
                // be reflowed by man and no longer match.
                EXPECT_THAT(text, HasSubstr(words.substr(0, 40)));
            }
        }
    }
}

// The installed unit and the example configuration, read as systemd reads them.
class InstalledUnit : public Installed {
protected:
    [[nodiscard]] fs::path unit_path() const { return prefix_ / "lib/systemd/user/velmor-broadcaster@.service"; }
    // The file is read and parsed again on each call.
    [[nodiscard]] UnitFile unit() const { return parse_unit(read_file(unit_path())); }
};

TEST_F(InstalledUnit, PassesSystemdAnalyzeVerify) {
    const fs::path runtime = root_ / "runtime";
    fs::create_directories(runtime);
    // The runtime directory is private to the owner, and HOME points into the test root.
    // systemd-analyze therefore works within this test's own directories.
    fs::permissions(runtime, fs::perms::owner_all);
    // The unit's Documentation= must lead to the installed man page.
    const auto verified = run({"systemd-analyze", "verify", "--user", unit_path().string()},
                              {{"XDG_RUNTIME_DIR", runtime.string()},
                               {"MANPATH", (prefix_ / "share/man").string()},
                               {"HOME", root_.string()},
                               {"SYSTEMD_LOG_LEVEL", "notice"}});
    EXPECT_EQ(verified.exit_code, 0) << verified.out << verified.err;
    // At notice level, any output counts as a finding, even with exit status 0.
    EXPECT_EQ(verified.out + verified.err, "") << "systemd-analyze found something to say";
}

TEST_F(InstalledUnit, RunsTheInstalledProgramThroughPwJackAndStopsItWithCtrlC) {
    const UnitFile u = unit();
    EXPECT_EQ(u.last("Service", "Type"), "notify");
    EXPECT_EQ(u.last("Service", "KillSignal"), "SIGINT");  // BYE and the sink unloaded
    EXPECT_EQ(u.last("Service", "KillMode"), "mixed");     // to the program alone, which ends its children
    EXPECT_EQ(u.last("Service", "Restart"), "on-failure");
    // The control loop pings it; a run that hangs is restarted.
    EXPECT_EQ(u.last("Service", "WatchdogSec"), "10");
    ASSERT_TRUE(u.last("Service", "RestartSec"));
    EXPECT_LE(std::stoi(*u.last("Service", "RestartSec")), 10);
    EXPECT_EQ(u.last("Service", "EnvironmentFile"), "%E/velmor-broadcaster/%i.conf");
    EXPECT_EQ(u.last("Install", "WantedBy"), "default.target");
    // After= is a blank-separated list. The superset check allows further units besides the three
    // required.
    std::istringstream after(u.last("Unit", "After").value_or(""));
    std::vector<std::string> units{std::istream_iterator<std::string>(after), {}};
    EXPECT_THAT(units, IsSupersetOf({"pipewire.service", "pipewire-pulse.service", "wireplumber.service"}));
    // The context is instance "stage" with placeholder directories and no environment. Only the
    // first two words, pw-jack and the installed program path, are checked.
    const auto argv = expand_exec_start(u, {"stage", "/c", "/h"}, {});
    ASSERT_GE(argv.size(), 2u);
    EXPECT_EQ(argv[0], VELMOR_PW_JACK);
    EXPECT_EQ(argv[1], (prefix_ / "bin/velmor-broadcaster").string());
}

// The README promises the command line that the example configuration, filled in, gives.
TEST_F(InstalledUnit, TheExampleConfigurationGivesTheCommandLineTheReadmePromises) {
    const std::string example = read_file(prefix_ / "share/doc/velmor-broadcaster/example.conf");
    // As shipped, every variable is commented out.
    EXPECT_THAT(parse_environment_file(example), ::testing::IsEmpty());
    // Filled in as its comments say: the "#" taken off each assignment.
    const std::string filled = std::regex_replace(example, std::regex("(^|\n)#([A-Z_]+=)"), "$1$2");
    const Environment values = parse_environment_file(filled);
    for (const char* var : {"VELMOR_SERVER", "VELMOR_CHANNELS", "VELMOR_NAME", "VELMOR_OPTIONS"}) {
        EXPECT_TRUE(values.contains(var)) << var;
    }

    const fs::path config_home = root_ / "config";
    fs::create_directories(config_home / "velmor-broadcaster");
    // This is the path EnvironmentFile=%E/velmor-broadcaster/%i.conf gives for instance "stage"
    // with this configuration home.
    std::ofstream(config_home / "velmor-broadcaster/stage.conf") << filled;
    const UnitContext context{"stage", config_home.string(), root_.string()};
    const auto env = service_environment(unit(), context);
    ASSERT_TRUE(env);
    const auto argv = expand_exec_start(unit(), context, *env);
    ASSERT_GE(argv.size(), 3u);
    // The first two words are absolute paths under the test prefix, so only their file names are
    // compared. The result reads like "pw-jack velmor-broadcaster connect …".
    std::string command = fs::path(argv[0]).filename().string() + " " + fs::path(argv[1]).filename().string();
    for (std::size_t i = 2; i < argv.size(); ++i) command += " " + argv[i];

    // The README's lines, without their indentation (they sit in a list).
    std::set<std::string> readme;
    std::istringstream lines(read_file(fs::path(VELMOR_SOURCE_DIR) / "README.md"));
    for (std::string line; std::getline(lines, line);) {
        const std::size_t text = line.find_first_not_of(' ');
        // Lines are stored without their leading blanks, so an indented list item compares equal
        // to the bare command.
        if (text != std::string::npos) readme.insert(line.substr(text));
    }
    EXPECT_TRUE(readme.contains(command)) << "the README should show: " << command;
    // And the file the README tells the user to write is the example, filled in.
    for (const auto& [key, value] : values) {
        // Each assignment of the filled-in example must appear verbatim in the README as
        // KEY=value.
        EXPECT_TRUE(readme.contains(key + "=" + value)) << key;
    }
    // The program, started through pw-jack, takes that command line: it gets as far as loading
    // the sink, which fails here on purpose (no pactl on PATH, so no sound server is touched).
    const fs::path empty = root_ / "empty-path";
    fs::create_directories(empty);
    // argv[0] is an absolute path, so the program starts with an empty PATH. The expected failure
    // is exit 1 with the null-sink error.
    const auto started = run(argv, {{"PATH", empty.string()}, {"VELMOR_LOG_STYLE", "never"}});
    EXPECT_EQ(started.exit_code, 1) << started.err;
    EXPECT_THAT(started.err, HasSubstr("Error: loading PipeWire null-sink\n"));
}

TEST_F(InstalledUnit, AnInstanceWithoutItsConfigurationDoesNotStartAndTheNameDefaultsToTheInstance) {
    const UnitContext context{"foyer", (root_ / "no-config").string(), root_.string()};
    // Without the configuration file there is no environment, so the instance does not start.
    EXPECT_FALSE(service_environment(unit(), context)) << "systemd refuses to start without the file";

    const fs::path config_home = root_ / "config-foyer";
    fs::create_directories(config_home / "velmor-broadcaster");
    std::ofstream(config_home / "velmor-broadcaster/foyer.conf") << "VELMOR_SERVER=m:5005\nVELMOR_CHANNELS=2\n";
    const UnitContext with_file{"foyer", config_home.string(), root_.string()};
    const auto env = service_environment(unit(), with_file);
    ASSERT_TRUE(env);
    const auto argv = expand_exec_start(unit(), with_file, *env);
    // Words from index 2 skip pw-jack and the program path. With no name in the file, --name takes
    // the instance name "foyer".
    EXPECT_THAT(std::vector(argv.begin() + 2, argv.end()),
                ElementsAre("connect", "m:5005", "--channels", "2", "--name", "foyer"));
}

// The environment file rules traced: "#" and ";" lines are comments, and trailing blanks of a
// plain value are trimmed. Single quotes keep "$x" and "\n" literal, while double quotes honour
// backslash escapes. Blanks around "=" are dropped, "E=" gives an empty value, a backslash-newline
// joins lines, and a line without "=" is ignored.
TEST(SystemdRules, EnvironmentFilesAndExecStartExpandAsSystemdDoes) {
    const Environment env = parse_environment_file(
        "# comment\n; also a comment\nA=plain value   \nB='single $x \\n'\nC=\"double \\\"q\\\" \\$x\"\n"
        "  D = spaced\nE=\nF=con\\\ntinued\nnot an assignment\n");
    EXPECT_EQ(env, (Environment{{"A", "plain value"},
                                {"B", "single $x \\n"},
                                {"C", "double \"q\" $x"},
                                {"D", "spaced"},
                                {"E", ""},
                                {"F", "continued"}}));
    const UnitFile unit = parse_unit("[Service]\nExecStart=/bin/p ${A} x${B}y $OPTS $UNSET ${UNSET} \"%i q\" %%\n");
    const auto argv = expand_exec_start(unit, {"inst", "", ""},
                                        {{"A", "one two"}, {"B", "-"}, {"OPTS", "--a 'b c'  --d"}});
    // ${A} stays one word, "one two", and x${B}y joins into "x-y". $OPTS is split at blanks with
    // its quotes honoured. $UNSET vanishes, but ${UNSET} yields "". %i becomes the instance inside
    // quotes, and %% gives "%".
    EXPECT_THAT(argv, ElementsAre("/bin/p", "one two", "x-y", "--a", "b c", "--d", "", "inst q", "%"));
}

// The .deb that ./scripts/package builds, made here with cpack from this build tree.
TEST(DebianPackage, HoldsEverythingWithItsDependenciesAndItsProgramsRun) {
    const fs::path root = fs::path(VELMOR_BINARY_DIR) / "package-test" / ("deb-" + std::to_string(::getpid()));
    fs::remove_all(root);
    // The deleter removes the directory however the test ends, including an early return from a
    // failed ASSERT.
    const std::unique_ptr<const fs::path, void (*)(const fs::path*)> cleanup(&root, [](const fs::path* p) {
        fs::remove_all(*p);
    });
    const auto built = run({VELMOR_CPACK, "-G", "DEB", "--config", std::string(VELMOR_BINARY_DIR) + "/CPackConfig.cmake",
                            "-B", (root / "out").string()},
                           {}, 240s);
    ASSERT_EQ(built.exit_code, 0) << built.out << built.err;
    fs::path deb;
    for (const auto& entry : fs::directory_iterator(root / "out"))
        if (entry.path().extension() == ".deb") deb = entry.path();
    ASSERT_FALSE(deb.empty()) << built.out;
    EXPECT_EQ(deb.filename().string(), std::string("velmor-broadcaster_") + VELMOR_VERSION + "_amd64.deb");

    const auto info = run({"dpkg-deb", "--info", deb.string()});
    ASSERT_EQ(info.exit_code, 0) << info.err;
    EXPECT_THAT(info.out, HasSubstr(" Package: velmor-broadcaster\n"));
    EXPECT_THAT(info.out, HasSubstr(std::string(" Version: ") + VELMOR_VERSION + "\n"));
    EXPECT_THAT(info.out, HasSubstr(" Recommends: pipewire-pulse\n"));
    std::smatch depends;
    const std::string info_text = info.out;
    // The Depends line is captured whole. Each dependency, including the alternative
    // "pipewire-jack | libjack-jackd2-0", need only appear somewhere in it.
    ASSERT_TRUE(std::regex_search(info_text, depends, std::regex(" Depends: ([^\n]*)\n"))) << info.out;
    for (const char* dependency : {"pulseaudio-utils", "pipewire-jack | libjack-jackd2-0", "libstdc++6", "libc6",
                                   "libgcc-s1", "libfmt9", "libspdlog1.10", "libprometheus-cpp-core1.0",
                                   "libprometheus-cpp-pull1.0", "libcivetweb1"}) {
        EXPECT_THAT(depends[1].str(), HasSubstr(dependency));
    }

    const auto contents = run({"dpkg-deb", "--contents", deb.string()});
    ASSERT_EQ(contents.exit_code, 0) << contents.err;
    std::vector<std::string> missing;
    for (const std::string& file : kInstalledFiles) {
        // The leading blank and the trailing newline anchor each entry to a whole path in the
        // listing, e.g. " ./usr/bin/velmor-broadcaster".
        if (contents.out.find(" ./usr/" + file + "\n") == std::string::npos) missing.push_back(file);
    }
    EXPECT_THAT(missing, ::testing::IsEmpty()) << contents.out;
    EXPECT_THAT(contents.out, ::testing::Not(HasSubstr(VELMOR_BINARY_DIR))) << "a build path leaked into the package";

    const fs::path unpacked = root / "unpacked";
    // dpkg -x only unpacks, so the programs are run from the unpacked tree without installing
    // anything.
    const auto extracted = run({"dpkg", "-x", deb.string(), unpacked.string()});
    ASSERT_EQ(extracted.exit_code, 0) << extracted.err;
    for (const char* program : {"velmor-broadcaster", "velmor-test-mixer"}) {
        const auto version = run({(unpacked / "usr/bin" / program).string(), "--version"});
        EXPECT_EQ(version.out, std::string(program) + " " + VELMOR_VERSION + "\n") << version.err;
    }
    const auto listing = run({(unpacked / "usr/bin/velmor-broadcaster").string(), "help", "connect"});
    EXPECT_EQ(listing.exit_code, 0);
    EXPECT_THAT(listing.out, HasSubstr("--dscp <DSCP>"));
    // The unit names the programs where the package puts them.
    const UnitFile unit = parse_unit(read_file(unpacked / "usr/lib/systemd/user/velmor-broadcaster@.service"));
    // Unlike the unit from cmake --install, whose second word is the test prefix's bin path, the
    // packaged unit must name the /usr/bin paths.
    const auto argv = expand_exec_start(unit, {"stage", "/c", "/h"}, {});
    ASSERT_GE(argv.size(), 2u);
    EXPECT_EQ(argv[0], "/usr/bin/pw-jack");
    EXPECT_EQ(argv[1], "/usr/bin/velmor-broadcaster");
}

}  // namespace
}  // namespace velmor::test
