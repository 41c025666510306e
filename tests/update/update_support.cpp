/*
 * Builds the test inputs: reproducible pseudo-random images, a variant carrying a version string,
 * files on disk, an LX2/HN reader configuration, settings file text, and the sector requests
 * filtered out of a simulator trace. Because an image depends only on its size and seed, a test
 * can check the reader's contents against a freshly built Image with the same arguments.
 */
#include "update_support.h"

#include <algorithm>
#include <fstream>
#include <stdexcept>

Bytes Image(std::size_t size, unsigned seed)
{
    Bytes bytes(size);
    // Each byte is the top byte of a linear congruential step, so the same size and seed always
    // give the same bytes. A size of 0 gives an empty vector.
    std::uint32_t state = 0x9E3779B9u * (seed + 1);
    for (std::size_t i = 0; i < size; ++i) {
        state = state * 1664525u + 1013904223u;
        bytes[i] = static_cast<std::uint8_t>(state >> 24);
    }
    return bytes;
}

Bytes NamedImageBytes(const std::string& version, std::size_t size, unsigned seed)
{
    Bytes bytes = Image(size, seed);
    // Expects the image to be at least 16 bytes plus the version's length.
    std::copy(version.begin(), version.end(), bytes.begin() + 16);
    return bytes;
}

void WriteBytes(const std::filesystem::path& path, const Bytes& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // The stream state after the write also reflects a failure to open the file.
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

pvsim::ReaderConfig LxReader()
{
    pvsim::ReaderConfig config;
    config.identity.productId = 0x0047;
    config.identity.firmware = "FW31484-01-02";
    config.identity.bootHeader = pvsim::MakeBootHeader("FW31479", "01", "02");
    config.identity.serial = "SN0001";
    // Quick restarts: the waits of the update itself are what the tests see.
    config.softBoot.leaveDelay = std::chrono::milliseconds(20);
    config.softBoot.returnDelay = std::chrono::milliseconds(100);
    return config;
}

void WriteSettings(const std::filesystem::path& dir, const Settings& s)
{
    std::string text = "[InitSettings]\nlocateUSBTimeout=" + std::to_string(s.locateUSBTimeout) + "\n[Files]\n";
    // Keys with empty values are left out. With the default Settings, for example, no
    // bootloaderalt line is written.
    auto add = [&](const char* key, const std::string& value) {
        if (!value.empty())
            text += std::string(key) + "=" + value + "\n";
    };
    add("bootloader", s.bootloader);
    add("bootloaderalt", s.bootloaderAlt);
    add("application", s.application);
    add("boot.ini", s.bootIni);
    add("N5OS.xml", s.n5os);
    add("N5App.xml", s.n5app);
    WriteFile(dir / "PVSeriesFirmwareUpdater.ini", text);
}

// Keeps only request events that carry sector fields, in trace order.
std::vector<pvsim::SectorFields> SectorRequests(const std::vector<pvsim::TraceEvent>& trace)
{
    std::vector<pvsim::SectorFields> requests;
    for (const pvsim::TraceEvent& e : trace)
        if (e.kind == pvsim::TraceEvent::Kind::Request && e.sector)
            requests.push_back(*e.sector);
    return requests;
}
