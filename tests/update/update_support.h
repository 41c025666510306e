// Helpers of the update tests: firmware images, settings files, the reader the
// configured files fit.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/front_end.h"
#include "sim/simulator.h"
#include "test_support.h"

using Bytes = std::vector<std::uint8_t>;

// size bytes that differ from sector to sector and from seed to seed, so that
// a misplaced or repeated sector shows.
Bytes Image(std::size_t size, unsigned seed);
// The same with the version the image carries at byte 16, as a release's
// image does: the simulated reader reports it once it runs the image.
Bytes NamedImageBytes(const std::string& version, std::size_t size, unsigned seed);
void WriteBytes(const std::filesystem::path& path, const Bytes& bytes);

// The part numbers of an LX2/HN reader and of the files that fit it.
inline constexpr const char* kBootloaderName = "FW31479-01-03.bin";
inline constexpr const char* kApplicationName = "FW31484-01-03.bin";

// An LX2/HN reader: product id 0x0047, application FW31484, bootloader FW31479.
pvsim::ReaderConfig LxReader();

// The [Files] and [InitSettings] of a settings file; empty names are left out.
struct Settings {
    int locateUSBTimeout = 5000;
    std::string bootloader = kBootloaderName;
    std::string bootloaderAlt;
    std::string application = kApplicationName;
    std::string bootIni = "boot.ini";
    std::string n5os = "N5OS.xml";
    std::string n5app = "N5App.xml";
};
void WriteSettings(const std::filesystem::path& dir, const Settings& settings);

// A recording front end that follows a program's policy.
class RecordingFrontEndOf : public RecordingFrontEnd {
public:
    explicit RecordingFrontEndOf(const FrontEndPolicy& policy) : policy_(policy) {}
    const FrontEndPolicy& Policy() const override { return policy_; }

private:
    FrontEndPolicy policy_;
};

// The sector requests of a trace, in order.
std::vector<pvsim::SectorFields> SectorRequests(const std::vector<pvsim::TraceEvent>& trace);
