/*
 * Serves the station on the system bus through sd-bus: a vtable of four properties, two reading
 * methods, five changing methods and two signals, whose handlers reach the StationControl through
 * the Impl given as userdata. A changing call is not answered at once: Authorize sends an
 * asynchronous CheckAuthorization for the caller's bus name and parks the call in a Pending, and
 * Authorized runs the action only on a positive answer, replies, then publishes. Impl keeps the
 * last published state, bundle, totals and per-port reader state, so Publish emits only
 * differences. The owner calls Open first, then polls fd() for events() with WakeIn() as timeout
 * and calls Process; once the connection is lost the bus is null and every entry point returns
 * without doing anything.
 */
#include "station_bus.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <cstring>
#include <functional>
#include <tuple>

namespace {

constexpr const char* kPolkitName = "org.freedesktop.PolicyKit1";
constexpr const char* kPolkitPath = "/org/freedesktop/PolicyKit1/Authority";
constexpr const char* kPolkitInterface = "org.freedesktop.PolicyKit1.Authority";
// sd_bus_call_async counts in microseconds, so this is two minutes; when it passes, Authorized
// receives an error reply and the call fails with AccessDenied.
constexpr std::uint64_t kPolkitTimeoutUs = 120'000'000;  // an administrator may be asked for a password

using Totals = std::tuple<int, int, int, int, int, int, int, int>;

Totals TotalsOf(const BoardTotals& t)
{
    return {t.updated, t.failed, t.current, t.refused, t.notUpdated, t.inProgress, t.firstTried, t.firstOk};
}

// Empty error gives an empty method return; otherwise the name and sentence become an sd_bus_error
// reply. The result is sd-bus's (negative errno on failure), and Authorized ignores it.
int ReplyWith(sd_bus_message* call, const BusAnswer& answer)
{
    if (answer.error.empty())
        return sd_bus_reply_method_return(call, nullptr);
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_error_set(&error, answer.error.c_str(), answer.message.c_str());
    const int r = sd_bus_reply_method_error(call, &error);
    sd_bus_error_free(&error);
    return r;
}

}  // namespace

struct StationBus::Impl {
    explicit Impl(StationControl& c) : control(c) {}
    // The slot goes first so the object leaves the bus while the bus still exists;
    // flush_close_unref sends queued replies before closing, and both calls accept null.
    ~Impl()
    {
        sd_bus_slot_unref(object);
        sd_bus_flush_close_unref(bus);
    }

    StationControl& control;
    sd_bus* bus = nullptr;
    sd_bus_slot* object = nullptr;
    // state, bundle and totals hold what was last published (set by Open, then by Publish), not
    // what is current.
    std::string state;
    BusBundle bundle;
    std::optional<Totals> totals;
    // One entry per port ever seen; a new port starts as "" and 0, so its first Publish emits
    // ReaderChanged unless it really is "" at 0.
    std::map<std::string, std::pair<std::string, int>> readers;  // port: state, percent

    // A changing call waiting for polkit's answer.
    struct Pending {
        Impl* impl;
        // Holds its own reference to the call, dropped in Authorized or in Authorize's failure
        // path.
        sd_bus_message* call;
        std::function<BusAnswer()> act;
    };

    // Asks polkit whether the caller of call may manage the station; act
    // runs only when it may, and its answer is the reply.
    int Authorize(sd_bus_message* call, std::function<BusAnswer()> act, sd_bus_error* error)
    {
        const char* sender = sd_bus_message_get_sender(call);
        if (sender == nullptr)
            return sd_bus_error_set(error, kErrorAccessDenied, "The caller has no bus name to ask polkit about.");
        sd_bus_message* query = nullptr;
        int r = sd_bus_message_new_method_call(bus, &query, kPolkitName, kPolkitPath, kPolkitInterface,
                                               "CheckAuthorization");
        if (r >= 0)
            r = sd_bus_message_append(query, "(sa{sv})sa{ss}us", "system-bus-name", 1, "name", "s", sender,
                                      kManageAction, 0, 1u /* AllowUserInteraction */, "");
        // Allocated even when building the query failed, so the single cleanup below covers both a
        // failed append and a failed send.
        auto* pending = new Pending{this, sd_bus_message_ref(call), std::move(act)};
        if (r >= 0)
            r = sd_bus_call_async(bus, nullptr, query, &Impl::Authorized, pending, kPolkitTimeoutUs);
        // The asynchronous call keeps its own reference to the query.
        sd_bus_message_unref(query);
        if (r < 0) {
            sd_bus_message_unref(pending->call);
            delete pending;
            return sd_bus_error_setf(error, kErrorAccessDenied, "polkit cannot be asked: %s.", std::strerror(-r));
        }
        // Returning 1 without a reply tells sd-bus the call is handled; the reply comes later from
        // Authorized.
        return 1;
    }

