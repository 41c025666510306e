// The floor of a console update: replays a recorded request sequence with bare
// synchronous libusb transfers, one write and one read per request, and makes
// only the waits the update cannot avoid. Nothing of the product is linked.
//
//   bench_update_replay SCRIPT
//
// SCRIPT lines, in order:
//   locate            the pause of a locate that confirms a series reader (100 ms)
//   open              the input drain of an open of the reader (50 ms)
//   req SIZE CMD HEX  one request: header Size and Command, the first data
//                     bytes in hex (the rest of the Size is zeros)
//   softboot          the reader restarts after the last request: close, and
//                     wait the two one-second steps of the soft-boot wait
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <libusb.h>

namespace {

constexpr std::uint16_t kVendorId = 0x0B7E;
constexpr int kTimeoutMs = 5000;
constexpr int kFirstRead = 512;

// Bytes of a reply's data from its header Size (plain, or in units of 256 or
// 2048 bytes).
std::size_t DecodeSize(std::uint16_t size)
{
    switch (size >> 14) {
    case 2: return (size & 0x3FFFu) * 256u;
    case 3: return (size & 0x3FFFu) * 2048u;
    default: return size;
    }
}

struct Step {
    enum Kind { Locate, Open, Request, SoftBoot } kind;
    std::vector<unsigned char> wire;  // Request: header, data, padding to 64
};

bool ParseScript(const char* path, std::vector<Step>& steps)
{
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string word;
        words >> word;
        if (word == "locate") {
            steps.push_back({Step::Locate, {}});
        } else if (word == "open") {
            steps.push_back({Step::Open, {}});
        } else if (word == "softboot") {
            steps.push_back({Step::SoftBoot, {}});
        } else if (word == "req") {
            unsigned size = 0, command = 0;
            std::string hex;
            words >> size >> command >> hex;
            const std::size_t wireLength = (size + 4 + 63) / 64 * 64;
            std::vector<unsigned char> wire(wireLength, 0);
            wire[0] = static_cast<unsigned char>(size & 0xFF);
            wire[1] = static_cast<unsigned char>(size >> 8);
            wire[2] = static_cast<unsigned char>(command);
            for (std::size_t i = 0; i + 1 < hex.size() && 4 + i / 2 < wire.size(); i += 2)
                wire[4 + i / 2] = static_cast<unsigned char>(std::stoul(hex.substr(i, 2), nullptr, 16));
            steps.push_back({Step::Request, std::move(wire)});
        } else if (!word.empty()) {
            std::fprintf(stderr, "replay: bad line: %s\n", line.c_str());
            return false;
        }
    }
    return true;
}

// The attached reader, opened and claimed, with its bulk endpoints.
class Reader {
public:
    explicit Reader(libusb_context* ctx) : ctx_(ctx) {}
    ~Reader() { close(); }

    bool open()
    {
        // The reader may still be on its way back after a restart.
        for (int attempt = 0; attempt < 1000; ++attempt) {
            if (tryOpen())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    void close()
    {
        if (handle_ == nullptr)
            return;
        libusb_release_interface(handle_, 0);
        libusb_close(handle_);
        handle_ = nullptr;
    }
    bool isOpen() const { return handle_ != nullptr; }

    // Writes the request, then reads the reply: one read of a packet's worth,
    // and more only when the reply's header announces more. Every read is
    // whole packets (the reader sends 512-byte ones), as usbfs needs.
    bool exchange(std::vector<unsigned char>& wire, std::vector<unsigned char>& reply)
    {
        int moved = 0;
        if (libusb_bulk_transfer(handle_, out_, wire.data(), static_cast<int>(wire.size()), &moved, kTimeoutMs) != 0)
            return false;
        if (libusb_bulk_transfer(handle_, in_, reply.data(), kFirstRead, &moved, kTimeoutMs) != 0 || moved < 4)
            return false;
        const std::size_t total = 4 + DecodeSize(static_cast<std::uint16_t>(reply[0] | reply[1] << 8));
        for (std::size_t got = static_cast<std::size_t>(moved); got < total && got < reply.size();) {
            const std::size_t rest = (std::min(reply.size(), total) - got + kFirstRead - 1) / kFirstRead * kFirstRead;
            const int want = static_cast<int>(std::min(rest, reply.size() - got));
            if (libusb_bulk_transfer(handle_, in_, reply.data() + got, want, &moved, kTimeoutMs) != 0 || moved == 0)
                return false;
            got += static_cast<std::size_t>(moved);
        }
        return true;
    }

private:
    bool tryOpen()
    {
        libusb_device** list = nullptr;
        const ssize_t count = libusb_get_device_list(ctx_, &list);
        libusb_device* found = nullptr;
        for (ssize_t i = 0; i < count && found == nullptr; ++i) {
            libusb_device_descriptor d{};
            if (libusb_get_device_descriptor(list[i], &d) == 0 && d.idVendor == kVendorId)
                found = list[i];
        }
        bool ok = found != nullptr && libusb_open(found, &handle_) == 0;
        if (ok)
            ok = findEndpoints(found) && libusb_claim_interface(handle_, 0) == 0;
        if (!ok && handle_ != nullptr) {
            libusb_close(handle_);
            handle_ = nullptr;
        }
        libusb_free_device_list(list, 1);
        return ok;
    }
    bool findEndpoints(libusb_device* device)
    {
        libusb_config_descriptor* config = nullptr;
        if (libusb_get_active_config_descriptor(device, &config) != 0)
            return false;
        const libusb_interface_descriptor& alt = config->interface[0].altsetting[0];
        for (int e = 0; e < alt.bNumEndpoints; ++e) {
            const std::uint8_t address = alt.endpoint[e].bEndpointAddress;
            (address & LIBUSB_ENDPOINT_IN ? in_ : out_) = address;
        }
        libusb_free_config_descriptor(config);
        return in_ != 0 && out_ != 0;
    }

    libusb_context* ctx_;
    libusb_device_handle* handle_ = nullptr;
    std::uint8_t in_ = 0;
    std::uint8_t out_ = 0;
};

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: bench_update_replay SCRIPT\n");
        return 2;
    }
    std::vector<Step> steps;
    if (!ParseScript(argv[1], steps))
        return 2;

    libusb_context* ctx = nullptr;
    if (libusb_init(&ctx) != 0)
        return 1;
    int failures = 0;
    {
        Reader reader(ctx);
        // Room for the largest reply the update gets.
        std::vector<unsigned char> reply(4096);
        for (Step& step : steps) {
            switch (step.kind) {
            case Step::Locate: std::this_thread::sleep_for(std::chrono::milliseconds(100)); break;
            case Step::Open: std::this_thread::sleep_for(std::chrono::milliseconds(50)); break;
            case Step::SoftBoot:
                reader.close();
                std::this_thread::sleep_for(std::chrono::seconds(2));
                break;
            case Step::Request:
                if (!reader.isOpen() && !reader.open()) {
                    std::fprintf(stderr, "replay: no reader\n");
                    return 1;
                }
                failures += reader.exchange(step.wire, reply) ? 0 : 1;
                break;
            }
        }
    }
    libusb_exit(ctx);
    if (failures != 0)
        std::fprintf(stderr, "replay: %d exchanges failed\n", failures);
    return failures != 0;
}
