// pvreader against a simulated reader whose flash or answers are damaged: the
// message names the real cause, the exit status says failure, and nothing is
// left half-done without saying so. The tool runs as a child process that
// sees this test's simulated reader.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "rdr/flash/sector.h"
#include "tests/flash/flash_fixture.h"

namespace flashtest {
namespace {

namespace fs = std::filesystem;

std::string Slurp(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    // A missing file gives an empty string.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

enum class Setup { None, LoopingDirectory, FailingRead, SmallFlash };

struct ToolCase {
    const char* what;
    Setup setup;
    std::vector<std::string> args;  // "@" at the start of an argument stands for the work directory
    int status;
    std::vector<std::string> errHas;
    std::vector<std::string> outHas;
};
void PrintTo(const ToolCase& c, std::ostream* os) { *os << c.what; }

class PvreaderTest : public FlashFixture, public ::testing::WithParamInterface<ToolCase> {
protected:
    pvsim::ReaderConfig config() const override
    {
        pvsim::ReaderConfig cfg;
        cfg.flash.files.push_back({"seed.bin", {'h', 'e', 'l', 'l', 'o', '\n'}});
        cfg.flash.files.push_back({"big.bin", Pattern(5000)});
        // The name contains an escape sequence, which ls must print escaped and never raw.
        cfg.flash.files.push_back({"ab\x1b[31m", {'x'}});
        // Enough files for a second directory sector.
        for (int i = 0; i < 57; ++i)
            cfg.flash.files.push_back({"f" + std::to_string(i), {}});
        if (GetParam().setup == Setup::SmallFlash)
            cfg.flash.logicalSectors = 70;
        return cfg;
    }
    void SetUp() override
    {
        FlashFixture::SetUp();
        // An ASSERT in the base SetUp only returns from that function, so a fatal failure there
        // must stop this one too.
        if (HasFatalFailure())
            return;
        char tmpl[] = "/tmp/pvreader-test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        work_ = tmpl;
        std::ofstream(work_ / "old.bin") << "old";
        // old.bin and fill.bin are the two files the leftover check expects in the work directory.
        std::ofstream(work_ / "fill.bin") << std::string(20000, 'z');
        switch (GetParam().setup) {
        case Setup::LoopingDirectory: {
            const auto chain = chainOf(1);
            ASSERT_EQ(chain.size(), 2u);
            // Pointing the second directory sector back at the first makes the directory chain
            // loop.
            patchLink(chain[1], 1);
            patch(1, 16, {0x40, 0x0D, 0x03, 0x00});  // entry 0 claims 200,000 bytes
            break;
        }
        case Setup::FailingRead: {
            const auto chain = chainOf(entry("big.bin")->firstID);
            ASSERT_EQ(chain.size(), 5u);
            // big.bin's 5000 bytes fill five sectors; the read of the fourth fails with a flash
            // status, so a get fails midway.
            reader_->addFault(pvsim::Fault::flashStatus(pvsim::Trigger::onSector(SECT_READ, chain[3]), -126));
            break;
        }
        default: break;
        }
        // The tool opens the reader itself.
        RDRClose(hdl_);
        // Closing the fixture's handle frees the reader for the child, and marking it invalid
        // keeps TearDown from closing it twice.
        hdl_ = RDR_INVALID_HANDLE;
    }
    void TearDown() override
    {
        std::error_code ec;
        fs::remove_all(work_, ec);
        FlashFixture::TearDown();
    }

    Outcome Run(const std::vector<std::string>& args)
    {
        std::vector<std::string> argv{PVREADER_PATH};
        for (const std::string& a : args)
            argv.push_back(!a.empty() && a[0] == '@' ? (work_ / a.substr(1)).string() : a);
        std::vector<char*> raw;
        for (std::string& a : argv)
            raw.push_back(a.data());
        raw.push_back(nullptr);
        const fs::path out = work_ / ".out";
        const fs::path err = work_ / ".err";
        const pid_t pid = fork();
        if (pid == 0) {
            const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            // The child's stdout and stderr go to files, which are read back after it exits.
            dup2(o, 1);
            dup2(e, 2);
            if (chdir(work_.c_str()) != 0)
                _exit(126);
            execv(raw[0], raw.data());
            // 126 and 127 mark a failed chdir or exec; _exit skips the parent's exit handlers in
            // the forked copy.
            _exit(127);
        }
        Outcome r;
        int st = 0;
        waitpid(pid, &st, 0);
        // A child killed by a signal reports -1, which no case expects.
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        r.out = Slurp(out);
        r.err = Slurp(err);
        fs::remove(out);
        // The capture files are deleted so they are not counted among the files left behind.
        fs::remove(err);
        return r;
    }

    fs::path work_;
};

TEST_P(PvreaderTest, SaysWhatIsWrong)
{
    const Outcome r = Run(GetParam().args);
    EXPECT_EQ(r.status, GetParam().status) << r.err;
    for (const std::string& s : GetParam().errHas)
        EXPECT_NE(r.err.find(s), std::string::npos) << "stderr lacks \"" << s << "\":\n" << r.err;
    for (const std::string& s : GetParam().outHas)
        EXPECT_NE(r.out.find(s), std::string::npos) << "stdout lacks \"" << s << "\":\n" << r.out;
    // Nothing from the flash reaches the terminal raw.
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
    // A listing of a looping directory shows each sector once at most.
    EXPECT_LE(std::count(r.out.begin(), r.out.end(), '\n'), 110);

    // An existing destination survives a failed get, and no temporary file
    // is left beside it.
    EXPECT_EQ(Slurp(work_ / "old.bin"), "old");
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(work_))
        left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    const bool gotOut = std::find(left.begin(), left.end(), "out.bin") != left.end();
    // A successful get adds out.bin to old.bin and fill.bin; any other extra file, such as a
    // leftover temporary, fails the check.
    EXPECT_EQ(left.size(), 2u + (gotOut ? 1 : 0)) << "left in the work directory: " << left.size();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PvreaderTest,
    ::testing::Values(
        ToolCase{"ls_of_a_looping_directory", Setup::LoopingDirectory, {"ls"}, 1,
                 {"cannot read the directory of drive 0", "damaged", "RDR_ERR_FLASH_FS_CORRUPT"}, {"seed.bin"}},
        ToolCase{"ls_escapes_names", Setup::None, {"ls"}, 0, {}, {"ab\\x1B[31m "}},
        ToolCase{"ls_drive_must_be_a_digit", Setup::None, {"ls", "x"}, 2, {"DRIVE is a digit"}, {}},
        ToolCase{"get_of_a_missing_file", Setup::None, {"get", "nothere", "@old.bin"}, 1,
                 {"no such file on the reader", "RDR_ERR_NOT_FOUND"}, {}},
        ToolCase{"get_into_a_missing_directory", Setup::None, {"get", "seed.bin", "/nonexistent-dir/out.bin"}, 1,
                 {"/nonexistent-dir/out.bin", "No such file or directory"}, {}},
        ToolCase{"get_onto_a_directory", Setup::None, {"get", "seed.bin", "@"}, 1, {"Is a directory"}, {}},
        ToolCase{"get_of_a_long_name", Setup::None, {"get", "abcdefghijklmno", "@out.bin"}, 1,
                 {"name longer than 14 characters"}, {}},
        ToolCase{"get_that_fails_midway", Setup::FailingRead, {"get", "big.bin", "@old.bin"}, 1,
                 {"cannot read 0:big.bin", "RDR_ERR_FLASH_NO_SECTOR"}, {}},
        ToolCase{"get_that_works", Setup::None, {"get", "seed.bin", "@out.bin"}, 0, {}, {"6 bytes"}},
        ToolCase{"put_onto_a_full_flash", Setup::SmallFlash, {"put", "@fill.bin", "fill.bin"}, 1,
                 {"reader flash is full", "the reader now holds a partial 0:fill.bin of "}, {}},
        ToolCase{"put_of_a_long_name", Setup::None, {"put", "@fill.bin", "abcdefghijklmno"}, 1,
                 {"name longer than 14 characters"}, {}}),
    [](const auto& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace flashtest
