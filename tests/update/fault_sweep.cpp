// The fault sweep: full updates of a simulated reader by the console program,
// each with one fault injected at one request (the k-th the reader receives),
// for every request of the steps that matter and a spread of the rest. Each
// run must end by itself in time, end with the failure line of the step the
// fault hit (and "Session End"), log exactly the lines it printed, and say
// "Update of unit Completed" only when the reader holds what a clean update
// leaves there (a sector lost by a removal that failed part-way is counted,
// not failed).
//
//   fault_sweep [--representative] [-j JOBS] [--kind KIND]...
//       runs the sweep (or its representative part) and prints the table of
//       update phase x fault kind: passed/runs. Exit status 1 when a run failed.
//   fault_sweep --reference DIR
//       (one step of the above) a clean update: which phase each request
//       belongs to, and the reader's state afterwards, written into DIR.
//   fault_sweep --run DIR KIND K
//       (one step of the above) one faulted run against the reference in DIR;
//       prints its result line and, when it failed, why.
//
// Must run under the umockdev preload (LD_PRELOAD=libumockdev-preload.so.0).
// Every run is a process of its own with its own testbed.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/reader_session.h"
#include "engine/session_log.h"
#include "engine/update_engine.h"
#include "rdr/usb/platform.h"
#include "update_support.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Lines = std::vector<std::string>;

const std::string kVersion = "PV/LX2/HN SeriesFirmwareUpdater SW40718 Revision G";
const std::string kSessionEnd = "Session End -  Version " + kVersion + "\n\n";
const std::string kCompleted = "Update of unit Completed";

// ---- The update every run makes ----

// The reader: an LX2/HN reader holding older versions of the four files.
pvsim::ReaderConfig SweepReader()
{
    pvsim::ReaderConfig config = LxReader();
    config.flash.files = {{"app.bin", Image(5000, 11)},
                          {"boot.ini", Image(100, 12)},
                          {"N5OS.xml", Image(3100, 13)},
                          {"N5App.xml", Image(600, 14)}};
    return config;
}

// Small images keep a run short; each file still spans several sectors.
void WriteWorkDir(const fs::path& dir)
{
    Settings settings;
    settings.locateUSBTimeout = 2000;
    WriteSettings(dir, settings);
    WriteBytes(dir / kBootloaderName, Image(3000, 1));
    WriteBytes(dir / kApplicationName, Image(4000, 2));
    WriteBytes(dir / "boot.ini", Image(150, 3));
    WriteBytes(dir / "N5OS.xml", Image(2500, 4));
    WriteBytes(dir / "N5App.xml", Image(700, 5));
}

// The rows of the copy steps: the reader file and the line that starts the row.
struct Row {
    const char* file;
    const char* firstLine;  // prefix of the status line shown before the removal
};
constexpr Row kRows[] = {
    {"app.bin", "Erasing app.bin from unit"},
    {"boot.ini", "Updating boot.ini file- "},
    {"N5OS.xml", "Updating N5OS.xml file- "},
    {"N5App.xml", "Updating N5App.xml file- "},
};

// ---- The reader's state after an update ----

struct EndState {
    Bytes bootArea;
    std::vector<std::string> directory;  // "index name size" of every named entry
    std::map<std::string, Bytes> files;
    std::uint32_t freeSectors = 0;
};

EndState StateOf(const pvsim::Reader& reader)
{
    EndState state;
    state.bootArea = reader.bootArea();
    for (const pvsim::DirEntry& e : reader.directory()) {
        if (e.index == 0 || e.name.empty())
            continue;
        state.directory.push_back(std::to_string(e.index) + " " + e.name + " " + std::to_string(e.size));
        state.files[e.name] = reader.readFile(e.name).value_or(Bytes{});
    }
    state.freeSectors = reader.freeSectors();
    return state;
}

