// One RDRSendReceive round trip set against a bare synchronous libusb
// write+read of the same bytes, on the same simulated reader, counted in
// instructions under callgrind.
//
// The process that owns the simulated reader (the testbed and its ioctl
// handler) runs natively; each measured client is a child process run under
// callgrind with collection switched on only around its loop of round trips,
// so the simulator's own work is never counted.
//
//   bench_exchange [round-trips]        (under the umockdev preload; see ./run)
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <libusb.h>
#include <valgrind/callgrind.h>

#include "rdr/core/handle.h"
#include "rdr/core/result_codes.h"
#include "rdr/open/reader_open.h"
#include "sim/simulator.h"

namespace {

constexpr int kWarmUp = 20;
constexpr std::uint32_t kSelectorSerial = 21;

// The request both clients send: CMD_GET_INFO for the serial, one packet.
struct Request {
    Request()
    {
        std::memcpy(packet, &header, sizeof header);
        std::memcpy(packet + sizeof header, &kSelectorSerial, sizeof kSelectorSerial);
    }
    MessageHeader header{8, CMD_GET_INFO, 0};
    unsigned char packet[64] = {};
};

int RunRdrClient(int rounds)
{
    RdrHandle h = RDROpenUSB();
    if (!IsReaderHandle(h)) {
        std::fprintf(stderr, "bench: RDROpenUSB failed: 0x%X\n", RDRGetLastError());
        return 1;
    }
    Request req;
    unsigned char reply[40];
    auto once = [&] {
        MessageHeader ihdr{sizeof reply, 0, 0};
        return RDRSendReceive(h, &req.header, req.packet + sizeof req.header, &ihdr, reply) != 0;
    };
    for (int i = 0; i < kWarmUp; ++i)
        once();
    int failures = 0;
    CALLGRIND_TOGGLE_COLLECT;
    for (int i = 0; i < rounds; ++i)
        failures += once() ? 0 : 1;
    CALLGRIND_TOGGLE_COLLECT;
    RDRClose(h);
    if (failures != 0)
        std::fprintf(stderr, "bench: %d RDRSendReceive failures\n", failures);
    return failures != 0;
}

int RunLibusbClient(int rounds)
{
    libusb_context* ctx = nullptr;
    if (libusb_init(&ctx) != 0)
        return 1;
    libusb_device_handle* dev = libusb_open_device_with_vid_pid(ctx, pvsim::kVendorId, pvsim::Identity{}.productId);
    if (dev == nullptr || libusb_claim_interface(dev, 0) != 0) {
        std::fprintf(stderr, "bench: bare libusb open failed\n");
        return 1;
    }
    const pvsim::Identity id;
    Request req;
    unsigned char reply[512];
    auto once = [&] {
        int moved = 0;
        if (libusb_bulk_transfer(dev, id.outEndpoint, req.packet, sizeof req.packet, &moved, 2000) != 0)
            return false;
        return libusb_bulk_transfer(dev, id.inEndpoint, reply, sizeof reply, &moved, 2000) == 0;
    };
    for (int i = 0; i < kWarmUp; ++i)
        once();
    int failures = 0;
    CALLGRIND_TOGGLE_COLLECT;
    for (int i = 0; i < rounds; ++i)
        failures += once() ? 0 : 1;
    CALLGRIND_TOGGLE_COLLECT;
    libusb_release_interface(dev, 0);
    libusb_close(dev);
    libusb_exit(ctx);
    if (failures != 0)
        std::fprintf(stderr, "bench: %d bare libusb failures\n", failures);
    return failures != 0;
}

// The "summary:" line of a callgrind output file: instructions collected.
long long Summary(const std::string& file)
{
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("summary:", 0) == 0)
            return std::atoll(line.c_str() + 8);
    return -1;
}

// Runs this program as a client under callgrind; instructions per round trip.
double MeasureClient(const char* self, const char* mode, int rounds, const std::string& outDir)
{
    const std::string out = outDir + "/callgrind." + mode;
    const pid_t pid = fork();
    if (pid == 0) {
        const std::string outArg = "--callgrind-out-file=" + out;
        const std::string roundsArg = std::to_string(rounds);
        execlp("valgrind", "valgrind", "--tool=callgrind", "--collect-atstart=no", "--quiet", outArg.c_str(),
               self, "--client", mode, roundsArg.c_str(), static_cast<char*>(nullptr));
        std::perror("bench: valgrind");
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "bench: %s client failed\n", mode);
        return -1;
    }
    const long long total = Summary(out);
    return total < 0 ? -1 : static_cast<double>(total) / rounds;
}

}  // namespace

int main(int argc, char** argv)
{
    // Finer timer slack makes the simulated reader's replies come sooner;
    // counts do not depend on it.
    prctl(PR_SET_TIMERSLACK, 1);
    if (argc == 4 && std::strcmp(argv[1], "--client") == 0) {
        const int rounds = std::atoi(argv[3]);
        return std::strcmp(argv[2], "rdr") == 0 ? RunRdrClient(rounds) : RunLibusbClient(rounds);
    }
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 300;

    pvsim::Simulator sim;
    sim.plug();
    char dirTemplate[] = "/tmp/bench_exchange.XXXXXX";
    const char* outDir = mkdtemp(dirTemplate);
    if (outDir == nullptr) {
        std::perror("bench: mkdtemp");
        return 1;
    }
    const double rdr = MeasureClient(argv[0], "rdr", rounds, outDir);
    const double bare = MeasureClient(argv[0], "libusb", rounds, outDir);
    if (rdr <= 0 || bare <= 0)
        return 1;
    std::printf("round trips measured:            %d each\n", rounds);
    std::printf("RDRSendReceive:                  %.0f instructions per round trip\n", rdr);
    std::printf("bare libusb write+read:          %.0f instructions per round trip\n", bare);
    std::printf("ratio RDRSendReceive/bare:       %.3f (target at most 1.2)\n", rdr / bare);
    std::printf("callgrind files:                 %s\n", outDir);
    return 0;
}
