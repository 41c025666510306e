#include "rdr/core/control.h"

#include <chrono>
#include <cstring>
#include <thread>

#include "rdr/core/result_codes.h"
#include "rdr/core/transport.h"

namespace {

constexpr auto SOFT_BOOT_STEP = std::chrono::milliseconds(1000);
constexpr int SOFT_BOOT_COUNTER_STEP = 100;
constexpr int SOFT_BOOT_COUNTER_LIMIT = 1000;

// One step of the soft-boot wait; false when the caller wants no more of it.
bool SleepStep(const std::atomic<bool>* stop)
{
    std::this_thread::sleep_for(SOFT_BOOT_STEP);
    return !(stop && stop->load());
}

// Reopens while the reader stays on the bus, one second apart. True once a
// reopen has failed; false when the carried counter passed its limit first,
// or when stop was set.
bool WaitUntilReopenFails(RdrHandle vhdl, int& counter, const std::atomic<bool>* stop)
{
    while (RDRReconnect(vhdl)) {
        if (counter > SOFT_BOOT_COUNTER_LIMIT || !SleepStep(stop))
            return false;
        counter += SOFT_BOOT_COUNTER_STEP;
    }
    return true;
}

// Runs one transport operation on a handle inside its call frame; a handle
// whose transport lacks it gets RDR_ERR_NOT_SUPPORTED.
int CallTransport(RdrHandle vhdl, int (*ReaderTransport::*operation)(RdrHandle))
{
    if (!FrameEnter(vhdl))
        return 0;
    const ReaderTransport* transport = Head(vhdl)->transport;
    if (transport == nullptr || transport->*operation == nullptr) {
        RDRSetError(RDR_ERR_NOT_SUPPORTED, vhdl);
        return FrameExit(vhdl, 0);
    }
    return FrameExit(vhdl, (transport->*operation)(vhdl));
}

}  // namespace

int RDRFlush(RdrHandle vhdl) { return CallTransport(vhdl, &ReaderTransport::flush); }

int RDRReconnect(RdrHandle vhdl) { return CallTransport(vhdl, &ReaderTransport::reconnect); }

int RDRErrorCheck(RdrHandle vhdl, std::int32_t status)
{
    if (status == 0)
        return 0;
    if (!FrameEnter(vhdl))
        return 0;
    RDRSetError(ReaderStatusCode(status), vhdl);
    return FrameExit(vhdl, 1);
}

int RDRSoftBoot(RdrHandle vhdl, int reconnect, const std::atomic<bool>* stop)
{
    CallFrame frame(vhdl);
    if (!frame)
        return 0;
    const MessageHeader ohdr{0, CMD_SOFT_BOOT, 0};
    MessageHeader ihdr{2, 0, 0};
    unsigned char reply[2] = {};
    if (!RDRSendReceive(vhdl, &ohdr, nullptr, &ihdr, reply))
        return frame.exit(0);
    // A reply without its status word says nothing about whether the reader
    // accepted the command.
    if (DecodeMessageSize(ihdr.Size) < sizeof(std::int16_t)) {
        RDRSetError(RDR_ERR_INCOMPLETE_MSG, vhdl);
        return frame.exit(0);
    }
    std::int16_t status;
    std::memcpy(&status, reply, sizeof status);
    if (RDRErrorCheck(vhdl, status))
        return frame.exit(0);
    if (!reconnect)
        return frame.exit(1);

    // First phase: wait for the reader to leave the bus.
    int counter = 0;
    if (!SleepStep(stop) || !WaitUntilReopenFails(vhdl, counter, stop))
        return frame.exit(0);
    // Second phase: a reader that was only briefly unreachable must go again.
    if (!SleepStep(stop))
        return frame.exit(0);
    return frame.exit(WaitUntilReopenFails(vhdl, counter, stop) ? 1 : 0);
}