    static int Authorized(sd_bus_message* reply, void* userdata, sd_bus_error*)
    {
        // Taking ownership at once deletes pending on every return path.
        std::unique_ptr<Pending> pending(static_cast<Pending*>(userdata));
        BusAnswer answer;
        // Also reached when polkit does not answer within kPolkitTimeoutUs.
        if (const sd_bus_error* e = sd_bus_message_get_error(reply)) {
            answer = BusAnswer::Fail(kErrorAccessDenied, std::string("polkit cannot be asked: ") +
                                                             (e->message ? e->message : e->name) + ".");
        } else {
            int authorized = 0, challenge = 0;
            // The answer is (is_authorized, is_challenge, details); only the two booleans are
            // read, and challenge is not used.
            int r = sd_bus_message_enter_container(reply, 'r', "bba{ss}");
            if (r >= 0)
                r = sd_bus_message_read(reply, "bb", &authorized, &challenge);
            if (r < 0)
                answer = BusAnswer::Fail(kErrorAccessDenied, "polkit's answer cannot be read.");
            else if (!authorized)
                answer = BusAnswer::Fail(kErrorAccessDenied, std::string("Not authorized to manage the station (") +
                                                                 kManageAction + ").");
            else
                answer = pending->act();
        }
        // Drops the reference Authorize took on the call after replying, whatever the answer was.
        ReplyWith(pending->call, answer);
        sd_bus_message_unref(pending->call);
        // Publishing right after the action sends what it changed without waiting for the owner's
        // next Publish; a refused call changes nothing, so nothing is emitted.
        pending->impl->Publish();
        return 1;
    }

    void Publish()
    {
        if (bus == nullptr)
            return;
        const std::string nowState = control.StateName();
        const BusBundle nowBundle = control.BundleInUse();
        const Totals nowTotals = TotalsOf(control.station().Totals());
        std::vector<const char*> changed;
        if (nowState != state) {
            state = nowState;
            changed.push_back("State");
        }
        if (!(nowBundle == bundle)) {
            bundle = nowBundle;
            changed.push_back("Bundle");
        }
        // FirstPassYield is derived from the same counts as Totals, so both are announced
        // together.
        if (nowTotals != totals) {
            totals = nowTotals;
            changed.push_back("Totals");
            changed.push_back("FirstPassYield");
        }
        if (!changed.empty()) {
            // The strv form needs a null-terminated array; the const_cast only fits the char**
            // parameter. Emission failures are ignored.
            changed.push_back(nullptr);
            sd_bus_emit_properties_changed_strv(bus, kBusPath, kBusInterface, const_cast<char**>(changed.data()));
        }
        // Ports no longer listed keep their entry and get no signal.
        for (const Station::ReaderStatus& r : control.station().Readers()) {
            auto& [word, percent] = readers[r.port];
            if (word == r.state && percent == r.percent)
                continue;
            word = r.state;
            percent = r.percent;
            sd_bus_emit_signal(bus, kBusPath, kBusInterface, "ReaderChanged", "ssi", r.port.c_str(), r.state.c_str(),
                               r.percent);
        }
    }

    // ---- properties

