// Opening and verifying a signed bundle of a 2 MiB bootloader, a 4 MiB
// application, the settings file and three small configuration files: the
// whole read (archive streamed once into a private directory, every file
// hashed, the signature checked against a trusted key), its median wall and
// CPU time over several runs, and the hashing floor: the CPU time of SHA-256
// over the same bytes in memory.
//
// Then the peak memory (maximum resident set) of a process that opens one
// bundle, with 64 KiB images and with the 2 + 4 MiB images: the images are
// streamed, so it must not grow with them. Each is a fresh process (this
// program run again), so neither counts the other's pages.
//
//   bench_bundle [runs] [update-seconds]
// With update-seconds (one reader's update time, such as bench/update's
// floor), the open's share of it is printed too.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bundle/bundle.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string Image(std::size_t size, unsigned seed)
{
    std::string bytes(size, '\0');
    std::uint32_t state = 0x9E3779B9u * (seed + 1);
    for (char& b : bytes) {
        state = state * 1664525u + 1013904223u;
        b = static_cast<char>(state >> 24);
    }
    return bytes;
}

void Write(const fs::path& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// An Ed25519 key pair as PEM files in dir.
bool MakeKey(const fs::path& dir)
{
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    BIO* priv = BIO_new_file((dir / "key.pem").c_str(), "w");
    BIO* pub = BIO_new_file((dir / "pub.pem").c_str(), "w");
    const bool ok = key && priv && pub &&
                    PEM_write_bio_PrivateKey(priv, key, nullptr, nullptr, 0, nullptr, nullptr) == 1 &&
                    PEM_write_bio_PUBKEY(pub, key) == 1;
    BIO_free(priv);
    BIO_free(pub);
    EVP_PKEY_free(key);
    return ok;
}

// A signed bundle of the update's files in dir/bundle.pvb.
bool MakeBundle(const fs::path& dir, std::size_t bootloaderBytes, std::size_t applicationBytes)
{
    fs::create_directories(dir);
    if (!MakeKey(dir))
        return false;
    Write(dir / "PVSeriesFirmwareUpdater.ini", "[Files]\nbootloader=FW31479-01-03.bin\napplication=FW31484-01-03.bin\n"
                                               "boot.ini=boot.ini\nN5OS.xml=N5OS.xml\nN5App.xml=N5App.xml\n");
    Write(dir / "FW31479-01-03.bin", Image(bootloaderBytes, 1));
    Write(dir / "FW31484-01-03.bin", Image(applicationBytes, 2));
    Write(dir / "boot.ini", Image(180, 3));
    Write(dir / "N5OS.xml", Image(2300, 4));
    Write(dir / "N5App.xml", Image(900, 5));
    pvbundle::CreateOptions options;
    options.series = 2;
    options.privateKey = dir / "key.pem";
    options.files = {{pvbundle::Role::Settings, dir / "PVSeriesFirmwareUpdater.ini"},
                     {pvbundle::Role::Bootloader, dir / "FW31479-01-03.bin"},
                     {pvbundle::Role::Application, dir / "FW31484-01-03.bin"},
                     {pvbundle::Role::BootIni, dir / "boot.ini"},
                     {pvbundle::Role::N5OS, dir / "N5OS.xml"},
                     {pvbundle::Role::N5App, dir / "N5App.xml"}};
    const pvbundle::Result<pvbundle::Created> created = pvbundle::Create(dir / "bundle.pvb", options);
    if (!created)
        std::fprintf(stderr, "bench: %s\n", created.error().Message().c_str());
    return created.ok();
}

// Opens dir/bundle.pvb trusting dir/pub.pem; false (with the reason on
// standard error) when it is refused.
bool OpenOnce(const fs::path& dir)
{
    const pvbundle::Result<pvbundle::TrustStore> trust = pvbundle::LoadTrustedKeys({{dir / "pub.pem"}, {}});
    pvbundle::Result<pvbundle::PrivateDir> privateDir = pvbundle::PrivateDir::Make(dir);
    if (!trust || !privateDir)
        return false;
    const pvbundle::Result<pvbundle::Opened> opened = pvbundle::Open(dir / "bundle.pvb", *privateDir, *trust);
    if (!opened) {
        std::fprintf(stderr, "bench: %s\n", opened.error().Message().c_str());
        return false;
    }
    return opened->signature == pvbundle::Signature::Trusted;
}

double CpuSeconds()
{
    timespec t {};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The peak resident set of this program run again to open dir's bundle, KiB.
long PeakKiBOfOpen(const fs::path& dir)
{
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        execl("/proc/self/exe", "bench_bundle", "--open", dir.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    struct rusage usage {};
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::string(argv[1]) == "--open")
        return OpenOnce(argv[2]) ? 0 : 1;
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    const double updateSeconds = argc > 2 ? std::atof(argv[2]) : 0;

    const fs::path base = fs::temp_directory_path() / ("bench-bundle-" + std::to_string(getpid()));
    const fs::path large = base / "large", small = base / "small";
    if (!MakeBundle(large, 2 << 20, 4 << 20) || !MakeBundle(small, 64 << 10, 64 << 10)) {
        fs::remove_all(base);
        return 1;
    }
    const std::uintmax_t bundleBytes = fs::file_size(large / "bundle.pvb");

    std::vector<double> wall, cpu;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        const double cpuStart = CpuSeconds();
        if (!OpenOnce(large)) {
            fs::remove_all(base);
            return 1;
        }
        cpu.push_back(CpuSeconds() - cpuStart);
        wall.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    }
    // The floor: hashing the bundle's bytes once, in memory.
    std::ifstream in(large / "bundle.pvb", std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::vector<double> hashing;
    for (int i = 0; i < runs; ++i) {
        unsigned char digest[SHA256_DIGEST_LENGTH];
        const double cpuStart = CpuSeconds();
        SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
        hashing.push_back(CpuSeconds() - cpuStart);
    }

    std::printf("bundle: 2 MiB bootloader, 4 MiB application, 4 small files, signed (%ju bytes)\n", bundleBytes);
    std::printf("open + verify, median of %d:     %.1f ms wall, %.1f ms CPU (%.0f MiB/s)\n", runs,
                Median(wall) * 1e3, Median(cpu) * 1e3, static_cast<double>(bundleBytes) / (1 << 20) / Median(wall));
    // The open hashes every byte twice: the archive for the bundle's hash,
    // and each file for the manifest.
    std::printf("SHA-256 of the bundle in memory: %.1f ms CPU (floor); open CPU / floor %.2f\n",
                Median(hashing) * 1e3, Median(cpu) / Median(hashing));
    if (updateSeconds > 0)
        std::printf("share of a %.1f s update:         %.3f %% (target under 5 %%)\n", updateSeconds,
                    100.0 * Median(wall) / updateSeconds);

    const long rssSmall = PeakKiBOfOpen(small);
    const long rssLarge = PeakKiBOfOpen(large);
    fs::remove_all(base);
    if (rssSmall < 0 || rssLarge < 0) {
        std::fprintf(stderr, "bench: the open in a child process failed\n");
        return 1;
    }
    std::printf("peak memory, 64 KiB images:      %ld KiB\n", rssSmall);
    std::printf("peak memory, 2 + 4 MiB images:   %ld KiB\n", rssLarge);
    std::printf("growth:                          %ld KiB (the images are %ld KiB larger)\n", rssLarge - rssSmall,
                (6l << 10) - 128);
    return 0;
}
