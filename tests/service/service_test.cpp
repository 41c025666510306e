// The station as the line's system service, end to end: the real pvreader
// run by pvreader-sim as "pvreader station --config FILE" on a private
// dbus-daemon with a system bus's policy (the package's own bus policy
// included) and python3-dbusmock's polkitd, with NOTIFY_SOCKET pointing at a
// socket this test reads. A client (sd-bus) reads its properties, is denied
// and then allowed by polkit, loads bundles by descriptor, sends hostile
// arguments, and receives the records as signals.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "bundle_support.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// The bus name and interface share one string. kManage is the polkit action that Allow grants and
// that the denial message names.
constexpr const char* kName = "org.pvseries.Station1";
constexpr const char* kPath = "/org/pvseries/Station1";
constexpr const char* kIface = "org.pvseries.Station1";
constexpr const char* kManage = "org.pvseries.station.manage";

// Writes part over the generated image from byte 16, so the image carries the given name. The
// image must be at least 16 + part.size() bytes long, or replace throws.
std::string Named(const std::string& part, std::size_t size, unsigned seed)
{
    std::string bytes = bundletest::Image(size, seed);
    bytes.replace(16, part.size(), part);
    return bytes;
}

// A started program, killed and reaped at the end unless waited for.
struct Child {
    pid_t pid = -1;
    // The destructor kills with SIGKILL and reaps whatever is still running, so a failed assertion
    // leaves no daemon behind.
    ~Child()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            WaitProgram(pid);
        }
    }
    int Wait()
    {
        const int status = WaitProgram(pid);
        // Clearing pid keeps the destructor from killing and reaping a second time.
        pid = -1;
        return status;
    }
};

