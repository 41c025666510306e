// pvreader-sim: runs a command with simulated PV Series readers attached.
#include "options.h"

#include "base/unique_fd.h"
#include "sim/simulator.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace pvsim::tool {

namespace {

constexpr const char* kPreload = "libumockdev-preload.so.0";
constexpr const char* kReexecMark = "PVREADER_SIM_REEXEC";

// In an ASan build the preload loads before the sanitizer runtime, which the
// runtime refuses unless told; the command's programs inherit the setting.
void AllowPreloadBeforeAsan()
{
#if defined(__SANITIZE_ADDRESS__)
    std::string options = "verify_asan_link_order=0";
    if (const char* old = std::getenv("ASAN_OPTIONS"); old && *old)
        options = std::string(old) + ":" + options;
    setenv("ASAN_OPTIONS", options.c_str(), 1);
#endif
}

// The testbed owner must itself run under the preload; start again with it.
void ReexecUnderPreload(char** argv)
{
    if (std::getenv(kReexecMark)) {
        std::cerr << "pvreader-sim: the umockdev preload (" << kPreload << ") did not load\n";
        std::exit(2);
    }
    std::string preload = kPreload;
    if (const char* old = std::getenv("LD_PRELOAD"); old && *old)
        preload += std::string(":") + old;
    setenv("LD_PRELOAD", preload.c_str(), 1);
    setenv(kReexecMark, "1", 1);
    execv("/proc/self/exe", argv);
    std::cerr << "pvreader-sim: cannot restart under the preload: " << std::strerror(errno) << "\n";
    std::exit(2);
}

// Which signals this program was started with ignored. The simulator's
// libraries ignore SIGPIPE in this process, and an ignored signal stays
// ignored across exec: the command must start as it would without us, or a
// closed output pipe could never end it as it ends the same command run
// directly.
class StartDispositions {
public:
    StartDispositions()
    {
        for (int s = 1; s < NSIG; ++s) {
            struct sigaction current {};
            ignored_[static_cast<std::size_t>(s)] = sigaction(s, nullptr, &current) == 0 &&
                                                    current.sa_handler == SIG_IGN;
        }
    }
    // In the child between fork and exec; async-signal-safe. Handlers are
    // reset by exec in any case.
    void restore() const
    {
        for (int s = 1; s < NSIG; ++s) {
            if (s == SIGKILL || s == SIGSTOP)
                continue;
            struct sigaction action {};
            action.sa_handler = ignored_[static_cast<std::size_t>(s)] ? SIG_IGN : SIG_DFL;
            sigemptyset(&action.sa_mask);
            sigaction(s, &action, nullptr);
        }
    }

private:
    std::array<bool, NSIG> ignored_{};
};

// ordinaryUser: the command runs without root's power over file permissions,
// so that a device node the user may not open refuses it as it would refuse a
// user (a reader that refuses opens with EACCES).
pid_t Spawn(const std::vector<std::string>& command, const sigset_t& original,
            const StartDispositions& dispositions, bool ordinaryUser)
{
    std::vector<char*> args;
    for (const std::string& s : command)
        args.push_back(const_cast<char*>(s.c_str()));
    args.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        dispositions.restore();
        sigprocmask(SIG_SETMASK, &original, nullptr);
        unsetenv(kReexecMark);
        if (ordinaryUser && geteuid() == 0 && !DropFileOverrideForPrograms()) {
            std::fprintf(stderr, "pvreader-sim: cannot give up CAP_DAC_OVERRIDE: %s\n", std::strerror(errno));
            _exit(127);
        }
        execvp(args[0], args.data());
        std::fprintf(stderr, "pvreader-sim: cannot run %s: %s\n", args[0], std::strerror(errno));
        _exit(127);
    }
    return pid;
}

