#include "records/fields.h"
#include "records/journal.h"

#include <sys/uio.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <systemd/sd-journal.h>

namespace {

// Failure kinds as the report names them.
constexpr const char* kInterruptedKind = "interrupted";

std::string OneLine(std::string text)
{
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = ' ';
    return text;
}

std::string OrUnknown(const std::string& text) { return text.empty() ? "unknown" : text; }

std::string Message(const ReaderRecord& r, JournalMessage message)
{
    std::string who = "Reader " + (r.serial.empty() ? std::string("of unknown serial") : r.serial) + " on port " +
                      OrUnknown(r.port);
    if (!r.label.empty())
        who += " (" + r.label + ")";
    const std::string why = r.failure ? r.failure->detail : std::string();
    const std::string at = r.failure && !r.failure->step.empty() ? " at " + r.failure->step : std::string();
    switch (message) {
    case JournalMessage::Updated:
        return OneLine(who + " updated: firmware " + OrUnknown(r.firmwareBefore) + " -> " +
                       OrUnknown(r.firmwareAfter));
    case JournalMessage::AlreadyCurrent:
        return OneLine(who + " already current: firmware " + OrUnknown(r.firmwareBefore) + "; nothing written");
    case JournalMessage::Refused: return OneLine(who + " refused" + at + ": " + OrUnknown(why));
    case JournalMessage::Interrupted: return OneLine(who + " interrupted" + at + ": " + OrUnknown(why));
    case JournalMessage::NotUpdated: return OneLine(who + " not updated: " + OrUnknown(why));
    case JournalMessage::Failed: break;
    }
    return OneLine(who + " update failed" + at + ": " + OrUnknown(why));
}

}  // namespace

JournalMessage MessageOf(const ReaderRecord& record)
{
    switch (record.result) {
    case RecordResult::Ok: return JournalMessage::Updated;
    case RecordResult::AlreadyCurrent: return JournalMessage::AlreadyCurrent;
    case RecordResult::Refused: return JournalMessage::Refused;
    case RecordResult::NotUpdated: return JournalMessage::NotUpdated;
    case RecordResult::Failed: break;
    }
    if (record.failure && record.failure->kind == kInterruptedKind)
        return JournalMessage::Interrupted;
    return JournalMessage::Failed;
}

const char* MessageId(JournalMessage message)
{
    switch (message) {
    case JournalMessage::Updated: return "aafd840aec354859a6111f47b2c68629";
    case JournalMessage::Failed: return "204c5ffbaa27463d9a01c192fa7ca207";
    case JournalMessage::AlreadyCurrent: return "325ffbc44bef4102854eae0180d04498";
    case JournalMessage::Refused: return "f8d5c8b87be14a9495d8a943af72dcbb";
    case JournalMessage::Interrupted: return "c92f83e23a3a42c69dbcb8fadc7bc3df";
    case JournalMessage::NotUpdated: return "21d771651f174155a5bd9194198041b4";
    }
    return "204c5ffbaa27463d9a01c192fa7ca207";
}

int Priority(JournalMessage message)
{
    switch (message) {
    case JournalMessage::Updated:
    case JournalMessage::AlreadyCurrent: return 6;
    case JournalMessage::NotUpdated: return 5;
    case JournalMessage::Refused:
    case JournalMessage::Interrupted: return 4;
    case JournalMessage::Failed: return 3;
    }
    return 3;
}

std::vector<std::string> JournalFields(const ReaderRecord& r, const std::string& program)
{
    const JournalMessage message = MessageOf(r);
    std::vector<std::string> fields;
    auto add = [&](const char* name, const std::string& value) {
        if (!value.empty())
            fields.push_back(std::string(name) + "=" + value);
    };
    add("MESSAGE_ID", MessageId(message));
    add("MESSAGE", Message(r, message));
    add("PRIORITY", std::to_string(Priority(message)));
    add(pvfield::kStation, r.host);
    add(pvfield::kProgram, program);
    add(pvfield::kPort, r.port);
    add(pvfield::kLabel, r.label);
    add(pvfield::kSerial, r.serial);
    add(pvfield::kProductId, std::to_string(r.productId));
    add(pvfield::kFirmwareBefore, r.firmwareBefore);
    add(pvfield::kFirmwareAfter, r.firmwareAfter);
    add(pvfield::kBootBefore, r.bootloaderBefore);
    add(pvfield::kBootAfter, r.bootloaderAfter);
    add(pvfield::kResult, ResultName(r.result));
    if (r.failure) {
        add(pvfield::kStep, r.failure->step);
        add(pvfield::kKind, r.failure->kind);
        add(pvfield::kDetail, r.failure->detail);
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(r.end - r.start).count();
    add(pvfield::kDurationMs, std::to_string(ms < 0 ? 0 : ms));
    for (const RecordImage& image : r.images)
        add(pvfield::kImage, image.sha256 + "  " + image.file);
    if (r.bundle) {
        add(pvfield::kBundleSha256, r.bundle->sha256);
        add(pvfield::kWorkOrder, r.bundle->workOrder);
        add(pvfield::kSigner, r.bundle->signer);
    }
    return fields;
}

std::string SendToJournal(const ReaderRecord& record, const std::string& program)
{
    const std::vector<std::string> fields = JournalFields(record, program);
    std::vector<iovec> parts;
    parts.reserve(fields.size());
    for (const std::string& field : fields)
        parts.push_back({const_cast<char*>(field.data()), field.size()});
    const int result = sd_journal_sendv(parts.data(), static_cast<int>(parts.size()));
    if (result >= 0)
        return {};
    // No journald on this machine: its socket is not there, or nobody
    // listens on it.
    if (result == -ENOENT || result == -ECONNREFUSED || result == -ENOTDIR)
        return {};
    return std::string("the system journal did not take the record: ") + std::strerror(-result);
}