// Polls until done() or the deadline; false at the deadline.
bool Within(std::chrono::seconds limit, const std::function<bool()>& done)
{
    // done() is polled every 20 ms. It returns false only after done() has failed once past the
    // deadline.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// The outcome of a call: the error's name and message, empty when none.
struct CallResult {
    std::string error;
    std::string message;
    std::string text;  // an "s" reply
};

class Client {
public:
    // With bus-client mode set, sd_bus_start performs the Hello handshake with dbus-daemon, and
    // failures are reported without aborting the test.
    explicit Client(const std::string& address)
    {
        EXPECT_GE(sd_bus_new(&bus_), 0);
        sd_bus_set_address(bus_, address.c_str());
        sd_bus_set_bus_client(bus_, 1);
        EXPECT_GE(sd_bus_start(bus_), 0) << address;
    }
    ~Client() { sd_bus_flush_close_unref(bus_); }
    sd_bus* bus() const { return bus_; }

    // Calls method with the arguments an append function puts in.
    CallResult Call(const char* dest, const char* path, const char* iface, const char* method,
                    const std::function<int(sd_bus_message*)>& append = {})
    {
        sd_bus_message* m = nullptr;
        sd_bus_message* reply = nullptr;
        sd_bus_error e = SD_BUS_ERROR_NULL;
        CallResult result;
        // Each step runs only if the one before it succeeded. The call timeout is 30,000,000 µs,
        // which is 30 s.
        int r = sd_bus_message_new_method_call(bus_, &m, dest, path, iface, method);
        if (r >= 0 && append)
            r = append(m);
        if (r >= 0)
            r = sd_bus_call(bus_, m, 30'000'000, &e, &reply);
        if (r < 0) {
            // sd-bus returns negative errno values. When no D-Bus error name came back, error
            // reads "errno" and message is strerror(-r).
            result.error = e.name ? e.name : "errno";
            result.message = e.message ? e.message : std::strerror(-r);
        } else if (sd_bus_message_peek_type(reply, nullptr, nullptr) > 0) {
            const char* s = nullptr;
            if (sd_bus_message_read(reply, "s", &s) > 0)
                result.text = s;
        }
        sd_bus_error_free(&e);
        sd_bus_message_unref(m);
        sd_bus_message_unref(reply);
        return result;
    }
    CallResult Station(const char* method, const std::function<int(sd_bus_message*)>& append = {})
    {
        return Call(kName, kPath, kIface, method, append);
    }
    std::string State()
    {
        char* s = nullptr;
        sd_bus_error e = SD_BUS_ERROR_NULL;
        // On failure s stays null and the state reads as "", so comparisons with "running" simply
        // fail; free(nullptr) does nothing.
        const int r = sd_bus_get_property_string(bus_, kName, kPath, kIface, "State", &e, &s);
        sd_bus_error_free(&e);
        std::string state = r >= 0 ? s : "";
        free(s);
        return state;
    }
    // The Bundle property's SHA-256; empty when it cannot be read.
    std::string BundleSha()
    {
        sd_bus_message* reply = nullptr;
        sd_bus_error e = SD_BUS_ERROR_NULL;
        std::string sha;
        // Bundle is a struct of six strings, and only the second is kept. The strings point into
        // reply, so sha is copied before the unref.
        if (sd_bus_get_property(bus_, kName, kPath, kIface, "Bundle", &e, &reply, "(ssssss)") >= 0) {
            const char *name, *s, *signer, *fw, *boot, *order;
            if (sd_bus_message_read(reply, "(ssssss)", &name, &s, &signer, &fw, &boot, &order) > 0)
                sha = s;
        }
        sd_bus_error_free(&e);
        sd_bus_message_unref(reply);
        return sha;
    }
    void Allow(bool manage)
    {
        // Calls SetAllowed on the python3-dbusmock polkitd with the actions to grant: kManage
        // alone, or an empty list. ASSERT_EQ returns only from Allow, not from the test.
        const CallResult r = Call("org.freedesktop.PolicyKit1", "/org/freedesktop/PolicyKit1/Authority",
                                  "org.freedesktop.DBus.Mock", "SetAllowed", [manage](sd_bus_message* m) {
                                      return manage ? sd_bus_message_append(m, "as", 1, kManage)
                                                    : sd_bus_message_append(m, "as", 0);
                                  });
        ASSERT_EQ(r.error, "") << r.message;
    }
    // Handles what has arrived, waiting up to wait for it.
    void Pump(std::chrono::milliseconds wait)
    {
        // Drains queued messages, blocks up to wait for more, then drains again. Signal callbacks
        // such as OnRecord run inside sd_bus_process.
        while (sd_bus_process(bus_, nullptr) > 0) {
        }
        sd_bus_wait(bus_, std::chrono::duration_cast<std::chrono::microseconds>(wait).count());
        while (sd_bus_process(bus_, nullptr) > 0) {
        }
    }

private:
    sd_bus* bus_ = nullptr;
};

// The members of the station's interface in introspection XML, one string
// each: "method LastRecord(in s,out s)", "property State s read",
// "signal ReaderChanged(s,s,i)". Names of arguments and annotations aside.
std::set<std::string> Members(const std::string& xml)
{
    // Only the Station1 interface is read, so the standard interfaces in a live introspection are
    // left out. A missing start or end gives an empty set.
    const auto begin = xml.find("<interface name=\"org.pvseries.Station1\">");
    const auto end = xml.find("</interface>", begin);
    if (begin == std::string::npos || end == std::string::npos)
        return {};
    const std::string body = xml.substr(begin, end - begin);
    // Matches opening and closing method, property, signal and arg tags. Group 1 is "/" for a
    // closing tag, and group 3 holds the attributes, including the trailing "/" of a self-closing
    // tag; annotation tags never match.
    const std::regex tag(R"re(<(/?)(method|property|signal|arg)\b([^>]*)>)re");
    const std::regex attr(R"re((\w+)="([^"]*)")re");
    std::set<std::string> members;
    std::string kind, current;
    std::vector<std::string> args;
    // Turns the member being gathered into "kind name(args)" and resets it. With nothing gathered
    // it adds nothing, so "</property>" is harmless.
    auto close = [&] {
        if (!current.empty()) {
            std::string text = kind + " " + current + "(";
            for (std::size_t i = 0; i < args.size(); ++i)
                text += (i ? "," : "") + args[i];
            members.insert(text + ")");
        }
        current.clear();
        args.clear();
    };
    for (auto it = std::sregex_iterator(body.begin(), body.end(), tag); it != std::sregex_iterator(); ++it) {
        const std::string closing = (*it)[1], element = (*it)[2], attrs = (*it)[3];
        std::map<std::string, std::string> a;
        for (auto at = std::sregex_iterator(attrs.begin(), attrs.end(), attr); at != std::sregex_iterator(); ++at)
            a[(*at)[1]] = (*at)[2];
        if (!closing.empty()) {
            close();
        } else if (element == "property") {
            // A property is complete at its opening tag, for example "property State s read".
            members.insert("property " + a["name"] + " " + a["type"] + " " + a["access"]);
        } else if (element == "arg") {
            // Signal arguments carry no direction. A method argument without a direction attribute
            // counts as "in", so <arg type="s"/> gives "in s".
            const std::string direction = kind == "signal" ? "" : (a.count("direction") ? a["direction"] : "in") + " ";
            args.push_back(direction + a["type"]);
        } else {
            // A new method or signal first closes any member still open. A self-closing <method
            // name="Pause"/> is closed at once as "method Pause()".
            close();
            kind = element;
            current = a["name"];
            if (attrs.ends_with("/"))
                close();
        }
    }
    return members;
}

int OnRecord(sd_bus_message* m, void* userdata, sd_bus_error*)
{
    const char* json = nullptr;
    if (sd_bus_message_read(m, "s", &json) > 0)
        static_cast<std::vector<std::string>*>(userdata)->push_back(json);
    return 0;
}

class StationService : public testing::Test {
protected:
    void SetUp() override
    {
        // The test is skipped rather than failed when the polkit mock's module is missing.
        if (std::system("/usr/bin/python3 -c 'import dbusmock' 2>/dev/null") != 0)
            GTEST_SKIP() << "python3-dbusmock is not installed";
        fs::create_directories(source);
        fs::create_directories(state);
        // Image sizes are 6 * 1024 + 100 = 6244 and 40 * 1024 + 7 = 40967 bytes. The seeds differ,
        // so the contents differ.
        WriteUpdateFolder(source, Named("FW31479-01-03", 6 * 1024 + 100, 1), Named("FW31484-01-03", 40 * 1024 + 7, 2));
        key = bundletest::TrustedPlantKey(dir.path());
        StartBus();
    }

    // pvreader bundle create -o NAME ARGS... in the release folder.
    fs::path Make(const std::string& name, std::vector<std::string> args)
    {
        const fs::path out = dir / name;
        // "bundle create -o OUT" is put before args. Empty args give an unsigned bundle, and
        // "--key FILE" signs it. The path is returned even when creation failed, after the failure
        // has been recorded.
        args.insert(args.begin(), {"bundle", "create", "-o", out.string()});
        const ProgramResult made = RunProgram(PVREADER, args, source);
        EXPECT_EQ(made.exitStatus, 0) << made.errors;
        return out;
    }

    // A bus with the system bus's rules: names are owned only where a
    // policy allows it, method calls go only where one allows them. The
    // package's policy for the station is included as it is installed; this
    // test's user stands in for the service's.
    void StartBus()
    {
        // The numeric uid goes into a user policy so that the service, run as this user, may own
        // org.pvseries.Station1, which the default policy denies.
        const std::string user = std::to_string(getuid());
        WriteFile(dir / "bus.conf",
                  "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"\n"
                  " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                  "<busconfig>\n  <type>system</type>\n  <listen>unix:path=" + (dir / "bus").string() +
                      "</listen>\n  <auth>EXTERNAL</auth>\n"
                      "  <policy context=\"default\">\n"
                      "    <allow user=\"*\"/>\n    <deny own=\"*\"/>\n    <deny send_type=\"method_call\"/>\n"
                      "    <allow send_type=\"signal\"/>\n    <allow send_requested_reply=\"true\" send_type=\"method_return\"/>\n"
                      "    <allow send_requested_reply=\"true\" send_type=\"error\"/>\n"
                      "    <allow receive_type=\"method_call\"/>\n    <allow receive_type=\"method_return\"/>\n"
                      "    <allow receive_type=\"error\"/>\n    <allow receive_type=\"signal\"/>\n"
                      "    <allow send_destination=\"org.freedesktop.DBus\"/>\n"
                      "    <allow own=\"org.freedesktop.PolicyKit1\"/>\n"
                      "    <allow send_destination=\"org.freedesktop.PolicyKit1\"/>\n"
                      "  </policy>\n"
                      "  <policy user=\"" + user + "\">\n    <allow own=\"org.pvseries.Station1\"/>\n  </policy>\n"
                      "  <include>" PV_SOURCE_DIR "/packaging/dbus/org.pvseries.Station1.conf</include>\n"
                      "</busconfig>\n");
        address = "unix:path=" + (dir / "bus").string();
        // The daemon's output is kept so that failures can show it and a later check can find no
        // "Rejected" message in it.
        const int out = open((dir / "bus.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        bus.pid = StartProgram("/usr/bin/dbus-daemon", {"--nofork", "--config-file=" + (dir / "bus.conf").string()},
                               dir.path(), {}, out, out);
        close(out);
        // dbus-daemon creates the socket at its listen path once it accepts connections.
        ASSERT_TRUE(Within(10s, [&] { return fs::exists(dir / "bus"); })) << ReadFile(dir / "bus.out");
        const int log = open((dir / "polkit.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        // DBUS_SYSTEM_BUS_ADDRESS makes the mock polkitd register on the private bus.
        polkit.pid = StartProgram("/usr/bin/python3", {"-m", "dbusmock", "--template", "polkitd"}, dir.path(),
                                  {"DBUS_SYSTEM_BUS_ADDRESS=" + address}, log, log);
        close(log);
        client.emplace(address);
        // A successful GetNameOwner means the mock owns org.freedesktop.PolicyKit1, so
        // authorization checks can be answered.
        ASSERT_TRUE(Within(20s, [&] {
            return client->Call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                "GetNameOwner", [](sd_bus_message* m) {
                                    return sd_bus_message_append(m, "s", "org.freedesktop.PolicyKit1");
                                }).error.empty();
        })) << ReadFile(dir / "polkit.out");
    }

    void WriteConfig(const fs::path& bundle, const std::string& more = "")
    {
        // report is relative, so it resolves to dir/state/line.jsonl, the file ReportLines reads;
        // more adds extra lines after it.
        WriteFile(dir / "station.conf", "; the line's station\n[station]\nbundle = " + bundle.string() +
                                            "\ntrusted-keys = " + (dir / "keys").string() +
                                            "\nname = line-test\nreport = state/line.jsonl\n" + more);
    }

    // The notify socket the service reports to.
    void ListenForNotify()
    {
        // Datagram socket at dir/notify, the path that StartService passes as NOTIFY_SOCKET.
        notify_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        const std::string path = (dir / "notify").string();
        // The address is zeroed, so copying at most size - 1 bytes leaves sun_path terminated.
        std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        ASSERT_EQ(bind(notify_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
        // Read as systemd reads it: at once, so that the sender never waits.
        reading_ = true;
        // The 50 ms poll lets the thread see reading_ turn false within about that time. Each
        // datagram is appended with a newline under mutex_, because Notified reads from the test's
        // thread.
        reader_ = std::thread([this] {
            char buf[4096];
            while (reading_) {
                pollfd p{notify_, POLLIN, 0};
                if (poll(&p, 1, 50) <= 0)
                    continue;
                const ssize_t n = recv(notify_, buf, sizeof buf, 0);
                if (n > 0) {
                    std::lock_guard lock(mutex_);
                    notified_ += std::string(buf, static_cast<std::size_t>(n)) + "\n";
                }
            }
        });
    }
    void StopListening()
    {
        reading_ = false;
        // The thread is joined before the socket is closed, so it never polls a closed descriptor.
        // A second call, such as the one from TearDown, finds nothing left to do.
        if (reader_.joinable())
            reader_.join();
        if (notify_ >= 0)
            close(notify_);
        notify_ = -1;
    }
    // What the service told systemd so far, one datagram a line.
    std::string Notified()
    {
        std::lock_guard lock(mutex_);
        return notified_;
    }

    // pvreader station --config under pvreader-sim with readers.
    void StartService(const std::vector<std::vector<std::string>>& readers)
    {
        // pvreader-sim gets the control file and trace path, then one option group per reader
        // separated by "--reader", then "--" and the command it runs.
        std::vector<std::string> args = {"--control", (dir / "control").string(), "--trace",
                                         (dir / "trace.txt").string()};
        for (std::size_t i = 0; i < readers.size(); ++i) {
            if (i > 0)
                args.push_back("--reader");
            args.insert(args.end(), readers[i].begin(), readers[i].end());
        }
        args.insert(args.end(), {"--", PVREADER, "station", "--config", (dir / "station.conf").string()});
        const int out = open((dir / "out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const int err = open((dir / "err.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        // WATCHDOG_USEC=400000 is 0.4 s, so the service must ping often. TMPDIR and the lock
        // directory keep its files inside the test folder, which is why each test first creates
        // dir/tmp.
        service.pid = StartProgram(PVREADER_SIM, args, dir.path(),
                                   {"DBUS_SYSTEM_BUS_ADDRESS=" + address, "NOTIFY_SOCKET=" + (dir / "notify").string(),
                                    "WATCHDOG_USEC=400000", "TMPDIR=" + (dir / "tmp").string(),
                                    "PV_READER_LOCK_DIR=" + (dir / "locks").string()},
                                   out, err);
        close(out);
        close(err);
    }
    std::string Logs() { return "out:\n" + ReadFile(dir / "out.txt") + "err:\n" + ReadFile(dir / "err.txt"); }

    std::vector<std::string> ReportLines()
    {
        std::istringstream in(ReadFile(dir / "state" / "line.jsonl"));
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    // After TearDown the members are destroyed in reverse order. The client closes before the
    // service, polkit and bus Children kill their processes in that order.
    void TearDown() override { StopListening(); }

    TempDir dir;
    // dir is declared first, so source and state, which are built from it, see it already
    // constructed.
    const fs::path source = dir / "release";
    const fs::path state = dir / "state";
    bundletest::KeyPair key;
    std::string address;
    Child bus, polkit, service;
    std::optional<Client> client;
    int notify_ = -1;
    std::atomic<bool> reading_{false};
    std::thread reader_;
    std::mutex mutex_;
    std::string notified_;
};

// A bundle that no trusted key signed keeps the service from starting: one
// line that names the bundle, the keys and the remedy, and no READY.
TEST_F(StationService, AnUnsignedBundleKeepsItFromStarting)
{
    fs::create_directories(dir / "tmp");
    // Two ways to be untrusted: no signature at all, and a signature by a key outside the
    // trusted-keys folder.
    const fs::path unsigned_ = Make("unsigned.pvb", {});
    const fs::path foreign = Make("foreign.pvb", {"--key", bundletest::MakeKey(dir.path(), "other").privatePem.string()});
    for (const fs::path& bundle : {unsigned_, foreign}) {
        SCOPED_TRACE(bundle.filename().string());
        WriteConfig(bundle);
        ListenForNotify();
        StartService({SimReaderOptions("SN0001")});
        // Exit status 1 with exactly one line on stderr, and no READY, is the refused start being
        // checked.
        EXPECT_EQ(service.Wait(), 1) << Logs();
        const std::string errors = ReadFile(dir / "err.txt");
        EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
        EXPECT_NE(errors.find("bundle " + bundle.string() + " refused: "), std::string::npos) << errors;
        EXPECT_NE(errors.find((dir / "keys").string()), std::string::npos) << errors;
        EXPECT_NE(errors.find("sign the bundle with pvreader bundle create --key"), std::string::npos) << errors;
        EXPECT_EQ(Notified().find("READY=1"), std::string::npos) << Notified();
        // No " request cmd=" in the trace shows that no reader was contacted before the refusal.
        EXPECT_EQ(ReadFile(dir / "trace.txt").find(" request cmd="), std::string::npos) << "a reader was asked";
        StopListening();
        // The socket file is removed so that the next round's bind can create it again.
        fs::remove(dir / "notify");
        notified_.clear();
    }
}

TEST_F(StationService, ServesTheLineOnTheBusUnderPolkit)
{
    fs::create_directories(dir / "tmp");
    const fs::path first = Make("first.pvb", {"--key", key.privatePem.string()});
    const fs::path second = Make("second.pvb", {"--key", key.privatePem.string(), "--work-order", "WO-2"});
    const fs::path unsigned_ = Make("unsigned.pvb", {});
    WriteConfig(first, "force = yes\n");
    ListenForNotify();
    // Three simulated readers, so the first bundle's turns write three report lines.
    StartService({SimReaderOptions("SN0001"), SimReaderOptions("SN0002"), SimReaderOptions("SN0003")});

    // READY once the bundle is verified and the readers watched; the
    // watchdog's pings from the main loop after it.
    ASSERT_TRUE(Within(60s, [&] { return Notified().find("READY=1") != std::string::npos; })) << Logs();
    ASSERT_TRUE(Within(10s, [&] {
        const std::string n = Notified();
        const auto ready = n.find("READY=1");
        // Two WATCHDOG=1 datagrams are required after READY. The second search starts one byte
        // past the first match.
        return n.find("WATCHDOG=1", ready) != std::string::npos &&
               n.find("WATCHDOG=1", n.find("WATCHDOG=1", ready) + 1) != std::string::npos;
    })) << Notified();
    EXPECT_NE(Notified().find("STATUS=updated "), std::string::npos) << Notified();
    ASSERT_TRUE(Within(10s, [&] { return client->State() == "running"; })) << Logs();
    // The interface the package describes is the one the service offers.
    const std::set<std::string> described = Members(ReadFile(PV_SOURCE_DIR "/packaging/dbus/org.pvseries.Station1.xml"));
    // The package describes 13 members. The live introspection must offer the same set, neither
    // more nor fewer.
    EXPECT_EQ(described.size(), 13u);
    EXPECT_EQ(described, Members(client->Call(kName, kPath, "org.freedesktop.DBus.Introspectable", "Introspect").text));
    const std::string firstSha = client->BundleSha();
    ASSERT_EQ(firstSha.size(), 64u) << Logs();

    // Denied by polkit: nothing changes, and reading still works.
    const int bundleFd = open(second.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(bundleFd, 0);
    for (const char* method : {"Stop", "LoadBundle", "Pause"}) {
        SCOPED_TRACE(method);
        const std::string m = method;
        // Stop gets mode "finish", LoadBundle gets the descriptor, and Pause gets no argument,
        // since append returns 0 for it.
        const CallResult r = client->Station(method, [&](sd_bus_message* msg) {
            return m == "Stop" ? sd_bus_message_append(msg, "s", "finish")
                   : m == "LoadBundle" ? sd_bus_message_append(msg, "h", bundleFd)
                                       : 0;
        });
        // Before Allow is called, each managing call must come back AccessDenied with this exact
        // message, and neither the state nor the bundle may move.
        EXPECT_EQ(r.error, "org.freedesktop.DBus.Error.AccessDenied") << r.message;
        EXPECT_EQ(r.message, "Not authorized to manage the station (org.pvseries.station.manage).");
        EXPECT_EQ(client->State(), "running");
        EXPECT_EQ(client->BundleSha(), firstSha);
    }
    // Readers does not manage the station and still answers while managing calls are denied.
    const CallResult readers = client->Station("Readers");
    EXPECT_EQ(readers.error, "") << readers.message;

    // Hostile arguments: a named error each, and nothing changes.
    client->Allow(true);
    // 10 << 20 is 10,485,760 bytes, far larger than any serial or mode.
    const std::string huge(10 << 20, 'x');
    const int devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    int pipeFds[2];
    ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
    const int writeOnly = open(second.c_str(), O_WRONLY | O_CLOEXEC);
    WriteFile(dir / "empty.pvb", "");
    const int empty = open((dir / "empty.pvb").c_str(), O_RDONLY | O_CLOEXEC);
    const int unsignedFd = open(unsigned_.c_str(), O_RDONLY | O_CLOEXEC);
    struct Hostile {
        const char* what;
        const char* method;
        std::function<int(sd_bus_message*)> args;
        const char* error;
    };
    // Each case pairs a method and arguments of the wrong kind, size or content with the error
    // name the service must return.
    const std::vector<Hostile> hostile = {
        {"a 10 MB serial", "LastRecord", [&](sd_bus_message* m) { return sd_bus_message_append(m, "s", huge.c_str()); },
         "org.freedesktop.DBus.Error.InvalidArgs"},
        {"an unknown serial", "LastRecord", [](sd_bus_message* m) { return sd_bus_message_append(m, "s", "SN9999"); },
         "org.pvseries.Station1.Error.UnknownSerial"},
        {"a 10 MB mode", "Stop", [&](sd_bus_message* m) { return sd_bus_message_append(m, "s", huge.c_str()); },
         "org.freedesktop.DBus.Error.InvalidArgs"},
        {"an unknown mode", "Stop", [](sd_bus_message* m) { return sd_bus_message_append(m, "s", "later"); },
         "org.freedesktop.DBus.Error.InvalidArgs"},
        {"a number for a mode", "Stop", [](sd_bus_message* m) { return sd_bus_message_append(m, "i", 1); },
         "org.freedesktop.DBus.Error.InvalidArgs"},
        {"a path for a descriptor", "LoadBundle",
         [&](sd_bus_message* m) { return sd_bus_message_append(m, "s", second.c_str()); },
         "org.freedesktop.DBus.Error.InvalidArgs"},
        {"a character device", "LoadBundle", [&](sd_bus_message* m) { return sd_bus_message_append(m, "h", devNull); },
         "org.pvseries.Station1.Error.BadDescriptor"},
        {"a pipe", "LoadBundle", [&](sd_bus_message* m) { return sd_bus_message_append(m, "h", pipeFds[0]); },
         "org.pvseries.Station1.Error.BadDescriptor"},
        {"a file open for writing only", "LoadBundle",
         [&](sd_bus_message* m) { return sd_bus_message_append(m, "h", writeOnly); },
         "org.pvseries.Station1.Error.BadDescriptor"},
        {"an empty file", "LoadBundle", [&](sd_bus_message* m) { return sd_bus_message_append(m, "h", empty); },
         "org.pvseries.Station1.Error.BadDescriptor"},
        {"an unsigned bundle", "LoadBundle",
         [&](sd_bus_message* m) { return sd_bus_message_append(m, "h", unsignedFd); },
         "org.pvseries.Station1.Error.BundleRefused"},
    };
    for (const Hostile& h : hostile) {
        SCOPED_TRACE(h.what);
        const CallResult r = client->Station(h.method, h.args);
        EXPECT_EQ(r.error, h.error) << r.message;
        EXPECT_FALSE(r.message.empty());
        EXPECT_EQ(client->State(), "running");
        EXPECT_EQ(client->BundleSha(), firstSha);
    }
    // bundleFd stays open because the real LoadBundle below sends it.
    for (const int fd : {devNull, pipeFds[0], pipeFds[1], writeOnly, empty, unsignedFd})
        close(fd);
    // No "Rejected" in the daemon's output means the bus policy let every call reach the service,
    // so the errors came from the service itself.
    EXPECT_EQ(ReadFile(dir / "bus.out").find("Rejected"), std::string::npos) << ReadFile(dir / "bus.out");

    // A bundle by descriptor: taken once the turns of the first have ended.
    ASSERT_EQ(client->Station("LoadBundle", [&](sd_bus_message* m) {
                        return sd_bus_message_append(m, "h", bundleFd);
                    }).error,
              "");
    close(bundleFd);
    // The call returns at once. The new SHA appears only after the first bundle's turns are done,
    // hence the long wait.
    ASSERT_TRUE(Within(120s, [&] { return client->BundleSha() != firstSha; })) << Logs();
    const std::string secondSha = client->BundleSha();
    ASSERT_TRUE(Within(120s, [&] { return ReportLines().size() == 3; })) << Logs();

    // Three readers plugged again: three records as signals, each equal to
    // its line in the report, of the bundle in force.
    std::vector<std::string> signalled;
    sd_bus_slot* slot = nullptr;
    // The match is added before any replug so that no RecordWritten signal can be missed.
    ASSERT_GE(sd_bus_match_signal(client->bus(), &slot, kName, kPath, kIface, "RecordWritten", OnRecord, &signalled),
              0);
    // Each "replug N" line in the control file replugs simulated reader N, starting a new turn.
    for (int n = 0; n < 3; ++n)
        std::ofstream(dir / "control") << "replug " << n << "\n";
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (signalled.size() < 3 && std::chrono::steady_clock::now() < deadline)
        client->Pump(200ms);
    sd_bus_slot_unref(slot);
    ASSERT_EQ(signalled.size(), 3u) << Logs();
    const std::vector<std::string> lines = ReportLines();
    // Six lines: three from the first bundle and three from the replugs. signalled[n] == lines[3 +
    // n] also requires signals to come in report order.
    ASSERT_EQ(lines.size(), 6u) << Logs();
    for (int n = 0; n < 3; ++n) {
        EXPECT_EQ(signalled[n], lines[3 + n]);
        const Json record = Json::parse(signalled[n]);
        EXPECT_EQ(record["result"], "ok") << signalled[n];
        EXPECT_EQ(record["bundle"]["sha256"], secondSha);
        EXPECT_EQ(record["bundle"]["work_order"], "WO-2");
        // LastRecord for the record's serial must return the same JSON text as the signal.
        EXPECT_EQ(client->Station("LastRecord", [&](sd_bus_message* m) {
                      return sd_bus_message_append(m, "s", record["serial"].get<std::string>().c_str());
                  }).text,
                  signalled[n]);
    }

    // A reload that finds a bad bundle leaves the one in force, and says so.
    WriteConfig(unsigned_, "force = yes\n");
    // SIGHUP makes the service read station.conf again, which now names the unsigned bundle.
    kill(service.pid, SIGHUP);
    ASSERT_TRUE(Within(30s, [&] { return ReadFile(dir / "out.txt").find("reload refused") != std::string::npos; }))
        << Logs();
    EXPECT_EQ(client->BundleSha(), secondSha);
    EXPECT_EQ(client->State(), "running");
    // A good one is taken at once when no turn is in progress.
    WriteConfig(first, "force = yes\n");
    kill(service.pid, SIGHUP);
    ASSERT_TRUE(Within(30s, [&] { return client->BundleSha() == firstSha; })) << Logs();

    // The board of the running service, drawn by a client from its
    // properties and signals; then pvreader station --stop ends the service
    // as a Ctrl-C would, which systemd does not restart.
    const int attachOut = open((dir / "attach.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    Child attach;
    // --attach needs only the bus address. It draws the board from properties and signals, and
    // "updated 3" shows it has seen the three replugged readers.
    attach.pid = StartProgram(PVREADER, {"station", "--attach"}, dir.path(), {"DBUS_SYSTEM_BUS_ADDRESS=" + address},
                              attachOut, attachOut);
    close(attachOut);
    ASSERT_TRUE(Within(30s, [&] { return ReadFile(dir / "attach.txt").find("updated 3") != std::string::npos; }))
        << ReadFile(dir / "attach.txt");
    // --stop without --now ends the service gracefully. Both it and the service exit 0, and the
    // service reports STOPPING=1.
    const ProgramResult stop = RunProgram(PVREADER, {"station", "--stop"}, dir.path(),
                                          {"DBUS_SYSTEM_BUS_ADDRESS=" + address});
    EXPECT_EQ(stop.exitStatus, 0) << stop.errors;
    EXPECT_EQ(service.Wait(), 0) << Logs();
    EXPECT_NE(Notified().find("STOPPING=1"), std::string::npos);
    EXPECT_EQ(attach.Wait(), 0);
    const std::string board = ReadFile(dir / "attach.txt");
    // On the board, each reader must end as "done - pull" and the last line must say the service
    // has ended.
    EXPECT_TRUE(board.ends_with("station: the service has ended\n")) << board;
    for (const char* serial : {"SN0001", "SN0002", "SN0003"})
        EXPECT_NE(board.find(std::string(serial) + "  done - pull"), std::string::npos) << board;
}

// pvreader station --stop --now ends the service at once, with the same
// record as a third Ctrl-C at the terminal: the reader being written (its
// restart slowed down) is recorded as cut short.
TEST_F(StationService, StopNowRecordsTheReaderCutShort)
{
    fs::create_directories(dir / "tmp");
    WriteConfig(Make("first.pvb", {"--key", key.privatePem.string()}));
    ListenForNotify();
    std::vector<std::string> slow = SimReaderOptions("SN0001");
    // --return-delay 3000 slows the reader's restart, so the stop arrives while a write is still
    // in progress.
    slow.insert(slow.end(), {"--return-delay", "3000"});
    StartService({slow});
    ASSERT_TRUE(Within(120s, [&] { return ReadFile(dir / "out.txt").find(": updating") != std::string::npos; }))
        << Logs();
    const std::vector<std::string> env = {"DBUS_SYSTEM_BUS_ADDRESS=" + address};
    // Before Allow, --stop --now is denied: exit 1 and the polkit message on stderr.
    const ProgramResult denied = RunProgram(PVREADER, {"station", "--stop", "--now"}, dir.path(), env);
    EXPECT_EQ(denied.exitStatus, 1);
    EXPECT_NE(denied.errors.find("Not authorized to manage the station"), std::string::npos) << denied.errors;
    client->Allow(true);
    const ProgramResult stop = RunProgram(PVREADER, {"station", "--stop", "--now"}, dir.path(), env);
    EXPECT_EQ(stop.exitStatus, 0) << stop.errors;
    EXPECT_EQ(service.Wait(), 0) << Logs();
    const std::vector<std::string> lines = ReportLines();
    // Exactly one record: the cut-short turn, written before the service exits.
    ASSERT_EQ(lines.size(), 1u) << Logs();
    const Json record = Json::parse(lines[0]);
    EXPECT_EQ(record["result"], "failed");
    EXPECT_EQ(record["failure"]["step"], "update");
    EXPECT_EQ(record["failure"]["kind"], "interrupted");
    const std::string detail = record["failure"]["detail"];
    // The detail names SIGINT and the share of bytes written, whose number lies between the two
    // fixed parts checked here.
    EXPECT_TRUE(detail.starts_with("the station was stopped at once (SIGINT) while the reader was being written (") &&
                detail.ends_with("% of the bytes); it may be left without firmware"))
        << detail;
    EXPECT_NE(Notified().find("STOPPING=1"), std::string::npos);
}

// A lost bus (dbus-daemon restarted) is said once; the station goes on and
// still stops on a signal.
TEST_F(StationService, GoesOnWhenTheBusIsLost)
{
    fs::create_directories(dir / "tmp");
    WriteConfig(Make("first.pvb", {"--key", key.privatePem.string()}));
    ListenForNotify();
    // A single simulated reader whose first turn writes one report line before the bus is stopped.
    StartService({SimReaderOptions("SN0001", true)});
    ASSERT_TRUE(Within(60s, [&] { return Notified().find("READY=1") != std::string::npos; })) << Logs();
    ASSERT_TRUE(Within(60s, [&] { return ReportLines().size() == 1; })) << Logs();
    // The client is closed first, so only the service sees the bus go away.
    client.reset();
    kill(bus.pid, SIGTERM);
    // Reaping here keeps Child's destructor from signalling a pid that has already been reaped.
    bus.Wait();
    ASSERT_TRUE(Within(30s, [&] {
        return ReadFile(dir / "err.txt").find("pvreader: the system bus connection is lost (") != std::string::npos;
    })) << Logs();
    std::ofstream(dir / "control") << "replug 0\n";
    // A replug after the loss still writes a record: the station goes on without the bus.
    ASSERT_TRUE(Within(60s, [&] { return ReportLines().size() == 2; })) << Logs();
    kill(service.pid, SIGTERM);
    EXPECT_EQ(service.Wait(), 0) << Logs();
    const std::string errors = ReadFile(dir / "err.txt");
    // One line on stderr in all: the lost bus is reported once, however long the service keeps
    // running.
    EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
}

}  // namespace
