#include "test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

#include "engine/session_log.h"

TempDir::TempDir()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "pv-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed for " + pattern);
    path_ = pattern;
}

TempDir::~TempDir()
{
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
    content << in.rdbuf();
    return content.str();
}

std::vector<std::string> LogEntries(const std::filesystem::path& logFile)
{
    const std::string content = ReadFile(logFile);
    // Every entry opens with "\nHH:MM:SS - "; texts may hold line ends of their own.
    static const std::regex stamp("\n[0-2][0-9]:[0-5][0-9]:[0-5][0-9] - ");
    std::vector<std::string> entries;
    auto it = std::sregex_iterator(content.begin(), content.end(), stamp);
    const auto end = std::sregex_iterator();
    if (!content.empty()) {
        EXPECT_TRUE(it != end && it->position() == 0) << "log does not start with an entry: " << content;
    }
    for (; it != end; ++it) {
        const auto next = std::next(it);
        const std::size_t from = static_cast<std::size_t>(it->position() + it->length());
        const std::size_t to = next == end ? content.size() : static_cast<std::size_t>(next->position());
        entries.push_back(content.substr(from, to - from));
    }
    return entries;
}

void RecordingFrontEnd::ShowStatus(const std::string& text)
{
    calls.push_back("ShowStatus:" + text);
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

ProgramResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                         const std::filesystem::path& workdir, const std::vector<std::string>& extraEnv)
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
    std::vector<char*> envp;
    for (std::string& entry : env)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    const pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec.
        if (chdir(workdir.c_str()) != 0 || dup2(out[1], 1) < 0 || dup2(err[1], 2) < 0)
            _exit(127);
        execve(program.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    ProgramResult result;
    result.output = DrainBoth(out[0], err[0], result.errors);
    int status = 0;
    waitpid(pid, &status, 0);
    result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}