void SaveState(const fs::path& dir, const EndState& state)
{
    WriteBytes(dir / "boot-area", state.bootArea);
    std::ofstream listing(dir / "directory");
    for (const std::string& entry : state.directory)
        listing << entry << "\n";
    fs::create_directories(dir / "files");
    for (const auto& [name, bytes] : state.files)
        WriteBytes(dir / "files" / name, bytes);
    std::ofstream(dir / "free-sectors") << state.freeSectors << "\n";
}

Bytes ReadBytes(const fs::path& path)
{
    const std::string text = ReadFile(path);
    return Bytes(text.begin(), text.end());
}

EndState LoadState(const fs::path& dir)
{
    EndState state;
    state.bootArea = ReadBytes(dir / "boot-area");
    std::ifstream listing(dir / "directory");
    for (std::string line; std::getline(listing, line);)
        state.directory.push_back(line);
    for (const fs::directory_entry& file : fs::directory_iterator(dir / "files"))
        state.files[file.path().filename().string()] = ReadBytes(file.path());
    std::ifstream(dir / "free-sectors") >> state.freeSectors;
    return state;
}

// What differs from the clean state, besides free sectors; empty when nothing.
std::string Difference(const EndState& clean, const EndState& got)
{
    if (got.bootArea != clean.bootArea)
        return "the bootloader area differs";
    if (got.directory != clean.directory) {
        auto list = [](const std::vector<std::string>& entries) {
            std::string text;
            for (const std::string& e : entries)
                text += (text.empty() ? "" : ", ") + e;
            return "[" + text + "]";
        };
        return "the directory differs: " + list(got.directory) + " where a clean update leaves " +
               list(clean.directory);
    }
    for (const auto& [name, bytes] : clean.files)
        if (got.files.at(name) != bytes)
            return name + " differs";
    if (got.freeSectors > clean.freeSectors)
        return "more free sectors than after a clean update";
    return {};
}

// ---- Faults ----

struct FaultKind {
    const char* name;
    bool sectorRequestsOnly;  // the fault means something only for sector commands
};
const FaultKind kKinds[] = {
    {"leave", false},        {"leave-return", false}, {"no-reply", false},     {"late-reply", false},
    {"wrong-command", false}, {"short-reply", false}, {"flash-status", true},  {"stall-in", false},
    {"stall-out", false},
};

pvsim::Fault MakeFault(const std::string& kind, std::uint32_t k)
{
    const pvsim::Trigger at = pvsim::Trigger::atExchange(k);
    if (kind == "leave" || kind == "leave-return")
        return pvsim::Fault::leaveBus(at);
    if (kind == "no-reply")
        return pvsim::Fault::noReply(at);
    if (kind == "late-reply")  // after the exchange's two seconds
        return pvsim::Fault::lateReply(at, std::chrono::milliseconds(2500));
    if (kind == "wrong-command")
        return pvsim::Fault::wrongCommand(at, 0x55);
    if (kind == "short-reply")
        return pvsim::Fault::shortReply(at, 1);
    if (kind == "flash-status")
        return pvsim::Fault::flashStatus(at, pvsim::kFlashDevice);
    if (kind == "stall-in")
        return pvsim::Fault::stallIn(at);
    if (kind == "stall-out")
        return pvsim::Fault::stallOut(at);
    throw std::runtime_error("unknown fault kind " + kind);
}

// ---- Reference run: phases and end state ----

// Notes how many requests the reader had seen at each notification.
class PhaseRecorder final : public UpdateFrontEnd {
public:
    explicit PhaseRecorder(const pvsim::Reader& reader) : reader_(reader) {}

    const FrontEndPolicy& Policy() const override { return kConsolePolicy; }
    void ShowStatus(const std::string& text) override
    {
        marks.push_back({reader_.exchanges(), "S:" + text});
        LogLine(text);
    }
    void SetStatusText(const std::string&) override {}
    void RefreshDisplay() override {}
    void StepProgress() override { marks.push_back({reader_.exchanges(), "P"}); }
    bool AskContinue(const std::string& question) override
    {
        marks.push_back({reader_.exchanges(), "S:" + question});
        return false;
    }
    void UpdateFinished() override {}

