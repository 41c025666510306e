/*
 * Helpers shared by the engine tests: a self-deleting temporary directory, whole-file reads and
 * writes, a parser that splits a session log into entry texts at their time stamps, and a front
 * end that records each call. RunProgram runs a child process with its output captured: it makes
 * two pipes, StartProgram forks and execs with the write ends as stdout and stderr, DrainBoth
 * reads both to their end, and WaitProgram collects the exit status. The last functions build
 * deterministic images, an update folder with its ini, and options for a simulated reader matching
 * or preceding that folder.
 */
#include "test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

#include "engine/session_log.h"

TempDir::TempDir()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "pv-test-XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place, so afterwards the buffer holds the created directory's
    // name.
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed for " + pattern);
    path_ = pattern;
}

TempDir::~TempDir()
{
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

void WriteFile(const std::filesystem::path& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary);
    out << content;
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

std::string ReadFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    // A file that cannot be opened inserts nothing and reads as an empty string, which LogEntries
    // treats as a log without entries.
    content << in.rdbuf();
    return content.str();
}

std::optional<int> StampAt(std::string_view content, std::size_t pos)
{
    // "\nHH:MM:SS - "
    constexpr std::string_view shape = "\n00:00:00 - ";
    // The whole 12-character stamp must fit after pos before any character is read.
    if (content.size() < pos + shape.size())
        return std::nullopt;
    int fields[3];
    for (int f = 0; f < 3; ++f) {
        // Fields start at offsets 1, 4 and 7: for "\n12:34:56 - " they give 12, 34 and 56, and the
        // result 12*3600 + 34*60 + 56 = 45296.
        const std::size_t at = pos + 1 + 3 * static_cast<std::size_t>(f);
        const char tens = content[at], ones = content[at + 1];
        if (tens < '0' || tens > '9' || ones < '0' || ones > '9')
            return std::nullopt;
        fields[f] = (tens - '0') * 10 + (ones - '0');
    }
    // Offsets 0, 3, 6, 9, 10 and 11 must hold the line break, the two colons and the " - "
    // separator.
    for (std::size_t i : {0u, 3u, 6u, 9u, 10u, 11u})
        if (content[pos + i] != shape[i])
            return std::nullopt;
    if (fields[0] > 23 || fields[1] > 59 || fields[2] > 59)
        return std::nullopt;
    return fields[0] * 3600 + fields[1] * 60 + fields[2];
}

std::vector<std::string> LogEntries(const std::filesystem::path& logFile)
{
    const std::string content = ReadFile(logFile);
    constexpr std::size_t stampLength = 12;
    std::vector<std::string> entries;
    if (content.empty())
        return entries;
    if (!StampAt(content, 0)) {
        ADD_FAILURE() << "log does not start with an entry: " << content;
        return entries;
    }
    // Every entry opens with a stamp; texts may hold line ends of their own.
    std::size_t start = 0;
    // Starting at 1 keeps the stamp at offset 0 from closing an empty entry. A line break ends an
    // entry only when a valid stamp follows, so a text ending in "\n\n" keeps those line ends.
    // Reaching the end closes the last entry.
    for (std::size_t pos = 1; pos <= content.size(); ++pos) {
        if (pos == content.size() || (content[pos] == '\n' && StampAt(content, pos))) {
            entries.push_back(content.substr(start + stampLength, pos - start - stampLength));
            start = pos;
        }
    }
    return entries;
}

void RecordingFrontEnd::ShowStatus(const std::string& text)
{
    calls.push_back("ShowStatus:" + text);
    // Status lines also reach the session log, which is where the identity tests find them.
    LogLine(text);
}

void RecordingFrontEnd::ShowSettingsLine(const std::string& text)
{
    calls.push_back("Settings:" + text);
    UpdateFrontEnd::ShowSettingsLine(text);
}

namespace {

std::string DrainBoth(int outFd, int errFd, std::string& errors)
{
    std::string output;
    // Both pipes are read together, so a child that fills one of them cannot stall while the other
    // is being waited on.
    pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    int open = 2;
    char buffer[4096];
    while (open > 0) {
        if (poll(fds, 2, -1) < 0)
            break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            // End of file or a read error closes that side, and the loop ends once both sides are
            // closed.
            if (n <= 0) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
                continue;
            }
            (i == 0 ? output : errors).append(buffer, static_cast<std::size_t>(n));
        }
    }
    return output;
}

}  // namespace