std::string Hex(const std::vector<std::uint8_t>& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (std::uint8_t b : bytes) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

bool WriteTrace(Simulator& sim, const std::string& path)
{
    std::ofstream out(path);
    for (std::size_t i = 0; i < sim.readerCount(); ++i) {
        for (const TraceEvent& e : sim.reader(i).trace())
            out << "reader " << i << " " << Describe(e) << "\n";
    }
    return static_cast<bool>(out);
}

bool WriteDump(Simulator& sim, const std::string& dir)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    bool ok = true;
    for (std::size_t i = 0; i < sim.readerCount(); ++i) {
        const Reader& r = sim.reader(i);
        const fs::path base = fs::path(dir) / ("reader" + std::to_string(i));
        fs::create_directories(base / "files", ec);
        std::ofstream listing(base / "directory.txt");
        for (const DirEntry& e : r.directory()) {
            listing << e.index << " " << (e.name.empty() ? "-" : e.name) << " first=" << e.firstID
                    << " size=" << e.size << "\n";
            if (e.index > 0 && !e.name.empty()) {
                std::ofstream f(base / "files" / e.name, std::ios::binary);
                const auto data = r.readFile(e.name).value_or(std::vector<std::uint8_t>{});
                f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
                ok = ok && static_cast<bool>(f);
            }
        }
        std::ofstream sectors(base / "sectors.txt");
        for (const SectorImage& s : r.flashSectors()) {
            const unsigned link = s.bytes[1020] | (s.bytes[1021] << 8);
            sectors << s.logicalID << " loc=" << s.physicalLoc << " link=0x" << std::hex << link << std::dec << " "
                    << Hex(s.bytes) << "\n";
        }
        std::ofstream boot(base / "bootloader.bin", std::ios::binary);
        const auto area = r.bootArea();
        boot.write(reinterpret_cast<const char*>(area.data()), static_cast<std::streamsize>(area.size()));
        ok = ok && listing && sectors && boot;
    }
    return ok;
}

// Whether a signal that stops the command was meant for this program alone,
// so that the command has not had it. The command runs in this program's
// process group: a signal the terminal raises (Ctrl-C, a hang-up)
// reaches the whole foreground group, the command included, and comes from
// the kernel. One a process sends to this program's pid (kill PID) comes
// with the sender's pid and reaches only this program; it is passed on. A
// process that signals the whole group reaches the command itself as well,
// which this program cannot tell from kill PID: that signal arrives twice.
bool SentToUsAlone(const signalfd_siginfo& si)
{
    const int code = si.ssi_code;
    return code == SI_USER || code == SI_QUEUE || code == SI_TKILL;
}

// "unplug [N]", "plug [N]", "replug [N]", "move N PORT" from the control
// FIFO or a signal.
void Control(Simulator& sim, const std::string& line)
{
    std::istringstream in(line);
    std::string verb;
    std::size_t index = 0;
    in >> verb;
    if (verb.empty())
        return;
    if (!(in >> index))
        index = 0;
    if (index >= sim.readerCount()) {
        std::cerr << "pvreader-sim: control: no reader " << index << "\n";
        return;
    }
    Reader& r = sim.reader(index);
    if (verb == "unplug") {
        r.unplug();
    } else if (verb == "plug") {
        if (!r.attached())
            r.replug();
    } else if (verb == "replug") {
        r.replug();
    } else if (verb == "move") {
        unsigned port = 0;
        if (!(in >> port) || port < 1 || port > 127) {
            std::cerr << "pvreader-sim: control: move needs a reader and a port number 1 to 127\n";
            return;
        }
        for (std::size_t i = 0; i < sim.readerCount(); ++i) {
            if (i != index && sim.reader(i).portPath() == "1-" + std::to_string(port)) {
                std::cerr << "pvreader-sim: control: port 1-" << port << " is taken by reader " << i << "\n";
                return;
            }
        }
        r.replugAt(port);
    } else {
        std::cerr << "pvreader-sim: control: unknown command '" << verb << "'\n";
    }
}