    std::vector<std::pair<std::uint32_t, std::string>> marks;

private:
    const pvsim::Reader& reader_;
};

// The phase of every request, from the notifications around it: requests
// after a mark and up to the next belong to the section the mark opened.
std::vector<std::string> Phases(const PhaseRecorder& recorder, const std::vector<pvsim::TraceEvent>& trace,
                                std::uint32_t requests)
{
    std::vector<std::pair<std::uint32_t, std::string>> sections = {{0, "identify"}};
    std::string current = "identify";
    int stepsSinceRestart = 0;
    auto open = [&](std::uint32_t at, const std::string& section) {
        current = section;
        sections.push_back({at, section});
    };
    for (const auto& [at, mark] : recorder.marks) {
        if (mark == "S:Starting Firmware update") {
            open(at, "open");
        } else if (mark.starts_with("S:Updating bootloader firmware file - ")) {
            open(at, "restore");
        } else if (mark == "S:Update of bootloader complete") {
            open(at, "soft boot");
            stepsSinceRestart = 0;
        } else if (mark == "P" && current == "soft boot" && ++stepsSinceRestart == 2) {
            open(at, "reopen");
        } else if (mark == "S:" + kCompleted) {
            open(at, "final soft boot");
        } else if (mark == "P" && current.starts_with("remove ")) {
            open(at, "copy " + current.substr(7));
        } else if (mark == "P" && current.starts_with("copy ")) {
            open(at, "between rows");
        } else {
            for (const Row& row : kRows)
                if (mark.starts_with(std::string("S:") + row.firstLine))
                    open(at, std::string("remove ") + row.file);
        }
    }

    std::map<std::uint32_t, const pvsim::TraceEvent*> requestEvents;
    for (const pvsim::TraceEvent& e : trace)
        if (e.kind == pvsim::TraceEvent::Kind::Request)
            requestEvents[e.exchange] = &e;
    std::vector<std::string> phases(requests + 1);
    for (std::uint32_t k = 1; k <= requests; ++k) {
        std::string phase;
        for (const auto& [at, section] : sections)
            if (at < k)
                phase = section;
        if (phase == "restore") {
            const pvsim::TraceEvent* e = requestEvents.count(k) ? requestEvents[k] : nullptr;
            phase = e && e->sector && e->sector->op == pvsim::kSectErase      ? "erase"
                    : e && e->sector && e->sector->op == pvsim::kSectRawWrite ? "write"
                                                                               : "open";
        }
        phases[k] = phase;
    }
    return phases;
}

