#include <gtest/gtest.h>

#include <fstream>

#include "fake_pactl.hpp"
#include "main/names.hpp"

namespace velmor::app {
namespace {

struct NameCase {
    const char* label;
    std::optional<std::string> env;
    std::optional<std::string> file;  // std::nullopt: no such file
    const char* expected;
};

TEST(DefaultSenderNameTest, SourcesInOrder) {
    const NameCase cases[] = {
        {"HOSTNAME verbatim", "studio-a", "file-host\n", "studio-a"},
        {"HOSTNAME keeps its spaces", " studio a ", "file-host\n", " studio a "},
        {"HOSTNAME non-ASCII", "h\xC3\xB6st", std::nullopt, "h\xC3\xB6st"},
        {"empty HOSTNAME falls to the file", "", "file-host\n", "file-host"},
        {"invalid HOSTNAME falls to the file", "bad\xFF", "file-host\n", "file-host"},
        {"unset HOSTNAME, file trimmed", std::nullopt, "  file-host \r\n", "file-host"},
        {"file trimmed of Unicode white space", std::nullopt, "\xE3\x80\x80" "file host\xC2\xA0\n", "file host"},
        {"no file", std::nullopt, std::nullopt, "velmor-broadcaster"},
        {"empty file", std::nullopt, "", "velmor-broadcaster"},
        {"white space only", std::nullopt, " \n\t\n", "velmor-broadcaster"},
        {"file not UTF-8", std::nullopt, "host\xFF\n", "velmor-broadcaster"},
        {"empty HOSTNAME and no file", "", std::nullopt, "velmor-broadcaster"},
    };
    for (const NameCase& c : cases) {
        SCOPED_TRACE(c.label);
        const test::TempDir dir;
        const std::string path = (dir.path() / "hostname").string();
        if (c.file) std::ofstream(path, std::ios::binary) << *c.file;
        EXPECT_EQ(default_sender_name(c.env, path), c.expected);
    }
}

TEST(DefaultSenderNameTest, UnreadableFileFallsBack) {
    const test::TempDir dir;  // a directory opens but cannot be read as a file
    EXPECT_EQ(default_sender_name(std::nullopt, dir.path().string()), "velmor-broadcaster");
}

}  // namespace
}  // namespace velmor::app
