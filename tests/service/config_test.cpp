// The station's pinned configuration: every key read, relative paths taken
// from the file's folder, and each bad value refused with the file and key
// named.
#include <gtest/gtest.h>

#include <fstream>

#include "station_config.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

// The text is written in binary mode so that "\r\n" and the byte-order mark reach the parser
// unchanged. The ofstream is a temporary and is closed at the end of its statement, before
// ReadStationConfig opens the file.
std::optional<StationConfig> Read(const fs::path& file, const std::string& text, std::string& error)
{
    std::ofstream(file, std::ios::binary) << text;
    return ReadStationConfig(file.string(), error);
}

TEST(StationConfig, ReadsEveryKey)
{
    TempDir dir;
    WriteFile(dir / "slots.txt", "1-1=Slot A\n");
    std::string error;
    // The text starts with a UTF-8 byte-order mark and a ";" comment. It uses CRLF endings, spaces
    // around "=", and both "[Station]" and "Bundle" in mixed case, so the reader must accept all
    // of these.
    const auto config = Read(dir / "station.conf",
                             "\xEF\xBB\xBF; a comment\r\n[Station]\r\nBundle = line.pvb\r\ntrusted-keys=/keys\r\n"
                             "name = \"line 7\"\r\nlabels = slots.txt\r\njobs = 8\r\nreport = /var/line.jsonl\r\n"
                             "verify = yes\r\nforce = TRUE\r\nallow-older = 1\r\n",
                             error);
    ASSERT_TRUE(config) << error;
    // A relative bundle path resolves against the folder of station.conf, as does
    // labels=slots.txt. Absolute values such as "/keys" stay as written.
    EXPECT_EQ(config->bundle, (dir / "line.pvb").string());
    EXPECT_EQ(config->trustedKeys, "/keys");
    EXPECT_EQ(config->name, "line 7");
    EXPECT_EQ(config->labels.at(*UsbPort::Parse("1-1")), "Slot A");
    EXPECT_EQ(config->jobs, 8u);
    EXPECT_EQ(config->report, "/var/line.jsonl");
    // "yes", "TRUE" and "1" all count as true.
    EXPECT_TRUE(config->verify);
    EXPECT_TRUE(config->force);
    EXPECT_TRUE(config->allowOlder);
}

TEST(StationConfig, DefaultsForWhatIsLeftOut)
{
    TempDir dir;
    std::string error;
    const auto config = Read(dir / "station.conf", "[station]\nbundle=/b.pvb\n", error);
    ASSERT_TRUE(config) << error;
    EXPECT_EQ(config->trustedKeys, "/etc/pvreader/trusted-keys");
    EXPECT_EQ(config->name, "");
    // jobs defaults to 0, which the error text below calls "no limit".
    EXPECT_EQ(config->jobs, 0u);
    EXPECT_EQ(config->report, "");
    EXPECT_FALSE(config->verify || config->force || config->allowOlder);
}

TEST(StationConfig, RefusesWhatIsNotRight)
{
    struct Case {
        const char* what;
        std::string text;
        // Each expected error text follows "FILE: ", so every message must begin with the config
        // file's path.
        std::string error;  // after "FILE: "
    };
    const std::vector<Case> cases = {
        {"no bundle", "[station]\njobs=1\n", "bundle: no bundle named"},
        {"a bundle in another section", "[other]\nbundle=/b.pvb\n", "bundle: no bundle named"},
        {"jobs not a number", "[station]\nbundle=/b\njobs=eight\n", "jobs: not a number from 0 (no limit) to 9999: eight"},
        {"jobs negative", "[station]\nbundle=/b\njobs=-1\n", "jobs: not a number"},
        {"jobs too large", "[station]\nbundle=/b\njobs=10000\n", "jobs: not a number"},
        {"a flag neither yes nor no", "[station]\nbundle=/b\nforce=maybe\n", "force: not yes or no: maybe"},
        {"a labels file missing", "[station]\nbundle=/b\nlabels=/nonexistent/slots\n", "labels: /nonexistent/slots"},
        {"empty trusted keys", "[station]\nbundle=/b\ntrusted-keys=\"\"\n", "trusted-keys: empty"},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string error;
        EXPECT_FALSE(Read(dir / "station.conf", c.text, error));
        // starts_with lets a message add more after the expected text. For example, "jobs
        // negative" must begin with "FILE: jobs: not a number".
        EXPECT_TRUE(error.starts_with((dir / "station.conf").string() + ": " + c.error)) << error;
    }
    std::string error;
    // A missing file yields the path followed by the system's ENOENT text.
    EXPECT_FALSE(ReadStationConfig((dir / "absent.conf").string(), error));
    EXPECT_EQ(error, (dir / "absent.conf").string() + ": No such file or directory");
}

}  // namespace