int Reference(const fs::path& out)
{
    pvsim::Simulator sim;
    const pvsim::ReaderConfig config = SweepReader();

    // The update in this process, to see where each request falls.
    pvsim::Reader& inProcess = sim.plug(config);
    const TempDir work;
    WriteWorkDir(work.path());
    const fs::path home = fs::current_path();
    fs::current_path(work.path());
    if (!PlatformInit()) {
        std::cerr << "fault_sweep: USB initialisation failed\n";
        return 2;
    }
    OpenSessionLog(".", false);
    EnableSessionLog();
    PhaseRecorder recorder(inProcess);
    UpdateEngine engine(recorder);
    std::optional<OrOutcome<ReaderIdentity>> identity;
    FirmwareMatch match;
    if (engine.SettingsFromIni(kSettingsPath) && engine.VerifyFiles())
        identity.emplace(engine.Identify());
    if (identity && identity->ok())
        match = engine.MatchFirmware(identity->value());
    if (!match.proceed) {
        std::cerr << "fault_sweep: the clean update did not start\n";
        return 2;
    }
    engine.RunUpdate(engine.Plan(match), identity->value());
    fs::current_path(home);
    if (recorder.marks.empty() || recorder.marks.back().second != "S:" + kCompleted) {
        std::cerr << "fault_sweep: the clean update did not complete\n";
        return 2;
    }
    inProcess.waitAttached(true, std::chrono::seconds(5));
    const std::uint32_t requests = inProcess.exchanges();
    const std::vector<std::string> phases = Phases(recorder, inProcess.trace(), requests);
    const EndState inProcessState = StateOf(inProcess);
    inProcess.unplug();

    // The console program on a second reader: how long a clean run takes, and
    // the state every completed run must match.
    pvsim::Reader& reader = sim.plug(config);
    const TempDir consoleWork;
    WriteWorkDir(consoleWork.path());
    const Clock::time_point start = Clock::now();
    const ProgramResult result =
        RunProgram(PV_CONSOLE_PATH, {}, consoleWork.path(), {"UMOCKDEV_DIR=" + sim.testbedDir()});
    const auto duration = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    if (!result.output.ends_with(kCompleted + "\n" + kSessionEnd + "\n")) {
        std::cerr << "fault_sweep: the clean console update did not complete:\n" << result.output;
        return 2;
    }
    reader.waitAttached(true, std::chrono::seconds(5));
    const EndState state = StateOf(reader);
    if (reader.exchanges() != requests || !Difference(inProcessState, state).empty()) {
        std::cerr << "fault_sweep: the console's update differs from the engine's (" << reader.exchanges()
                  << " requests, " << requests << " in process)\n";
        return 2;
    }

    // One line per request: its number, whether it is a sector command, its phase.
    std::set<std::uint32_t> sectorCommands;
    for (const pvsim::TraceEvent& e : inProcess.trace())
        if (e.kind == pvsim::TraceEvent::Kind::Request && e.command == pvsim::kCmdSector)
            sectorCommands.insert(e.exchange);
    SaveState(out, state);
    std::ofstream phaseFile(out / "phases");
    for (std::uint32_t k = 1; k <= requests; ++k)
        phaseFile << k << " " << (sectorCommands.count(k) ? "sector" : "other") << " " << phases[k] << "\n";
    std::ofstream(out / "duration-ms") << duration.count() << "\n";
    return 0;
}

// The phase of each request, indexed by its number (from 1); sectorCommands
// marks the sector commands among them.
std::vector<std::string> LoadPhases(const fs::path& dir, std::vector<bool>* sectorCommands = nullptr)
{
    std::vector<std::string> phases(1);
    if (sectorCommands)
        sectorCommands->assign(1, false);
    std::ifstream in(dir / "phases");
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string number, command, phase;
        fields >> number >> command;
        std::getline(fields >> std::ws, phase);
        phases.push_back(phase);
        if (sectorCommands)
            sectorCommands->push_back(command == "sector");
    }
    return phases;
}

// ---- One faulted run ----

// Every run must end within this: a clean run, both soft-boot waits at their
// limit (about twelve seconds each), the locate's limit, a few exchanges at
// their two-second deadline.
std::chrono::milliseconds Deadline(std::chrono::milliseconds clean)
{
    return clean + std::chrono::seconds(2 * 13 + 3 + 3 * 2 + 5);
}

// The lines a step of the update may end with when a fault hit it.
bool AllowedEnding(const std::string& phase, const std::string& line)
{
    auto bootloaderFailed = [&](int res) {
        return line == "Update of bootloader failed (res = " + std::to_string(res) + "), aborting Update";
    };
    auto rowFailed = [&](const std::string& file) {
        return line.starts_with("Update of " + file + " failed (res = ") && line.ends_with("), aborting Update");
    };
    if (phase == "identify" || phase == "open")
        // The identification reports nothing itself; the restore's open or
        // its first command finds the reader gone or unwell.
        return bootloaderFailed(21) || bootloaderFailed(32) || bootloaderFailed(33);
    if (phase == "erase")
        return bootloaderFailed(33);
    if (phase == "write")
        return bootloaderFailed(32);
    if (phase == "soft boot" || phase == "reopen")
        return line == "Bootloader update failed, aborting FirmareUpdater";
    for (const char* step : {"remove ", "copy "})
        if (phase.starts_with(step))
            return rowFailed(phase.substr(std::strlen(step)));
    return false;
}