namespace {

// This process's environment with extraEnv added, replacing variables of the same name.
std::vector<std::string> ChildEnvironment(const std::vector<std::string>& extraEnv)
{
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view current(*entry);
        const std::string_view name = current.substr(0, current.find('='));
        bool replaced = false;
        for (const std::string& extra : extraEnv)
            replaced = replaced || extra.starts_with(std::string(name) + "=");
        if (!replaced)
            env.emplace_back(current);
    }
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    return env;
}

}  // namespace

pid_t StartProgram(const std::string& program, const std::vector<std::string>& args,
                   const std::filesystem::path& workdir, const std::vector<std::string>& extraEnv, int outFd,
                   int errFd)
{
    std::vector<std::string> env = ChildEnvironment(extraEnv);
    // envp and argv point into env, program and args, which all outlive execve. Building them
    // before fork keeps allocation out of the child.
    std::vector<char*> envp;
    for (std::string& entry : env)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    const pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec. The program
        // starts as from a shell: no signal ignored or blocked. (A process
        // that owns a simulator testbed ignores SIGPIPE, and exec would pass
        // that on.)
        struct sigaction byDefault {};
        byDefault.sa_handler = SIG_DFL;
        sigemptyset(&byDefault.sa_mask);
        for (int s = 1; s < NSIG; ++s)
            if (s != SIGKILL && s != SIGSTOP)
                sigaction(s, &byDefault, nullptr);
        sigprocmask(SIG_SETMASK, &byDefault.sa_mask, nullptr);
        if (chdir(workdir.c_str()) != 0 || dup2(outFd, 1) < 0 || dup2(errFd, 2) < 0)
            _exit(127);
        execve(program.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    return pid;
}

int WaitProgram(pid_t pid)
{
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

ProgramResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                         const std::filesystem::path& workdir, const std::vector<std::string>& extraEnv)
{
    int out[2], err[2];
    // O_CLOEXEC keeps the pipe ends out of the executed program. The copies dup2 makes on 1 and 2
    // lack the flag, so those survive exec.
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    const pid_t pid = StartProgram(program, args, workdir, extraEnv, out[1], err[1]);
    // The parent must drop its write ends, or the read ends would never see end of file.
    close(out[1]);
    close(err[1]);
    ProgramResult result;
    result.output = DrainBoth(out[0], err[0], result.errors);
    result.exitStatus = WaitProgram(pid);
    return result;
}

std::string PatternImage(std::size_t size, unsigned seed)
{
    std::string bytes(size, '\0');
    // The same size and seed always give the same bytes; each byte is taken from bit 16 upward of
    // the updated state.
    unsigned state = seed * 2654435761u + 1;
    for (char& b : bytes) {
        state = state * 1103515245u + 12345u;
        b = static_cast<char>(state >> 16);
    }
    return bytes;
}

std::string NamedImage(const std::string& version, std::size_t size, unsigned seed)
{
    std::string image = PatternImage(size, seed);
    // size must be at least 16; a version running past the end lengthens the image.
    image.replace(16, version.size(), version);
    return image;
}

void WriteUpdateFolder(const std::filesystem::path& dir, const std::string& bootloader,
                       const std::string& application)
{
    // These names carry the -01-03 versions that SimReaderOptions reports for a current reader.
    WriteFile(dir / "FW31479-01-03.bin", bootloader);
    WriteFile(dir / "FW31484-01-03.bin", application);
    WriteFile(dir / "boot.ini", PatternImage(150, 3));
    WriteFile(dir / "N5OS.xml", PatternImage(2500, 4));
    WriteFile(dir / "N5App.xml", PatternImage(700, 5));
    WriteFile(dir / "PVSeriesFirmwareUpdater.ini",
              "[InitSettings]\nlocateUSBTimeout=4000\n[Files]\nbootloader=FW31479-01-03.bin\n"
              "application=FW31484-01-03.bin\nboot.ini=boot.ini\nN5OS.xml=N5OS.xml\nN5App.xml=N5App.xml\n");
}

std::vector<std::string> SimReaderOptions(const std::string& serial, bool current)
{
    return {"--product", "0x0047", "--firmware", current ? "FW31484-01-03" : "FW31484-01-02", "--bootloader",
            current ? "FW31479-01-03" : "FW31479-01-02", "--serial", serial};
}