    static int GetState(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata,
                        sd_bus_error*)
    {
        return sd_bus_message_append(reply, "s", static_cast<Impl*>(userdata)->control.StateName().c_str());
    }
    static int GetBundle(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata,
                         sd_bus_error*)
    {
        const BusBundle b = static_cast<Impl*>(userdata)->control.BundleInUse();
        return sd_bus_message_append(reply, "(ssssss)", b.name.c_str(), b.sha256.c_str(), b.signer.c_str(),
                                     b.firmware.c_str(), b.bootloader.c_str(), b.workOrder.c_str());
    }
    static int GetTotals(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata,
                         sd_bus_error*)
    {
        const BoardTotals t = static_cast<Impl*>(userdata)->control.station().Totals();
        // The 8 is the number of dict entries that follow and must match the pairs listed.
        return sd_bus_message_append(reply, "a{si}", 8, "updated", t.updated, "failed", t.failed, "current",
                                     t.current, "refused", t.refused, "not_updated", t.notUpdated, "in_progress",
                                     t.inProgress, "first_tried", t.firstTried, "first_ok", t.firstOk);
    }
    static int GetYield(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata,
                        sd_bus_error*)
    {
        const BoardTotals t = static_cast<Impl*>(userdata)->control.station().Totals();
        // Ratio of first tries that went ok, e.g. 3 of 4 gives 0.75; -1.0 stands for no first try
        // yet rather than dividing by zero.
        const double yield = t.firstTried == 0 ? -1.0 : static_cast<double>(t.firstOk) / t.firstTried;
        return sd_bus_message_append(reply, "d", yield);
    }

    // ---- methods anyone may call

    static int Readers(sd_bus_message* call, void* userdata, sd_bus_error*)
    {
        // Builds the reply itself because the array has one entry per reader; a negative return
        // leaves the error reply to sd-bus.
        Impl* self = static_cast<Impl*>(userdata);
        sd_bus_message* reply = nullptr;
        int r = sd_bus_message_new_method_return(call, &reply);
        if (r >= 0)
            r = sd_bus_message_open_container(reply, 'a', "(sssssisss)");
        for (const Station::ReaderStatus& s : self->control.station().Readers()) {
            // Stops at the first failure; the partly built reply is then never sent.
            if (r < 0)
                break;
            r = sd_bus_message_append(reply, "(sssssisss)", s.port.c_str(), s.label.c_str(), s.serial.c_str(),
                                      s.state.c_str(), s.text.c_str(), s.percent, s.firmware.c_str(),
                                      s.bootloader.c_str(), s.lastResult.c_str());
        }
        if (r >= 0)
            r = sd_bus_message_close_container(reply);
        if (r >= 0)
            r = sd_bus_send(nullptr, reply, nullptr);
        sd_bus_message_unref(reply);
        return r;
    }

    static int LastRecord(sd_bus_message* call, void* userdata, sd_bus_error* error)
    {
        const char* serial = nullptr;
        if (const int r = sd_bus_message_read(call, "s", &serial); r < 0)
            return r;
        // Bounds the serial before it is looked up and echoed back in the error sentence.
        if (std::strlen(serial) > kMaxBusString)
            return sd_bus_error_setf(error, kErrorInvalidArgs, "A serial number is at most %zu bytes long.",
                                     kMaxBusString);
        const auto record = static_cast<Impl*>(userdata)->control.LastRecord(serial);
        if (!record)
            return sd_bus_error_setf(error, kErrorUnknownSerial, "No record of a reader with serial \"%s\".",
                                     serial);
        return sd_bus_reply_method_return(call, "s", record->c_str());
    }

    // ---- methods that change something: polkit first

    static int Stop(sd_bus_message* call, void* userdata, sd_bus_error* error)
    {
        const char* mode = nullptr;
        if (const int r = sd_bus_message_read(call, "s", &mode); r < 0)
            return r;
        // An overlong mode becomes empty, so it fails the check below instead of being copied.
        const std::string m = std::strlen(mode) > kMaxBusString ? std::string() : mode;
        // The mode is checked before polkit is asked, so a bad argument never brings up an
        // authorization prompt.
        if (m != "finish" && m != "now")
            return sd_bus_error_set(error, kErrorInvalidArgs,
                                    "The mode of Stop is \"finish\" (the turns in progress end first) or \"now\".");
        Impl* self = static_cast<Impl*>(userdata);
        // The lambda captures its own copy of the mode, since it runs only later, inside
        // Authorized.
        return self->Authorize(call, [self, m] { return self->control.Stop(m == "now"); }, error);
    }