// Log entries that only the log has.
bool LogOnly(const std::string& entry)
{
    return entry == "SettingsFromIni" || entry.starts_with("m_BootloaderAltFile - ") ||
           entry.starts_with("m_N5AppFile - ") || entry.find("::") != std::string::npos;
}

int RunOne(const fs::path& refDir, const std::string& kind, std::uint32_t k)
{
    const std::vector<std::string> phases = LoadPhases(refDir);
    const std::string phase = k < phases.size() ? phases[k] : "beyond";
    const EndState clean = LoadState(refDir);
    std::chrono::milliseconds::rep cleanMs = 0;
    std::ifstream(refDir / "duration-ms") >> cleanMs;

    pvsim::Simulator sim;
    pvsim::ReaderConfig config = SweepReader();
    config.faults.push_back(MakeFault(kind, k));
    pvsim::Reader& reader = sim.plug(config);
    const TempDir work;
    WriteWorkDir(work.path());

    // A reader that left the bus by the fault comes back after a moment.
    std::jthread comeBack;
    if (kind == "leave-return") {
        comeBack = std::jthread([&reader](std::stop_token stop) {
            auto left = [&] {
                if (reader.attached())
                    return false;
                for (const pvsim::TraceEvent& e : reader.trace())
                    if (e.fault == "leave-bus")
                        return true;
                return false;
            };
            while (!stop.stop_requested() && !left())
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            if (stop.stop_requested())
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            reader.replug();
        });
    }

    const Clock::time_point start = Clock::now();
    const ProgramResult result = RunProgram(PV_CONSOLE_PATH, {}, work.path(), {"UMOCKDEV_DIR=" + sim.testbedDir()});
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    comeBack = {};
    const Lines log = LogEntries(work / kSessionLogName);

    Lines problems;
    if (result.exitStatus != 0)
        problems.push_back("exit status " + std::to_string(result.exitStatus));
    if (took > Deadline(std::chrono::milliseconds(cleanMs)))
        problems.push_back("took " + std::to_string(took.count()) + " ms");

    // The same lines in the log as on standard output.
    std::string logged;
    for (const std::string& entry : log)
        if (!LogOnly(entry))
            logged += entry + "\n";
    if (logged != result.output)
        problems.push_back("the log's status lines differ from standard output");

    // How it ended: the last status line, and whether "Session End" followed.
    std::string rest = result.output;
    const bool sessionEnd = rest.ends_with("\n" + kSessionEnd + "\n");
    if (sessionEnd)
        rest.resize(rest.size() - kSessionEnd.size() - 1);
    if (rest.ends_with("\n"))
        rest.pop_back();
    const std::string last = rest.substr(rest.rfind('\n') + 1);

    std::string outcome = last;
    if (result.output.find(kCompleted) != std::string::npos) {
        reader.waitAttached(true, std::chrono::seconds(5));
        const EndState state = StateOf(reader);
        const std::string difference = Difference(clean, state);
        if (!difference.empty())
            problems.push_back("said \"" + kCompleted + "\" but " + difference);
        if (last != kCompleted || !sessionEnd)
            problems.push_back("went on after \"" + kCompleted + "\"");
        outcome = state.freeSectors < clean.freeSectors
                      ? "completed, " + std::to_string(clean.freeSectors - state.freeSectors) + " sector(s) lost"
                      : "completed";
    } else if (!sessionEnd) {
        const bool mismatch = last.ends_with("(Use -o command line param to override.)");
        if (!(mismatch && phase == "identify"))
            problems.push_back("no \"Session End\" after \"" + last + "\"");
        if (mismatch)
            outcome = "firmware mismatch";
    } else if (!AllowedEnding(phase, last)) {
        problems.push_back("ended with \"" + last + "\"");
    }

    std::cout << "RESULT\t" << kind << "\t" << k << "\t" << phase << "\t" << (problems.empty() ? "pass" : "FAIL")
              << "\t" << outcome << "\t" << took.count() << "\n";
    for (const std::string& problem : problems)
        std::cout << "  " << problem << "\n";
    if (!problems.empty())
        std::cout << "  output:\n" << result.output << "  errors:\n" << result.errors;
    return problems.empty() ? 0 : 1;
}