int Run(const Options& opt)
{
    // Before the simulator exists and changes them.
    const StartDispositions dispositions;

    // Signals come through a signalfd; block them before any thread exists
    // so that none of the simulator's threads takes them.
    sigset_t mask, original;
    sigemptyset(&mask);
    for (int s : {SIGCHLD, SIGUSR1, SIGUSR2, SIGINT, SIGTERM, SIGHUP})
        sigaddset(&mask, s);
    sigprocmask(SIG_BLOCK, &mask, &original);
    const UniqueFd sigfd(signalfd(-1, &mask, SFD_CLOEXEC));
    if (!sigfd.isValid()) {
        std::cerr << "pvreader-sim: signalfd: " << std::strerror(errno) << "\n";
        return 2;
    }

    UniqueFd control;
    if (opt.controlFifo) {
        if (mkfifo(opt.controlFifo->c_str(), 0600) != 0 && errno != EEXIST) {
            std::cerr << "pvreader-sim: cannot make " << *opt.controlFifo << ": " << std::strerror(errno) << "\n";
            return 2;
        }
        control.reset(open(opt.controlFifo->c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
        if (!control.isValid()) {
            std::cerr << "pvreader-sim: cannot open " << *opt.controlFifo << ": " << std::strerror(errno) << "\n";
            return 2;
        }
    }

    // One worker per reader: several readers are updated side by side.
    Simulator sim(static_cast<unsigned>(opt.readers.size()));
    for (const ReaderConfig& cfg : opt.readers)
        sim.plug(cfg);

    const bool refusesUser = std::any_of(opt.readers.begin(), opt.readers.end(),
                                         [](const ReaderConfig& cfg) { return cfg.openRefusal == EACCES; });
    const pid_t child = Spawn(opt.command, original, dispositions, refusesUser);
    if (child < 0) {
        std::cerr << "pvreader-sim: fork: " << std::strerror(errno) << "\n";
        return 2;
    }

    int status = 0;
    std::string pending;
    for (bool running = true; running;) {
        pollfd fds[2] = {{sigfd.get(), POLLIN, 0}, {control.get(), POLLIN, 0}};
        if (poll(fds, control.isValid() ? 2 : 1, -1) < 0 && errno != EINTR)
            break;
        if (fds[0].revents & POLLIN) {
            signalfd_siginfo si{};
            if (read(sigfd.get(), &si, sizeof si) == sizeof si) {
                switch (si.ssi_signo) {
                case SIGUSR1: Control(sim, "unplug 0"); break;
                case SIGUSR2: Control(sim, "plug 0"); break;
                case SIGCHLD: break;
                default:
                    if (SentToUsAlone(si))
                        kill(child, static_cast<int>(si.ssi_signo));
                    break;
                }
            }
            // Several children's exits can share one SIGCHLD; ask directly.
            if (waitpid(child, &status, WNOHANG) == child)
                running = false;
        }
        if (control.isValid() && (fds[1].revents & POLLIN)) {
            char buf[256];
            const ssize_t n = read(control.get(), buf, sizeof buf);
            if (n > 0)
                pending.append(buf, static_cast<std::size_t>(n));
            for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
                Control(sim, pending.substr(0, nl));
                pending.erase(0, nl + 1);
            }
        }
    }

    int result = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : 1;
    if (opt.traceFile && !WriteTrace(sim, *opt.traceFile)) {
        std::cerr << "pvreader-sim: cannot write the trace to " << *opt.traceFile << "\n";
        result = result ? result : 2;
    }
    // A host that sizes its IN transfers wrongly loses data on a real USB
    // stack; say so even when the program coped.
    for (std::size_t i = 0; i < sim.readerCount(); ++i) {
        if (const std::uint32_t n = sim.reader(i).overflows())
            std::cerr << "pvreader-sim: reader " << i << ": " << n
                      << " IN transfer(s) ended in the middle of a packet (overflow)\n";
    }
    if (opt.dumpDir && !WriteDump(sim, *opt.dumpDir)) {
        std::cerr << "pvreader-sim: cannot write the dump to " << *opt.dumpDir << "\n";
        result = result ? result : 2;
    }
    return result;
}

}  // namespace

}  // namespace pvsim::tool

int main(int argc, char** argv)
{
    using namespace pvsim::tool;
    std::string error;
    std::optional<Options> opt = ParseOptions(argc, argv, error);
    if (!opt) {
        std::cerr << "pvreader-sim: " << error << "\n";
        return 2;
    }
    if (opt->help) {
        std::cout << HelpText();
        return 0;
    }
    AllowPreloadBeforeAsan();
    if (!pvsim::Simulator::UnderPreload())
        ReexecUnderPreload(argv);
    try {
        return Run(*opt);
    } catch (const std::exception& e) {
        std::cerr << "pvreader-sim: " << e.what() << "\n";
        return 2;
    }
}
