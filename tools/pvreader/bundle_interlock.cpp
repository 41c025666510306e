/*
 * Decides for each reader whether a bundle may update it, and afterwards whether the reader runs
 * the bundle's versions. ParseVersion splits a PPPPPPP-MM-NN string into an upper-cased part and
 * two numbers, and CompareVersions orders two strings of the same part. Refusal uses that order
 * against the versions the reader reports. NotRunning instead compares the reported strings as
 * whole text, ignoring case.
 */
#include "bundle_interlock.h"

#include <algorithm>
#include <cctype>

namespace {

struct Version {
    std::string part;  // upper case
    int major = 0;
    int minor = 0;
};

bool Digits(std::string_view s)
{
    return s.size() == 2 && std::isdigit(static_cast<unsigned char>(s[0])) &&
           std::isdigit(static_cast<unsigned char>(s[1]));
}

// Only the length, the two dashes and the four digits are checked, so the seven part characters
// may be anything; "fw31484-01-03" gives part "FW31484", major 1, minor 3.
std::optional<Version> ParseVersion(std::string_view text)
{
    if (text.size() != 13 || text[7] != '-' || text[10] != '-' || !Digits(text.substr(8, 2)) ||
        !Digits(text.substr(11, 2)))
        return std::nullopt;
    Version v;
    for (const char c : text.substr(0, 7))
        v.part += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    v.major = (text[8] - '0') * 10 + (text[9] - '0');
    v.minor = (text[11] - '0') * 10 + (text[12] - '0');
    return v;
}

bool SameText(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
           });
}

}  // namespace

// Major decides before minor: FW31484-01-09 against FW31484-02-00 gives -1, since 1 < 2.
std::optional<int> CompareVersions(std::string_view a, std::string_view b)
{
    const auto va = ParseVersion(a);
    const auto vb = ParseVersion(b);
    if (!va || !vb || va->part != vb->part)
        return std::nullopt;
    if (va->major != vb->major)
        return va->major < vb->major ? -1 : 1;
    if (va->minor != vb->minor)
        return va->minor < vb->minor ? -1 : 1;
    return 0;
}

std::optional<RecordFailure> BundleInterlock::Refusal(const std::string& serial, const std::string& firmware,
                                                      const std::string& boot) const
{
    // A missing or empty serial list lets every reader through; the search is exact, so a serial
    // must match the list's entry character for character.
    if (serials && !serials->empty() && std::find(serials->begin(), serials->end(), serial) == serials->end()) {
        const std::string order = workOrder ? *workOrder : "of the bundle";
        return RecordFailure{"identify", "not-in-work-order",
                             "serial " + (serial.empty() ? std::string("unknown") : serial) + " not in work order " +
                                 order};
    }
    if (allowOlder)
        return std::nullopt;
    // A positive result means the reader's version is newer than the bundle's; strings that cannot
    // be compared count as 0 and are never refused here. The serial check above applies even with
    // allowOlder.
    if (CompareVersions(firmware, this->firmware).value_or(0) > 0)
        return RecordFailure{"identify", "downgrade",
                             "downgrade: the reader runs firmware " + firmware + ", the bundle has " + this->firmware +
                                 " (--allow-older updates it)"};
    if (CompareVersions(boot, bootloader).value_or(0) > 0)
        return RecordFailure{"identify", "downgrade",
                             "downgrade: the reader runs bootloader " + boot + ", the bundle has " + bootloader +
                                 " (--allow-older updates it)"};
    return std::nullopt;
}

std::optional<std::string> BundleInterlock::NotRunning(const std::string& firmwareAfter,
                                                       const std::string& bootAfter) const
{
    // An empty bundle version skips its check; otherwise the whole strings must match apart from
    // case, so a reader reporting another part number also counts as not running it.
    if (!firmware.empty() && !SameText(firmwareAfter, firmware))
        return "the reader still reports " + firmwareAfter + " after the update, not " + firmware;
    if (!bootloader.empty() && !SameText(bootAfter, bootloader))
        return "the reader still reports boot " + bootAfter + " after the update, not " + bootloader;
    return std::nullopt;
}
