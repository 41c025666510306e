/*
 * Runs the station as a system service: it reads the configuration, verifies and enters a signed
 * bundle, builds the world, sink and station, opens the bus, then hands control to RunStation with
 * the Service as the loop's hooks. Each poll round uses Fds and WakeIn to wait on the hangup pipe,
 * the bus descriptor and the nearest watchdog or bus deadline. Polled then reloads on SIGHUP,
 * serves bus requests, applies any waiting bundle and reports totals to systemd. A new bundle,
 * from SIGHUP or from LoadBundle over the bus, goes through Propose, which pauses the station;
 * TryApply swaps the bundle in only once no turn is in progress. The sink's kept callback stores
 * each serial's last record line for LastRecord and passes the line on to the bus.
 */
#include "station_service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "bundle_command.h"
#include "command_support.h"
#include "engine/process_signals.h"
#include "engine/working_bundle.h"
#include "line/gate.h"
#include "options.h"
#include "records/report_file.h"
#include "station_bus.h"
#include "station_config.h"
#include "station_loop.h"

namespace fs = std::filesystem;

namespace {

// The stop signal a stop over the bus stands for: the same records as a
// Ctrl-C at the terminal.
constexpr int kBusStopSignal = SIGINT;

// Both ends stay -1 until CatchHangup succeeds. The read end joins the loop's poll set through
// Fds, and only the signal handler writes to the write end.
int hangupPipe[2] = {-1, -1};

// Only write(2) runs here, which is async-signal-safe. errno is saved and restored so the
// interrupted code sees its own value. On a full nonblocking pipe the byte is dropped, and the
// bytes already waiting still wake the loop for the same single reload.
extern "C" void OnHangup(int)
{
    const int saved = errno;
    const char h = 'h';
    (void)!::write(hangupPipe[1], &h, 1);
    errno = saved;
}

// SIGHUP written to a pipe that the main loop reads.
bool CatchHangup()
{
    // O_NONBLOCK keeps the handler from blocking on a full pipe and lets Polled drain the read end
    // until read has nothing left. O_CLOEXEC keeps both descriptors out of any program this
    // process executes.
    if (::pipe2(hangupPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    struct sigaction action {};
    action.sa_handler = OnHangup;
    sigemptyset(&action.sa_mask);
    // SA_RESTART makes system calls interrupted by SIGHUP resume instead of failing with EINTR.
    action.sa_flags = SA_RESTART;
    return sigaction(SIGHUP, &action, nullptr) == 0;
}

// What systemd hears: READY, STATUS and the watchdog's pings (at half its
// interval). Nothing without $NOTIFY_SOCKET.
class Notifier {
public:
    // sd_watchdog_enabled reports the watchdog interval the service manager set for this process.
    // Pinging at half of it leaves room for a late poll round: a 20 s watchdog gives usec 20000000
    // and a ping every 10 s. next_ starts at the clock's epoch, so the first Tick pings at once.
    Notifier()
    {
        std::uint64_t usec = 0;
        if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0)
            interval_ = std::chrono::microseconds(usec / 2);
    }
    void Send(const std::string& text) const { sd_notify(0, text.c_str()); }
    void Status(const std::string& text)
    {
        // Polled calls this every round, so an unchanged text is not sent again.
        if (text == status_)
            return;
        status_ = text;
        Send("STATUS=" + text);
    }
    // Milliseconds until the next ping; -1: no watchdog.
    int WakeIn() const
    {
        if (interval_.count() == 0)
            return -1;
        // Rounding up keeps the loop from waking a fraction of a millisecond early and finding
        // Tick still short of next_. For example, 2.3 ms left gives 3, and a deadline already past
        // gives 0.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(next_ - std::chrono::steady_clock::now());
        return static_cast<int>(std::max<long long>(0, left.count()));
    }
    void Tick()
    {
        if (interval_.count() == 0 || std::chrono::steady_clock::now() < next_)
            return;
        Send("WATCHDOG=1");
        // The next deadline counts from this ping rather than from the old deadline, so a late
        // round is followed by one ping, not a burst.
        next_ = std::chrono::steady_clock::now() + interval_;
    }

private:
    std::chrono::microseconds interval_{0};
    std::chrono::steady_clock::time_point next_{};
    std::string status_;
};

// Only the key directory comes from the configuration; the other trust options keep their
// defaults.
pvbundle::TrustOptions TrustOf(const StationConfig& config)
{
    pvbundle::TrustOptions trust;
    trust.keyDirectory = config.trustedKeys;
    return trust;
}

// Why a bundle is not taken, in one line with what to do: the bundle, the
// keys it was checked with, the remedy.
std::string Refusal(const std::string& bundle, const std::string& reason, const StationConfig& config,
                    bool signature)
{
    std::string text = "bundle " + bundle + " refused: " + reason;
    if (signature)
        text += " (trusted keys: the *.pem files in " + config.trustedKeys +
                "); sign the bundle with pvreader bundle create --key KEY.pem and put the matching public key in " +
                config.trustedKeys;
    else
        text += "; make the bundle again with pvreader bundle create";
    return text;
}

// Opens and verifies a bundle for the service: whole, and signed by a key
// in the configuration's directory. The refusal's line when it is not.
std::string Verify(WorkingBundle& working, const StationConfig& config, const std::string& name,
                   const std::vector<std::uint8_t>* bytes)
{
    // With bytes (a bundle sent over the bus), the bundle is opened from memory under the given
    // name; without them, name is the bundle's path.
    const bool opened = bytes ? working.OpenBytes(*bytes, name, TrustOf(config)) : working.Open(name, TrustOf(config));
    if (!opened) {
        const std::string& why = working.problemText();
        // A Refused problem whose text mentions "sign" gets the signing remedy; any other refusal
        // gets the advice to make the bundle again.
        if (working.problem() == WorkingBundle::Problem::Refused)
            return Refusal(name, why, config, why.find("sign") != std::string::npos);
        if (working.problem() == WorkingBundle::Problem::TrustedKey)
            return "bundle " + name + " refused: " + why + "; mend or remove that key file in " + config.trustedKeys;
        return "bundle " + name + " cannot be opened: " + why;
    }
    // A bundle that opens is still refused unless a trusted key signed it, with separate reasons
    // for unsigned and for an unknown signer. The empty string means accepted.
    if (working.opened().signature != pvbundle::Signature::Trusted)
        return Refusal(name,
                       working.opened().signature == pvbundle::Signature::Unsigned ? "not signed"
                                                                                  : "not signed by a trusted key",
                       config, true);
    return "";
}

std::string JsonLine(const ReaderRecord& record)
{
    // dump(-1) gives one line without indentation, and the replace handler substitutes invalid
    // UTF-8 instead of throwing.
    return ToJson(record).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Serves two roles: the bus's StationControl, whose requests reach the station through it, and the
// hooks RunStation calls each poll round.
class Service final : public StationControl, public StationLoopHooks {
public:
    explicit Service(std::string configPath) : configPath_(std::move(configPath)) {}
    int Run();

    // StationControl
    const Station& station() const override { return *station_; }
    std::string StateName() const override
    {
        if (!begun_)
            return "starting";
        return station_->Stopping() ? "stopping" : "running";
    }
    BusBundle BundleInUse() const override;
    std::optional<std::string> LastRecord(const std::string& serial) const override
    {
        const auto it = lastRecords_.find(serial);
        return it == lastRecords_.end() ? std::nullopt : std::optional(it->second);
    }
    BusAnswer Stop(bool now) override;
    BusAnswer Pause() override;
    BusAnswer Resume() override;
    BusAnswer Start() override;
    BusAnswer LoadBundle(int fd) override;

    // StationLoopHooks
    void Begun() override;
    std::vector<pollfd> Fds() override;
    int WakeIn() override;
    void Polled(const std::vector<pollfd>& fds) override;
    int ExitNowStatus(int) override
    {
        notify_.Send("STOPPING=1");
        return kExitOk;
    }

private:
    StationSettings SettingsFor(const StationConfig& config, const UpdateSettings& settings) const;
    TurnSettings TurnsFor(const StationConfig& config) const;
    void Reload();
    void Propose(std::unique_ptr<WorkingBundle> next, StationConfig config);
    void TryApply();
    void Say(const std::string& text) { sink_->Notice(text); }

    const std::string configPath_;
    StationConfig config_;
    std::unique_ptr<WorkingBundle> bundle_;
    std::optional<BundleRules> rules_;
    fs::path startDirectory_;
    // A new bundle and configuration, verified, waiting for the turns in
    // progress to end.
    std::unique_ptr<WorkingBundle> next_;
    // Set together with next_ in Propose and emptied in TryApply.
    std::optional<StationConfig> nextConfig_;
    // A pause asked for over the bus. TryApply and Resume honour it, so applying a bundle never
    // resumes a station the operator paused.
    bool userPaused_ = false;
    // Set by Stop(true) while bus_.Process runs, and acted on only after that in Polled.
    bool stopNow_ = false;
    bool begun_ = false;
    ReportFile report_;
    std::unique_ptr<LiveWorld> world_;
    std::unique_ptr<TerminalSink> sink_;
    std::unique_ptr<Station> station_;
    std::map<std::string, std::string> lastRecords_;  // serial: its last record's line
    Notifier notify_;
    // Declared last, so it is built after every member it can reach through *this and destroyed
    // before them.
    StationBus bus_{*this};
};

StationSettings Service::SettingsFor(const StationConfig& config, const UpdateSettings& settings) const
{
    return StationSettingsFrom(settings, config.jobs, config.name, config.labels, BundleLine(*bundle_));
}

TurnSettings Service::TurnsFor(const StationConfig& config) const
{
    // The policy's force and allow-older flags come from the configuration and its third flag is
    // fixed false. rules_ is passed as a pointer, or null while no rules are held.
    return {config.verify, {config.force, config.allowOlder, false}, startDirectory_,
            rules_ ? &*rules_ : nullptr};
}

int Service::Run()
{
    std::string error;
    const auto config = ReadStationConfig(configPath_, error);
    if (!config) {
        std::fprintf(stderr, "pvreader: %s\n", error.c_str());
        return kExitFailed;
    }
    config_ = *config;
    // Stop signals and SIGHUP must both be caught before any reader is touched, or the service
    // cannot start.
    if (!process_signals::Install(process_signals::StopSignals::Notify) || !CatchHangup()) {
        std::fprintf(stderr, "pvreader: cannot catch the stop signals: %s\n", std::strerror(errno));
        return kExitFailed;
    }
    std::error_code ec;
    // Read before the bundle is entered, then passed to every turn through TurnsFor; on an error
    // it stays an empty path.
    startDirectory_ = fs::current_path(ec);

    // The bundle first, verified whole and signed by a trusted key, before
    // any reader is looked at.
    bundle_ = std::make_unique<WorkingBundle>();
    if (const std::string refused = Verify(*bundle_, config_, config_.bundle, nullptr); !refused.empty()) {
        std::fprintf(stderr, "pvreader: %s\n", refused.c_str());
        return kExitFailed;
    }
    if (!bundle_->Enter()) {
        std::fprintf(stderr, "pvreader: %s\n", bundle_->problemText().c_str());
        return kExitFailed;
    }
    UpdateSettings settings;
    // Checked after Enter. TryApply checks a new bundle the same way, from inside that bundle's
    // directory.
    if (!CheckSettingsAndFiles(settings))
        return kExitFailed;
    rules_ = RulesOf(*bundle_);
    if (!config_.report.empty() && !OpenReport(config_.report, report_))
        return kExitFailed;
    // Arrivals are watched before READY is sent; if they cannot be watched, the service exits with
    // status 1.
    ArrivalMonitor monitor;
    if (const std::string why = monitor.Start(); !why.empty()) {
        std::fprintf(stderr, "pvreader: %s\n", why.c_str());
        return kExitFailed;
    }
    world_ = std::make_unique<LiveWorld>(TurnsFor(config_));
    sink_ = std::make_unique<TerminalSink>(config_.report, report_.IsOpen() ? &report_ : nullptr);
    station_ = std::make_unique<Station>(SettingsFor(config_, settings), *world_, *sink_);
    sink_->Watch(*station_);
    // Each kept record becomes one JSON line. Records without a serial still go out on the bus but
    // are not kept for LastRecord.
    sink_->kept = [this](const ReaderRecord& record) {
        const std::string line = JsonLine(record);
        if (!record.serial.empty())
            lastRecords_[record.serial] = line;
        bus_.RecordWritten(line);
    };
    sink_->changed = [this] { bus_.Publish(); };
    // The bus opens only once the station exists, because its requests call into station_.
    if (const std::string why = bus_.Open(); !why.empty()) {
        std::fprintf(stderr, "pvreader: %s\n", why.c_str());
        return kExitFailed;
    }
    // RunStation returns once the station has stopped. STOPPING, a last publish and a flush then
    // let bus clients see the final state.
    RunStation(*station_, *world_, *sink_, process_signals::NotifyFd(), monitor, this);
    notify_.Send("STOPPING=1");
    bus_.Publish();
    bus_.Flush();
    // Stopped as asked: not a failure for systemd to restart.
    return kExitOk;
}

void Service::Begun()
{
    // READY is sent only here, once the loop has begun, and begun_ turns StateName from starting
    // to running.
    begun_ = true;
    bus_.Publish();
    notify_.Status(TotalsLine(station_->Totals()));
    notify_.Send("READY=1");
    notify_.Tick();
}

std::vector<pollfd> Service::Fds()
{
    // Polled reads fds[0] as the hangup pipe, so this order must hold.
    return {{hangupPipe[0], POLLIN, 0}, {bus_.fd(), bus_.events(), 0}};
}

int Service::WakeIn()
{
    // -1 means no deadline; otherwise the smaller value wins. Watchdog 4000 with bus 250 gives
    // 250, watchdog -1 with bus 250 gives 250, and both -1 gives -1.
    int wait = notify_.WakeIn();
    if (const int bus = bus_.WakeIn(); bus >= 0)
        wait = wait < 0 ? bus : std::min(wait, bus);
    return wait;
}

void Service::Polled(const std::vector<pollfd>& fds)
{
    if (fds[0].revents & POLLIN) {
        char drained[16];
        // Draining every byte turns several SIGHUPs that arrived before this round into a single
        // reload.
        while (::read(hangupPipe[0], drained, sizeof drained) > 0) {
        }
        Reload();
    }
    bus_.Process();
    if (stopNow_) {
        // The caller has its answer before the station ends.
        bus_.Flush();
        while (true)
            StopStation(*station_, *world_, *sink_, kBusStopSignal, this);
    }
    // Called every round, so a waiting bundle is taken in the first round after the last turn in
    // progress ends.
    TryApply();
    bus_.Publish();
    notify_.Status(TotalsLine(station_->Totals()));
    notify_.Tick();
}

BusBundle Service::BundleInUse() const
{
    BusBundle b;
    // An empty BusBundle is returned while no bundle is active.
    if (!bundle_ || !bundle_->active())
        return b;
    const pvbundle::Opened& o = bundle_->opened();
    b.name = bundle_->archive().filename().string();
    b.sha256 = o.bundleSha256;
    b.signer = o.signer.value_or("");
    b.firmware = o.manifest.firmwareVersion;
    b.bootloader = o.manifest.bootloaderVersion;
    b.workOrder = o.manifest.workOrder.value_or("");
    return b;
}

BusAnswer Service::Stop(bool now)
{
    // A stop now only raises a flag. Polled acts on it after flushing the bus, so the caller gets
    // this answer first.
    if (now) {
        stopNow_ = true;
        return BusAnswer::Done();
    }
    // A plain stop acts like Ctrl-C, and a second one while the station is already stopping does
    // nothing.
    if (!station_->Stopping())
        StopStation(*station_, *world_, *sink_, kBusStopSignal, this);
    return BusAnswer::Done();
}

BusAnswer Service::Pause()
{
    if (station_->Stopping())
        return BusAnswer::Fail(kErrorStopping, "The station is stopping.");
    userPaused_ = true;
    station_->Pause();
    return BusAnswer::Done();
}

BusAnswer Service::Resume()
{
    if (station_->Stopping())
        return BusAnswer::Fail(kErrorStopping, "The station is stopping.");
    userPaused_ = false;
    // While a bundle waits, this only clears userPaused_; TryApply resumes the station once it
    // takes or refuses that bundle.
    if (!next_)
        station_->Resume();
    return BusAnswer::Done();
}

BusAnswer Service::Start() { return Resume(); }

BusAnswer Service::LoadBundle(int fd)
{
    if (station_->Stopping())
        return BusAnswer::Fail(kErrorStopping, "The station is stopping.");
    struct stat st {};
    // Only a regular file no larger than kMaxBusBundleBytes is accepted, which bounds the
    // allocation below.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxBusBundleBytes)
        return BusAnswer::Fail(kErrorBadDescriptor, "The descriptor is no longer a bundle's file.");
    // Read whole, from its start, whatever the caller's offset.
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (got < bytes.size()) {
        // pread at explicit offsets leaves the caller's file offset untouched. EINTR is retried,
        // and 0 ends the read early if the file shrank, so resize keeps only the bytes actually
        // read.
        const ssize_t n = pread(fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return BusAnswer::Fail(kErrorBadDescriptor, std::string("The file cannot be read: ") +
                                                            std::strerror(errno) + ".");
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    // The file's own name, for the operator; the service never opens it.
    std::string name = "bundle.pvb";
    char link[4096];
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    // readlink writes no terminator, so only its n bytes are used. A failure or an empty link
    // keeps the default name.
    if (const ssize_t n = readlink(self.c_str(), link, sizeof link - 1); n > 0)
        name = fs::path(std::string(link, static_cast<std::size_t>(n))).filename().string();
    auto next = std::make_unique<WorkingBundle>();
    // A refusal is both told to the operator through Say and returned to the bus caller; the
    // current bundle stays.
    if (const std::string refused = Verify(*next, config_, name, &bytes); !refused.empty()) {
        Say(refused + "; the bundle in force stays: " + BundleLine(*bundle_));
        return BusAnswer::Fail(kErrorBundleRefused, refused + ".");
    }
    // Only the bundle changes here; the configuration in force goes along with it unchanged.
    Propose(std::move(next), config_);
    return BusAnswer::Done();
}

void Service::Reload()
{
    std::string error;
    // A reload reads the configuration again and verifies the bundle it names. Any failure leaves
    // both the configuration and the bundle in force.
    auto config = ReadStationConfig(configPath_, error);
    if (!config) {
        Say("reload refused: " + error + "; the configuration and bundle in force stay");
        return;
    }
    auto next = std::make_unique<WorkingBundle>();
    if (const std::string refused = Verify(*next, *config, config->bundle, nullptr); !refused.empty()) {
        Say("reload refused: " + refused + "; the bundle in force stays: " + BundleLine(*bundle_));
        return;
    }
    Propose(std::move(next), std::move(*config));
}

// A new bundle is taken once no turn is in progress; meanwhile arrivals
// wait, so that no turn starts with the old one.
void Service::Propose(std::unique_ptr<WorkingBundle> next, StationConfig config)
{
    next_ = std::move(next);
    nextConfig_ = std::move(config);
    if (station_->InProgress() > 0)
        Say("new " + BundleLine(*next_) + " verified; taken once the " +
            std::to_string(station_->InProgress()) + " turns in progress have ended");
    // The station pauses whether or not turns are running, so no new turn starts with the old
    // bundle. TryApply then applies at once if none is in progress.
    station_->Pause();
    TryApply();
}

void Service::TryApply()
{
    // Does nothing while no bundle waits or while any turn is still running.
    if (!next_ || station_->InProgress() > 0)
        return;
    // The waiting pair is taken out first, so a refusal below leaves nothing waiting.
    std::unique_ptr<WorkingBundle> next = std::move(next_);
    StationConfig config = std::move(*nextConfig_);
    nextConfig_.reset();
    // Its settings and images checked in its directory while no turn runs.
    std::error_code ec;
    const fs::path here = fs::current_path(ec);
    UpdateSettings settings;
    const bool usable = chdir(next->opened().directory.c_str()) == 0 && CheckSettingsAndFiles(settings);
    (void)!chdir(here.c_str());
    if (!usable) {
        Say("bundle " + next->archive().string() + " refused: its settings cannot be used; the bundle in force stays: " +
            BundleLine(*bundle_));
        if (!userPaused_)
            station_->Resume();
        return;
    }
    bundle_.reset();  // back in the start directory, the old files removed
    bundle_ = std::move(next);
    // The old bundle is already gone, so a failure to enter the new one leaves nothing to run
    // with. The process runs the fatal cleanup and exits at once with status 1.
    if (!bundle_->Enter()) {
        std::fprintf(stderr, "pvreader: %s\n", bundle_->problemText().c_str());
        std::fflush(stdout);
        process_signals::RunFatalCleanup();
        std::_Exit(kExitFailed);
    }
    rules_ = RulesOf(*bundle_);
    // The report moves only to a new, non-empty path. If that path cannot be opened, the sink
    // keeps writing to the old one.
    if (config.report != config_.report && !config.report.empty()) {
        if (const std::string why = report_.Open(config.report); !why.empty())
            Say("the report " + config.report + " cannot be opened: " + why + "; records still go to " +
                config_.report);
        else
            sink_->SetReport(config.report, &report_);
    }
    // Replaced only after the report comparison above, which needs the old path. World and station
    // then take settings built from the new configuration.
    config_ = std::move(config);
    world_->Use(TurnsFor(config_));
    station_->Reconfigure(SettingsFor(config_, settings));
    if (!userPaused_)
        station_->Resume();
    // READY=1 is sent again after a bundle is taken.
    notify_.Send("READY=1");
}

}  // namespace

int RunService(const std::string& configPath)
{
    Service service(configPath);
    return service.Run();
}