// ---- The sweep ----

struct Job {
    std::string kind;
    std::uint32_t k;
    std::string phase;
};

// Every request of the steps that matter; of a copy its first and last
// request and every fourth one between.
std::vector<Job> FullPlan(const std::vector<std::string>& phases, const std::vector<bool>& sectorCommands)
{
    std::vector<Job> jobs;
    for (const FaultKind& kind : kKinds) {
        for (std::uint32_t k = 1; k < phases.size(); ++k) {
            const std::string& phase = phases[k];
            if (kind.sectorRequestsOnly && !sectorCommands[k])
                continue;
            if (phase.starts_with("copy ")) {
                const bool first = phases[k - 1] != phase;
                const bool last = k + 1 == phases.size() || phases[k + 1] != phase;
                std::uint32_t from = k;
                while (phases[from - 1] == phase)
                    --from;
                if (!first && !last && (k - from) % 4 != 0)
                    continue;
            }
            jobs.push_back({kind.name, k, phase});
        }
    }
    return jobs;
}

// A few runs per kind that together touch every step: the first request of
// a few phases, spread so that each kind meets other ones.
std::vector<Job> RepresentativePlan(const std::vector<std::string>& phases,
                                    const std::vector<bool>& sectorCommands)
{
    std::vector<std::string> order;
    std::map<std::string, std::uint32_t> firstOf;
    for (std::uint32_t k = 1; k < phases.size(); ++k) {
        if (!firstOf.count(phases[k])) {
            firstOf[phases[k]] = k;
            order.push_back(phases[k]);
        }
    }
    std::vector<Job> jobs;
    std::size_t next = 0;
    for (const FaultKind& kind : kKinds) {
        for (int taken = 0, tried = 0; taken < 4 && tried < static_cast<int>(order.size()); ++tried) {
            const std::string& phase = order[next++ % order.size()];
            std::uint32_t k = firstOf[phase];
            if (kind.sectorRequestsOnly) {
                while (k < phases.size() && phases[k] == phase && !sectorCommands[k])
                    ++k;
                if (k == phases.size() || phases[k] != phase)
                    continue;
            }
            jobs.push_back({kind.name, k, phase});
            ++taken;
        }
    }
    return jobs;
}

struct Running {
    pid_t pid;
    int out;
    Job job;
    Clock::time_point deadline;
    std::string text;
};

// Starts this program with args in a process group of its own, its output
// into a pipe.
Running Start(const std::string& self, const std::vector<std::string>& args, const Job& job,
              Clock::time_point deadline)
{
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(self.c_str()));
    for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        setpgid(0, 0);
        dup2(pipeFds[1], 1);
        dup2(pipeFds[1], 2);
        execv(self.c_str(), argv.data());
        _exit(127);
    }
    setpgid(pid, pid);
    close(pipeFds[1]);
    return {pid, pipeFds[0], job, deadline, {}};
}

// Reads what the running processes write until each has ended or passed its
// deadline (then its whole group is killed); calls done with each one.
template <class Done>
void Collect(std::vector<Running>& running, Done&& done)
{
    std::vector<pollfd> fds;
    for (const Running& r : running)
        fds.push_back({r.out, POLLIN, 0});
    poll(fds.data(), fds.size(), 200);
    for (std::size_t i = 0; i < running.size();) {
        Running& r = running[i];
        bool ended = false;
        if (fds[i].revents != 0) {
            char buffer[4096];
            const ssize_t n = read(r.out, buffer, sizeof buffer);
            if (n > 0)
                r.text.append(buffer, static_cast<std::size_t>(n));
            else
                ended = true;
        }
        bool late = false;
        if (!ended && Clock::now() > r.deadline) {
            kill(-r.pid, SIGKILL);
            late = true;
            ended = true;
        }
        if (!ended) {
            ++i;
            continue;
        }
        close(r.out);
        int status = 0;
        waitpid(r.pid, &status, 0);
        done(r, late, status);
        running.erase(running.begin() + static_cast<std::ptrdiff_t>(i));
        fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(i));
    }
}

