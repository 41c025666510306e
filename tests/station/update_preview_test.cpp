// pvreader update over simulated readers of which some need no update:
// --dry-run and status say what an update would do to each reader and write
// nothing; the update itself leaves a current reader alone unless --force.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

class UpdateChoice : public testing::Test {
protected:
    void SetUp() override
    {
        WriteUpdateFolder(dir.path(), NamedImage("FW31479-01-03", 6 * 1024 + 100, 1), NamedImage("FW31484-01-03", 20 * 1024 + 7, 2));
    }

    // pvreader ARGS under pvreader-sim with the readers; with heldPort, while
    // another program (flock, named bench-tool in the lock) holds the lock of
    // the reader on that port.
    ProgramResult Run(const std::vector<std::vector<std::string>>& readers, const std::vector<std::string>& args,
                      const std::string& heldPort = "")
    {
        std::string command = std::string("exec ") + PVREADER;
        for (const std::string& a : args)
            command += " " + a;
        if (!heldPort.empty())
            command = "lock=\"$PV_READER_LOCK_DIR/pvreader-usb-" + heldPort +
                      ".lock\"; echo \"$$ bench-tool\" > \"$lock\"; exec flock \"$lock\" sh -c '" + command + "'";
        return RunShell(readers, command);
    }
    // The shell command under pvreader-sim with the readers.
    ProgramResult RunShell(const std::vector<std::vector<std::string>>& readers, const std::string& command)
    {
        std::vector<std::string> sim = {"--trace", (dir / "trace.txt").string()};
        for (std::size_t i = 0; i < readers.size(); ++i) {
            if (i > 0)
                sim.push_back("--reader");
            sim.insert(sim.end(), readers[i].begin(), readers[i].end());
        }
        sim.insert(sim.end(), {"--", "sh", "-c", command});
        return RunProgram(PVREADER_SIM, sim, dir.path());
    }
    // The commands of the requests reader n received, in order.
    std::vector<int> Requests(int n) const
    {
        std::vector<int> commands;
        std::istringstream in(ReadFile(dir / "trace.txt"));
        const std::string prefix = "reader " + std::to_string(n) + " ";
        for (std::string line; std::getline(in, line);) {
            const std::size_t at = line.find(" request cmd=");
            if (line.starts_with(prefix) && at != std::string::npos)
                commands.push_back(std::stoi(line.substr(at + 13)));
        }
        return commands;
    }
    // Reader n was asked for its identity (command 14) and nothing else.
    void ExpectOnlyIdentityRead(int n) const
    {
        const std::vector<int> requests = Requests(n);
        EXPECT_FALSE(requests.empty()) << "reader " << n << " was never asked";
        for (const int command : requests)
            EXPECT_EQ(command, 14) << "reader " << n << " received command " << command;
    }
    // The line of the output that begins with the port.
    static std::string Row(const std::string& output, const std::string& port)
    {
        std::istringstream in(output);
        for (std::string line; std::getline(in, line);)
            if (line.starts_with(port + " "))
                return line;
        return {};
    }

    TempDir dir;
};

TEST_F(UpdateChoice, ADryRunSaysWhatAnUpdateWouldDoAndWritesNothing)
{
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"update", "--dry-run"}, std::vector<std::string>{"status"}}) {
        SCOPED_TRACE(args.back());
        const ProgramResult run =
            Run({SimReaderOptions("SN0001", true), SimReaderOptions("SN0002", false), SimReaderOptions("SN0003", false)}, args, "1-2");
        EXPECT_EQ(run.exitStatus, 0) << run.errors;
        EXPECT_TRUE(run.output.starts_with("PORT  SERIAL  FIRMWARE ")) << run.output;

        const std::string current = Row(run.output, "1-1");
        EXPECT_NE(current.find("SN0001"), std::string::npos) << current;
        EXPECT_NE(current.find("FW31484-01-03 -> FW31484-01-03"), std::string::npos) << current;
        EXPECT_NE(current.find("FW31479-01-03 -> FW31479-01-03"), std::string::npos) << current;
        EXPECT_TRUE(current.ends_with("  already current")) << current;

        const std::string other = Row(run.output, "1-2");
        EXPECT_NE(other.find("  refused: another program holds it (pid "), std::string::npos) << other;
        EXPECT_TRUE(other.ends_with(" (bench-tool))")) << other;

        const std::string old = Row(run.output, "1-3");
        EXPECT_NE(old.find("SN0003"), std::string::npos) << old;
        EXPECT_NE(old.find("FW31484-01-02 -> FW31484-01-03"), std::string::npos) << old;
        EXPECT_NE(old.find("FW31479-01-02 -> FW31479-01-03"), std::string::npos) << old;
        EXPECT_TRUE(old.ends_with("  update")) << old;

        ExpectOnlyIdentityRead(0);
        EXPECT_TRUE(Requests(1).empty()) << "the reader another program holds was opened";
        ExpectOnlyIdentityRead(2);
    }
}

