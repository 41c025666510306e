// A simulated reader with drive 0 formatted, opened through the product's USB
// code, and helpers that look at its flash from the reader's side.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "rdr/core/handle.h"
#include "rdr/core/result_codes.h"
#include "sim/simulator.h"

namespace flashtest {

using Bytes = std::vector<std::uint8_t>;

// n bytes that differ from sector to sector and from file to file.
Bytes Pattern(std::size_t n, unsigned seed = 1);

// "RDR_ERR_FLASH_EOF" for messages.
std::string CodeName(std::uint32_t code);

class FlashFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // The reader plugged by SetUp; tests override to place files or faults.
    virtual pvsim::ReaderConfig config() const { return {}; }

    // Reader's view of drive 0.
    std::map<std::uint16_t, Bytes> sectors() const;  // allocated sectors by number
    static std::uint16_t LinkWord(const Bytes& sector);
    // Sector numbers of the chain from first, as the reader holds it; stops
    // at the end, at an unallocated sector or at a repeat.
    std::vector<std::uint16_t> chainOf(std::uint16_t first) const;
    std::optional<pvsim::DirEntry> entry(const std::string& name) const;
    Bytes directoryBytes() const;  // the "_dir" file's bytes along its chain

    // Host requests seen since the last clearTrace().
    std::vector<pvsim::TraceEvent> requests() const;
    std::vector<pvsim::SectorFields> sectorOps() const;
    std::vector<pvsim::SectorFields> sectorOps(std::uint8_t op) const;
    void clearTrace() { reader_->clearTrace(); }

    // Through the library.
    void writeFile(const std::string& name, const Bytes& data, const char* mode = "wb");
    Bytes readFile(const std::string& name);
    // Overwrites bytes of a sector on drive 0 behind the file system's back.
    void patch(std::uint16_t sector, std::uint16_t offset, const Bytes& bytes);
    void patchLink(std::uint16_t sector, std::uint16_t link);

    std::uint32_t handleError() const { return Head(hdl_)->lastError; }

    pvsim::Simulator sim_;
    pvsim::Reader* reader_ = nullptr;
    RdrHandle hdl_ = RDR_INVALID_HANDLE;
};

}  // namespace flashtest