std::string SelfPath()
{
    return fs::read_symlink("/proc/self/exe").string();
}

int Sweep(bool representative, unsigned jobsAtOnce, const std::set<std::string>& kinds)
{
    const std::string self = SelfPath();
    const TempDir ref;

    // The clean run first.
    std::vector<Running> running;
    running.push_back(Start(self, {"--reference", ref.path().string()}, {}, Clock::now() + std::chrono::minutes(3)));
    bool referenceOk = false;
    std::string referenceText;
    while (!running.empty())
        Collect(running, [&](const Running& r, bool late, int status) {
            referenceOk = !late && WIFEXITED(status) && WEXITSTATUS(status) == 0;
            referenceText = r.text;
        });
    if (!referenceOk) {
        std::cerr << "fault_sweep: the clean reference run failed\n" << referenceText;
        return 2;
    }
    std::vector<bool> sectorCommands;
    const std::vector<std::string> phases = LoadPhases(ref.path(), &sectorCommands);
    std::chrono::milliseconds::rep cleanMs = 0;
    std::ifstream(ref.path() / "duration-ms") >> cleanMs;

    std::vector<Job> plan =
        representative ? RepresentativePlan(phases, sectorCommands) : FullPlan(phases, sectorCommands);
    if (!kinds.empty())
        std::erase_if(plan, [&](const Job& job) { return !kinds.count(job.kind); });

    std::cout << "fault_sweep: " << phases.size() - 1 << " requests in a clean update of " << cleanMs << " ms; "
              << plan.size() << " runs, " << jobsAtOnce << " at a time\n"
              << std::flush;

    struct Cell {
        int runs = 0;
        int passed = 0;
    };
    std::map<std::pair<std::string, std::string>, Cell> table;  // (phase, kind)
    std::map<std::pair<std::string, std::string>, int> endings;  // (phase, outcome)
    std::vector<std::string> failures;
    const auto deadline = Deadline(std::chrono::milliseconds(cleanMs)) + std::chrono::seconds(15);

    std::deque<Job> queue(plan.begin(), plan.end());
    std::size_t finished = 0;
    while (!queue.empty() || !running.empty()) {
        while (!queue.empty() && running.size() < jobsAtOnce) {
            const Job job = queue.front();
            queue.pop_front();
            running.push_back(Start(self, {"--run", ref.path().string(), job.kind, std::to_string(job.k)}, job,
                                    Clock::now() + deadline));
        }
        Collect(running, [&](const Running& r, bool late, int status) {
            Cell& cell = table[{r.job.phase, r.job.kind}];
            ++cell.runs;
            const bool passed = !late && WIFEXITED(status) && WEXITSTATUS(status) == 0;
            cell.passed += passed ? 1 : 0;
            std::string outcome = late ? "did not end" : "?";
            std::istringstream lines(r.text);
            for (std::string line; std::getline(lines, line);) {
                if (!line.starts_with("RESULT\t"))
                    continue;
                std::vector<std::string> fields;
                std::istringstream split(line);
                for (std::string field; std::getline(split, field, '\t');)
                    fields.push_back(field);
                if (fields.size() >= 6)
                    outcome = fields[5];
            }
            ++endings[{r.job.phase, outcome}];
            ++finished;
            if (!passed) {
                failures.push_back(r.job.kind + " at request " + std::to_string(r.job.k) + " (" + r.job.phase +
                                   ")" + (late ? ": did not end in time\n" : ":\n") + r.text);
                std::cout << "FAIL " << r.job.kind << " at request " << r.job.k << " (" << r.job.phase << ")\n"
                          << std::flush;
            }
            if (finished % 25 == 0)
                std::cout << "fault_sweep: " << finished << " of " << plan.size() << " runs done\n" << std::flush;
        });
    }

    // The table: phases in update order, kinds in sweep order.
    std::vector<std::string> phaseOrder;
    for (std::uint32_t k = 1; k < phases.size(); ++k)
        if (std::find(phaseOrder.begin(), phaseOrder.end(), phases[k]) == phaseOrder.end())
            phaseOrder.push_back(phases[k]);
    std::vector<std::string> kindOrder;
    for (const FaultKind& kind : kKinds)
        if (kinds.empty() || kinds.count(kind.name))
            kindOrder.push_back(kind.name);

    std::cout << "\npassed/runs by update phase and fault kind\n\n| phase |";
    for (const std::string& kind : kindOrder)
        std::cout << " " << kind << " |";
    std::cout << "\n|---|";
    for (std::size_t i = 0; i < kindOrder.size(); ++i)
        std::cout << "---|";
    std::cout << "\n";
    int runs = 0, passed = 0;
    for (const std::string& phase : phaseOrder) {
        std::cout << "| " << phase << " |";
        for (const std::string& kind : kindOrder) {
            const auto cell = table.find({phase, kind});
            if (cell == table.end()) {
                std::cout << " - |";
                continue;
            }
            std::cout << " " << cell->second.passed << "/" << cell->second.runs << " |";
            runs += cell->second.runs;
            passed += cell->second.passed;
        }
        std::cout << "\n";
    }
    std::cout << "\nHow the runs ended, by update phase\n\n| phase | ending | runs |\n|---|---|---|\n";
    for (const std::string& phase : phaseOrder)
        for (const auto& [key, count] : endings)
            if (key.first == phase)
                std::cout << "| " << phase << " | " << key.second << " | " << count << " |\n";
    std::cout << "\n" << passed << " of " << runs << " runs passed\n";
    for (const std::string& failure : failures)
        std::cout << "\nFAILED: " << failure;
    return passed == runs ? 0 : 1;
}