    static int Pause(sd_bus_message* call, void* userdata, sd_bus_error* error)
    {
        Impl* self = static_cast<Impl*>(userdata);
        return self->Authorize(call, [self] { return self->control.Pause(); }, error);
    }
    static int Resume(sd_bus_message* call, void* userdata, sd_bus_error* error)
    {
        Impl* self = static_cast<Impl*>(userdata);
        return self->Authorize(call, [self] { return self->control.Resume(); }, error);
    }
    static int Start(sd_bus_message* call, void* userdata, sd_bus_error* error)
    {
        Impl* self = static_cast<Impl*>(userdata);
        return self->Authorize(call, [self] { return self->control.Start(); }, error);
    }

    static int LoadBundle(sd_bus_message* call, void* userdata, sd_bus_error* error)
    {
        int fd = -1;
        if (const int r = sd_bus_message_read(call, "h", &fd); r < 0)
            return r;
        // Only what the caller could open and passed: a regular file open
        // for reading, of a size a bundle may have. The descriptor stays
        // the message's; the call is held until polkit answers.
        struct stat st {};
        if (fstat(fd, &st) != 0)
            return sd_bus_error_setf(error, kErrorBadDescriptor, "The descriptor cannot be examined: %s.",
                                     std::strerror(errno));
        if (!S_ISREG(st.st_mode))
            return sd_bus_error_set(error, kErrorBadDescriptor,
                                    "The descriptor is not of a regular file; pass the bundle file opened for reading.");
        const int flags = fcntl(fd, F_GETFL);
        // Only write-only is rejected; a descriptor open for reading and writing passes.
        if (flags < 0 || (flags & O_ACCMODE) == O_WRONLY)
            return sd_bus_error_set(error, kErrorBadDescriptor, "The descriptor is not open for reading.");
        // An empty file and anything above kMaxBusBundleBytes (320 << 20 = 335,544,320 bytes) are
        // refused before polkit is asked.
        if (st.st_size <= 0 || st.st_size > kMaxBusBundleBytes)
            return sd_bus_error_setf(error, kErrorBadDescriptor,
                                     "The file is %lld bytes long; a bundle is 1 to %lld bytes.",
                                     static_cast<long long>(st.st_size), kMaxBusBundleBytes);
        Impl* self = static_cast<Impl*>(userdata);
        // fd belongs to the call message, which Pending keeps referenced, so it is still open when
        // the lambda runs and is closed only when Authorized drops the call.
        return self->Authorize(call, [self, fd] { return self->control.LoadBundle(fd); }, error);
    }
};