TEST_F(UpdateChoice, AnUpdateLeavesACurrentReaderAloneUnlessForced)
{
    struct Case {
        std::vector<std::string> args;
        const char* currentResult;
        const char* summary;
    };
    const Case cases[] = {
        {{"update"}, "already current", "1 of 2 readers updated, 1 already current (--force updates it)\n"},
        {{"update", "--force"}, "ok", "2 of 2 readers updated\n"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.args.back());
        const ProgramResult run = Run({SimReaderOptions("SN0001", true), SimReaderOptions("SN0002", false)}, row.args);
        EXPECT_EQ(run.exitStatus, 0) << run.errors << run.output;
        EXPECT_TRUE(run.output.ends_with(row.summary)) << run.output;
        const std::string current = Row(run.output, "1-1");
        EXPECT_NE(current.find("  " + std::string(row.currentResult) + "  "), std::string::npos) << current;
        EXPECT_NE(Row(run.output, "1-2").find("  ok  "), std::string::npos) << run.output;
        if (std::string(row.currentResult) == "already current")
            ExpectOnlyIdentityRead(0);
        else
            EXPECT_GT(Requests(0).size(), 10u) << "the forced reader was not written";
    }
}

// What another user may leave at a reader's lock path, made before the
// command runs ($L): pvreader list, update and its dry run go on without
// waiting on it (timeout's exit 124 would tell a stall), say the lock file
// is not trusted, never name the holder a forged file names, and write
// nothing to the reader.
TEST_F(UpdateChoice, AHostileLockFileNeitherStallsNorIsBelieved)
{
    // Holds the lock as user nobody, after writing "1 systemd" into it.
    const std::string forger =
        "python3 -c 'import fcntl, os, sys, time\n"
        "fd = os.open(sys.argv[1], os.O_RDWR)\n"
        "os.setgid(65534); os.setuid(65534)\n"
        "fcntl.flock(fd, fcntl.LOCK_EX)\n"
        "os.ftruncate(fd, 0); os.pwrite(fd, b\"1 systemd\\n\", 0)\n"
        "time.sleep(60)' \"$L\" & H=$!; until grep -q systemd \"$L\"; do sleep 0.02; done; ";
    const struct {
        const char* name;
        bool root;           // making it needs root
        std::string before;  // shell lines that make it
        const char* why;
    } cases[] = {
        {"a FIFO", false, "mkfifo \"$L\"; ", "it is a FIFO"},
        {"a symbolic link", false, ": > \"$L.target\"; ln -s \"$L.target\" \"$L\"; ", "it is a symbolic link"},
        {"another user's file", true, ": > \"$L\"; chown 65534:65534 \"$L\"; ",
         "its owner may not update readers"},
        {"a forged holder", true, ": > \"$L\"; chown 65534:65534 \"$L\"; chmod 666 \"$L\"; " + forger,
         "anyone may write it"},
    };
    const struct {
        const char* name;
        std::string args;
        int exitStatus;
    } commands[] = {
        {"list", "list", 0},
        {"update", "update --port=1-1", 1},
        {"dry run", "update --dry-run", 0},
    };
    for (const auto& c : cases) {
        if (c.root && ::getuid() != 0) {
            std::printf("skipped %s: making another user's file needs root\n", c.name);
            continue;
        }
        for (const auto& command : commands) {
            SCOPED_TRACE(std::string(c.name) + ", " + command.name);
            const std::string shell = "L=\"$PV_READER_LOCK_DIR/pvreader-usb-1-1.lock\"; H=; " + c.before +
                                      "timeout 60 " + PVREADER + " " + command.args +
                                      "; rc=$?; [ -z \"$H\" ] || kill $H; exit $rc";
            const ProgramResult run = RunShell({SimReaderOptions("SN0001", false)}, shell);
            const std::string said = run.output + run.errors;
            EXPECT_EQ(run.exitStatus, command.exitStatus) << said;
            EXPECT_NE(said.find("/pvreader-usb-1-1.lock (owner uid "), std::string::npos) << said;
            EXPECT_NE(said.find(std::string(") is not trusted: ") + c.why), std::string::npos) << said;
            for (const char* believed : {"systemd", "being updated", "holds it"})
                EXPECT_EQ(said.find(believed), std::string::npos) << believed << "\n" << said;
            for (const int request : Requests(0))
                EXPECT_EQ(request, 14) << "the reader was written";
        }
    }
}

}  // namespace