int Usage()
{
    std::cerr << "usage: fault_sweep [--representative] [-j JOBS] [--kind KIND]...\n"
                 "       fault_sweep --reference DIR\n"
                 "       fault_sweep --run DIR KIND K\n"
                 "kinds:";
    for (const FaultKind& kind : kKinds)
        std::cerr << " " << kind.name;
    std::cerr << "\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::vector<std::string> args(argv + 1, argv + argc);
    try {
        if (!pvsim::Simulator::UnderPreload()) {
            std::cerr << "fault_sweep: run it under the umockdev preload (LD_PRELOAD=libumockdev-preload.so.0)\n";
            return 2;
        }
        if (args.size() == 2 && args[0] == "--reference")
            return Reference(args[1]);
        if (args.size() == 4 && args[0] == "--run")
            return RunOne(args[1], args[2], static_cast<std::uint32_t>(std::stoul(args[3])));

        bool representative = false;
        unsigned jobs = 1;
        std::set<std::string> kinds;
        for (std::size_t i = 0; i < args.size(); ++i) {
            if (args[i] == "--representative") {
                representative = true;
            } else if (args[i] == "-j" && i + 1 < args.size()) {
                jobs = static_cast<unsigned>(std::max(1, std::stoi(args[++i])));
            } else if (args[i] == "--kind" && i + 1 < args.size()) {
                const std::string& kind = args[++i];
                if (std::none_of(std::begin(kKinds), std::end(kKinds),
                                 [&](const FaultKind& known) { return kind == known.name; }))
                    return Usage();
                kinds.insert(kind);
            } else {
                return Usage();
            }
        }
        return Sweep(representative, jobs, kinds);
    } catch (const std::exception& e) {
        std::cerr << "fault_sweep: " << e.what() << "\n";
        return 2;
    }
}