namespace {

// Every method carries SD_BUS_VTABLE_UNPRIVILEGED so sd-bus lets any caller reach it; the changing
// ones rely on Authorize instead. EMITS_CHANGE on the properties matches what Publish emits.
const sd_bus_vtable kVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("State", "s", StationBus::Impl::GetState, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_PROPERTY("Bundle", "(ssssss)", StationBus::Impl::GetBundle, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_PROPERTY("Totals", "a{si}", StationBus::Impl::GetTotals, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_PROPERTY("FirstPassYield", "d", StationBus::Impl::GetYield, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_METHOD_WITH_NAMES("Readers", "", "", "a(sssssisss)", SD_BUS_PARAM(readers),
                             StationBus::Impl::Readers, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD_WITH_NAMES("LastRecord", "s", SD_BUS_PARAM(serial), "s", SD_BUS_PARAM(record),
                             StationBus::Impl::LastRecord, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD_WITH_NAMES("Stop", "s", SD_BUS_PARAM(mode), "", "", StationBus::Impl::Stop,
                             SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Pause", "", "", StationBus::Impl::Pause, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Resume", "", "", StationBus::Impl::Resume, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Start", "", "", StationBus::Impl::Start, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD_WITH_NAMES("LoadBundle", "h", SD_BUS_PARAM(bundle), "", "",
                             StationBus::Impl::LoadBundle, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL_WITH_NAMES("ReaderChanged", "ssi", SD_BUS_PARAM(port) SD_BUS_PARAM(state) SD_BUS_PARAM(percent),
                             0),
    SD_BUS_SIGNAL_WITH_NAMES("RecordWritten", "s", SD_BUS_PARAM(record), 0),
    SD_BUS_VTABLE_END,
};

}  // namespace

// Does not connect; until Open succeeds the bus is null and every member does nothing.
StationBus::StationBus(StationControl& control) : impl_(std::make_unique<Impl>(control)) {}

StationBus::~StationBus() = default;

// On failure past the connection the bus and slot stay set and are released by Impl's destructor.
std::string StationBus::Open()
{
    int r = sd_bus_open_system(&impl_->bus);
    if (r < 0)
        return std::string("cannot connect to the system bus: ") + std::strerror(-r);
    r = sd_bus_add_object_vtable(impl_->bus, &impl_->object, kBusPath, kBusInterface, kVtable, impl_.get());
    if (r < 0)
        return std::string("cannot offer ") + kBusPath + ": " + std::strerror(-r);
    // Flags 0: no replacing of and no queueing behind another owner, so an existing owner gives
    // -EEXIST.
    r = sd_bus_request_name(impl_->bus, kBusName, 0);
    if (r < 0)
        return std::string("cannot take the bus name ") + kBusName + ": " + std::strerror(-r) +
               (r == -EEXIST ? " (another station runs)" : r == -EACCES ? " (the bus policy does not allow it)" : "");
    // The starting values count as published.
    impl_->state = impl_->control.StateName();
    impl_->bundle = impl_->control.BundleInUse();
    impl_->totals = TotalsOf(impl_->control.station().Totals());
    return "";
}

// -1 when there is no bus, so the owner leaves nothing to poll.
int StationBus::fd() const { return impl_->bus ? sd_bus_get_fd(impl_->bus) : -1; }

short StationBus::events() const
{
    const int e = impl_->bus ? sd_bus_get_events(impl_->bus) : 0;
    // A negative result from sd_bus_get_events counts as no events.
    return static_cast<short>(e < 0 ? 0 : e);
}

int StationBus::WakeIn() const
{
    std::uint64_t usec = 0;
    // UINT64_MAX means sd-bus has no deadline, so no wakeup is needed.
    if (impl_->bus == nullptr || sd_bus_get_timeout(impl_->bus, &usec) < 0 || usec == UINT64_MAX)
        return -1;
    // An absolute CLOCK_MONOTONIC time.
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const std::uint64_t nowUs = static_cast<std::uint64_t>(now.tv_sec) * 1'000'000 + now.tv_nsec / 1000;
    // Rounds up to whole milliseconds and caps at 60,000: a deadline 1,500 µs away gives (1500 +
    // 999) / 1000 = 2; a passed one gives 0.
    return usec <= nowUs ? 0 : static_cast<int>(std::min<std::uint64_t>((usec - nowUs + 999) / 1000, 60'000));
}

void StationBus::Process()
{
    if (impl_->bus == nullptr)
        return;
    int r;
    // Each sd_bus_process call handles at most one item, so it loops until 0 (nothing left) or an
    // error.
    while ((r = sd_bus_process(impl_->bus, nullptr)) > 0) {
    }
    if (r < 0) {
        // The bus went away (dbus-daemon restarted): the readers' turns go
        // on, and the station says once that it is no longer on the bus.
        std::fprintf(stderr, "pvreader: the system bus connection is lost (%s); the station goes on without it\n",
                     std::strerror(-r));
        // Storing the null that unref returns makes every later member see no bus.
        impl_->object = sd_bus_slot_unref(impl_->object);
        impl_->bus = sd_bus_flush_close_unref(impl_->bus);
    }
}

void StationBus::Flush()
{
    // Blocks until every queued message is written.
    if (impl_->bus)
        sd_bus_flush(impl_->bus);
}

void StationBus::Publish() { impl_->Publish(); }

void StationBus::RecordWritten(const std::string& json)
{
    // The JSON is sent as given; a failed emission is ignored.
    if (impl_->bus)
        sd_bus_emit_signal(impl_->bus, kBusPath, kBusInterface, "RecordWritten", "s", json.c_str());
}
