/*
 * Turns per-reader records into the tool's record-level outputs: CSV and JSON rows of single
 * records, one reader's history, and a work order's per-serial completion. CsvText, CsvLine and
 * CsvValue build every CSV line, and RecordRow gives the one JSON shape of a record that both the
 * CSV writer and the history read back column by column. WorkOrderReport keeps one slot per
 * serial, filled at construction from the list and updated by each Add. Rows, Json, WriteJson,
 * WriteCsv and Text only read those slots, so they can be called in any order once the records are
 * in.
 */
#include "report_views.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>

#include "records/printable.h"
#include "records/report_file.h"

namespace {

using json = nlohmann::ordered_json;

std::string IsoTime(std::int64_t ms) { return Iso8601Ms(ms); }

// An empty view becomes JSON null, so "no label" and similar fields show as null rather than as
// "".
json OrNull(std::string_view text)
{
    return text.empty() ? json(nullptr) : json(std::string(text));
}

// The length of the valid UTF-8 sequence at text[at]; 0 when there is none.
std::size_t Utf8Length(std::string_view text, std::size_t at)
{
    const auto byte = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF)
        length = 2;
    else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text counts as invalid, and no byte past the end is
    // read.
    if (at + length > text.size())
        return 0;
    if (byte(at + 1) < low || byte(at + 1) > high)
        return 0;
    for (std::size_t i = 2; i < length; ++i)
        if (byte(at + i) < 0x80 || byte(at + i) > 0xBF)
            return 0;
    return length;
}

std::string TimeOrDash(std::int64_t ms, bool have)
{
    return have ? LocalTime(ms) : "-";
}

std::string OrDash(const std::string& text)
{
    return text.empty() ? "-" : Printable(text);
}

}  // namespace

void CountingSink::Bad(std::string where, std::string why)
{
    // Only the first kBadShown bad entries keep their place and reason, but every one is counted.
    if (badShown_.size() < ReportSummary::kBadShown)
        badShown_.push_back({std::move(where), std::move(why)});
    ++badCount_;
}

// ---------------------------------------------------------------- CSV

std::string CsvText(std::string_view raw)
{
    std::string out;
    for (std::size_t i = 0; i < raw.size();) {
        const auto byte = static_cast<unsigned char>(raw[i]);
        if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
            out += raw[i++];
            continue;
        }
        // A zero length, from an ASCII control byte, a backslash or invalid UTF-8, falls through
        // to the hex escape below.
        if (const std::size_t length = byte >= 0x80 ? Utf8Length(raw, i) : 0) {
            out.append(raw.substr(i, length));
            i += length;
            continue;
        }
        char hex[8];
        std::snprintf(hex, sizeof hex, "\\x%02X", byte);
        out += hex;
        ++i;
    }
    return out;
}

std::string CsvLine(const std::vector<std::string>& fields)
{
    std::string line;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i > 0)
            line += ',';
        const std::string& field = fields[i];
        if (field.find_first_of(",\"\r\n") == std::string::npos) {
            line += field;
            continue;
        }
        line += '"';
        for (const char c : field) {
            if (c == '"')
                line += '"';
            line += c;
        }
        line += '"';
    }
    return line + "\r\n";
}

std::string CsvValue(const json& value)
{
    // Null gives an empty field and booleans give true or false. Only strings go through CsvText;
    // numbers are written as JSON dumps them.
    if (value.is_null())
        return {};
    if (value.is_boolean())
        return value.get<bool>() ? "true" : "false";
    if (value.is_string())
        return CsvText(value.get_ref<const std::string&>());
    return value.dump();
}

std::string CsvOf(const std::vector<std::string>& columns, const json& rows)
{
    std::string out = CsvLine(columns);
    std::vector<std::string> fields;
    for (const json& row : rows) {
        fields.clear();
        for (const std::string& column : columns)
            fields.push_back(CsvValue(row.at(column)));
        out += CsvLine(fields);
    }
    return out;
}

// ---------------------------------------------------------------- records

const std::vector<std::string> kRecordColumns = {
    "station",          "port",          "label",         "serial",           "product_id",
    "result",           "step",          "kind",          "detail",           "start",
    "end",              "duration_s",    "firmware_before", "firmware_after", "bootloader_before",
    "bootloader_after", "bundle_sha256", "work_order",    "signer",
};

json RecordRow(const RecordFacts& r)
{
    // A number, or the text as it came when it is none (a journal's field).
    json productId = OrNull(r.productId);
    // The product id becomes a number only when the whole text parses as an unsigned 64-bit
    // decimal. For example, "1234" gives 1234, while "12ab" or a value too large for 64 bits stays
    // as text.
    std::uint64_t number = 0;
    if (const auto [end, error] = std::from_chars(r.productId.data(), r.productId.data() + r.productId.size(), number);
        !r.productId.empty() && error == std::errc() && end == r.productId.data() + r.productId.size())
        productId = number;
    return {
        {"station", std::string(r.station)},
        {"port", std::string(r.port)},
        {"label", OrNull(r.label)},
        {"serial", OrNull(r.serial)},
        {"product_id", productId},
        {"result", std::string(r.result)},
        {"step", OrNull(r.step)},
        {"kind", OrNull(r.kind)},
        {"detail", OrNull(r.detail)},
        {"start", IsoTime(r.BeganMs())},
        {"end", IsoTime(r.endMs)},
        {"duration_s", static_cast<double>(r.durationMs) / 1000.0},
        {"firmware_before", OrNull(r.firmwareBefore)},
        {"firmware_after", OrNull(r.firmwareAfter)},
        {"bootloader_before", OrNull(r.bootloaderBefore)},
        {"bootloader_after", OrNull(r.bootloaderAfter)},
        {"bundle_sha256", OrNull(r.bundle)},
        {"work_order", OrNull(r.workOrder)},
        {"signer", OrNull(r.signer)},
    };
}

CsvRecords::CsvRecords(std::FILE* out) : out_(out)
{
    // The header is written at construction, so the file has it even when no record follows.
    std::fputs(CsvLine(kRecordColumns).c_str(), out_);
}

void CsvRecords::Add(const RecordFacts& record)
{
    const json row = RecordRow(record);
    std::vector<std::string> fields;
    for (const std::string& column : kRecordColumns)
        fields.push_back(CsvValue(row.at(column)));
    std::fputs(CsvLine(fields).c_str(), out_);
}

// ---------------------------------------------------------------- one reader

void SerialHistory::Add(const RecordFacts& record)
{
    // Records of every other serial are dropped; only the one reader's records are kept.
    if (record.serial != serial_)
        return;
    // The arrival index is stored with each record, so records with the same start keep the order
    // they came in.
    attempts_.push_back({record.BeganMs(), attempts_.size(), RecordRow(record)});
}

json SerialHistory::Rows() const
{
    std::vector<const Attempt*> sorted;
    for (const Attempt& a : attempts_)
        sorted.push_back(&a);
    // Sorts pointers, not the JSON rows, then copies each row once into the result.
    std::sort(sorted.begin(), sorted.end(), [](const Attempt* a, const Attempt* b) {
        return a->beganMs != b->beganMs ? a->beganMs < b->beganMs : a->order < b->order;
    });
    json rows = json::array();
    for (const Attempt* a : sorted)
        rows.push_back(a->row);
    return rows;
}

std::string SerialHistory::Text() const
{
    const json rows = Rows();
    std::string out = "Reader " + Printable(serial_) + ": " + std::to_string(rows.size()) +
                      (rows.size() == 1 ? " record" : " records") + "\n";
    if (rows.empty())
        return out;
    const auto text = [](const json& value) {
        return value.is_string() ? Printable(value.get_ref<const std::string&>()) : std::string("-");
    };
    std::vector<std::vector<std::string>> table = {
        {"START", "STATION", "PORT", "RESULT", "WHY", "FIRMWARE", "BUNDLE", "WORK ORDER"}};
    for (const json& row : rows) {
        std::string why = "-";
        // The WHY column shows step/kind for a failure, the kind alone for a refusal, and a dash
        // otherwise.
        if (row["result"] == "failed")
            why = text(row["step"]) + "/" + text(row["kind"]);
        else if (row["result"] == "refused")
            why = text(row["kind"]);
        const std::string firmware = text(row["firmware_before"]) + " -> " + text(row["firmware_after"]);
        // Only the first 16 characters of the bundle hash are shown.
        const std::string bundle = row["bundle_sha256"].is_string() ? text(row["bundle_sha256"]).substr(0, 16) : "-";
        table.push_back({text(row["start"]), text(row["station"]), text(row["port"]), text(row["result"]), why,
                         firmware, bundle, text(row["work_order"])});
    }
    return out + Columns(table, 8);
}

// ---------------------------------------------------------------- work order

const char* SerialStateName(SerialState state)
{
    switch (state) {
    case SerialState::Updated: return "updated";
    case SerialState::AlreadyCurrent: return "already-current";
    case SerialState::Refused: return "refused";
    case SerialState::Failed: return "failed";
    case SerialState::NotUpdated: return "not-updated";
    case SerialState::NotSeen: return "not-seen";
    case SerialState::NotListed: return "not-listed";
    }
    // Reached only for a value outside the enumerators listed above.
    return "not-seen";
}

const std::vector<std::string> kSerialColumns = {"serial", "listed", "state",  "when", "station", "port",
                                                 "bundle", "reason", "step",   "kind", "detail"};

bool Settled(const SerialRow& row)
{
    // A listed serial counts as done when it was updated, was already current, or was refused as a
    // downgrade.
    return row.state == SerialState::Updated || row.state == SerialState::AlreadyCurrent ||
           (row.state == SerialState::Refused && row.reason == "downgrade");
}

WorkOrderReport::WorkOrderReport(std::string workOrder, const std::vector<std::string>& serials)
    : workOrder_(std::move(workOrder))
{
    for (const std::string& serial : serials) {
        // The listing position becomes the serial's order for Rows, and listed_ counts each
        // distinct serial once.
        const auto [slot, added] = slots_.try_emplace(serial);
        if (!added)
            continue;  // a serial listed twice is one reader
        slot->second.row.serial = serial;
        slot->second.order = listed_++;
    }
}

void WorkOrderReport::Add(const RecordFacts& record)
{
    // Records of other work orders, and records without a serial, never touch the report.
    if (record.workOrder != workOrder_ || record.serial.empty())
        return;
    const bool ok = record.result == "ok";
    auto found = slots_.find(std::string(record.serial));
    if (found == slots_.end()) {
        // A serial that is not on the list gets a row only from an ok record, and that row's state
        // is NotListed.
        if (!ok)
            return;  // off the list, only what was written counts
        found = slots_.try_emplace(std::string(record.serial)).first;
        found->second.row.serial = record.serial;
        found->second.row.listed = false;
        found->second.order = slots_.size();
    }
    Slot& slot = found->second;
    // An ok record stays the answer; the latest of them, or without one the
    // latest record, says the rest.
    if (slot.haveOk && !ok)
        return;
    // Between two records of the same kind (both ok or both not), the one with the later end wins.
    // On equal ends the one added last wins, because the test is strict.
    if (slot.haveRecord && (slot.haveOk == ok) && record.endMs < slot.row.whenMs)
        return;
    SerialRow& row = slot.row;
    row.whenMs = record.endMs;
    row.station = record.station;
    row.port = record.port;
    row.bundle = record.bundle;
    // Clears the cause fields first, so a failure's step or kind does not stay on a row that a
    // refusal or an ok later replaces.
    row.reason.clear();
    row.step.clear();
    row.kind.clear();
    row.detail.clear();
    if (ok) {
        row.state = row.listed ? SerialState::Updated : SerialState::NotListed;
    } else if (record.result == "already-current") {
        row.state = SerialState::AlreadyCurrent;
    } else if (record.result == "refused") {
        row.state = SerialState::Refused;
        // For a refusal, the record's failure kind is kept as the reason.
        row.reason = record.kind;
        row.detail = record.detail;
    } else if (record.result == "failed") {
        row.state = SerialState::Failed;
        row.step = record.step;
        row.kind = record.kind;
        row.detail = record.detail;
    } else {
        row.state = SerialState::NotUpdated;
    }
    slot.haveRecord = true;
    slot.haveOk = slot.haveOk || ok;
}

bool WorkOrderReport::Complete() const
{
    // Serials that are not on the list never decide completeness, and an empty list is complete.
    for (const auto& [serial, slot] : slots_)
        if (slot.row.listed && !Settled(slot.row))
            return false;
    return true;
}

std::vector<SerialRow> WorkOrderReport::Rows() const
{
    std::vector<const Slot*> sorted;
    for (const auto& [serial, slot] : slots_)
        sorted.push_back(&slot);
    // Listed serials come first, in listing order; unlisted ones follow, sorted by serial text.
    std::sort(sorted.begin(), sorted.end(), [](const Slot* a, const Slot* b) {
        if (a->row.listed != b->row.listed)
            return a->row.listed;
        return a->row.listed ? a->order < b->order : a->row.serial < b->row.serial;
    });
    std::vector<SerialRow> rows;
    for (const Slot* slot : sorted)
        rows.push_back(slot->row);
    return rows;
}

namespace {

json SerialJson(const SerialRow& row)
{
    // A serial with no record has null when, station and port instead of empty values.
    const bool seen = row.state != SerialState::NotSeen;
    return {
        {"serial", row.serial},
        {"listed", row.listed},
        {"state", SerialStateName(row.state)},
        {"when", seen ? json(IsoTime(row.whenMs)) : json(nullptr)},
        {"station", seen ? json(row.station) : json(nullptr)},
        {"port", seen ? json(row.port) : json(nullptr)},
        {"bundle", OrNull(row.bundle)},
        {"reason", OrNull(row.reason)},
        {"step", OrNull(row.step)},
        {"kind", OrNull(row.kind)},
        {"detail", OrNull(row.detail)},
    };
}

}  // namespace

json WorkOrderReport::JsonRows() const
{
    json rows = json::array();
    for (const SerialRow& row : Rows())
        rows.push_back(SerialJson(row));
    return rows;
}

void WorkOrderReport::WriteJson(std::FILE* out) const
{
    // Row by row: a work order of many serials is never held as one JSON
    // value. The same object as Json() gives.
    json head = Json(false);
    // The replace error handler puts U+FFFD in place of invalid UTF-8 instead of throwing.
    std::string text = head.dump(2, ' ', false, json::error_handler_t::replace);
    // Cuts the head object's closing brace and the whitespace before it, so the serials array can
    // be added as one more member before the object is closed by hand.
    text.erase(text.rfind('}'));
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    std::fputs((text + ",\n  \"serials\": [").c_str(), out);
    bool first = true;
    for (const SerialRow& row : Rows()) {
        // Each serial is dumped and written on its own, re-indented four spaces to sit inside the
        // array at the head's indent depth.
        std::string dumped = SerialJson(row).dump(2, ' ', false, json::error_handler_t::replace);
        // Indented as an element of the array.
        std::string indented = "    ";
        for (const char c : dumped) {
            indented += c;
            if (c == '\n')
                indented += "    ";
        }
        std::fputs(((first ? "\n" : ",\n") + indented).c_str(), out);
        first = false;
    }
    // With no serials the array closes at once as [], matching what dump gives for an empty array.
    std::fputs(first ? "]\n}\n" : "\n  ]\n}\n", out);
}

void WorkOrderReport::WriteCsv(std::FILE* out) const
{
    std::fputs(CsvLine(kSerialColumns).c_str(), out);
    std::vector<std::string> fields;
    for (const SerialRow& row : Rows()) {
        // Goes through SerialJson, so CSV fields hold the same values as the JSON output, with
        // null as an empty field.
        const json values = SerialJson(row);
        fields.clear();
        for (const std::string& column : kSerialColumns)
            fields.push_back(CsvValue(values.at(column)));
        std::fputs(CsvLine(fields).c_str(), out);
    }
}

json WorkOrderReport::Json(bool withSerials) const
{
    json totals = json::object();
    // Every state starts at zero, in a fixed order that ordered_json keeps, so all seven keys
    // always appear.
    for (const SerialState state : {SerialState::Updated, SerialState::AlreadyCurrent, SerialState::Refused,
                                    SerialState::Failed, SerialState::NotUpdated, SerialState::NotSeen,
                                    SerialState::NotListed})
        totals[SerialStateName(state)] = 0;
    // Unlisted serials are counted too, under not-listed.
    for (const auto& [serial, slot] : slots_)
        totals[SerialStateName(slot.row.state)] = totals[SerialStateName(slot.row.state)].get<std::uint64_t>() + 1;
    json all = {
        {"work_order", workOrder_},
        {"listed", listed_},
        {"complete", Complete()},
        {"totals", totals},
    };
    if (withSerials)
        all["serials"] = JsonRows();
    return all;
}

std::string WorkOrderReport::Text() const
{
    const std::vector<SerialRow> rows = Rows();
    std::size_t counts[7] = {};
    for (const SerialRow& row : rows)
        ++counts[static_cast<int>(row.state)];
    std::string out = "Work order " + Printable(workOrder_) + ": " + std::to_string(listed_) +
                      (listed_ == 1 ? " serial" : " serials") + " listed, " +
                      (Complete() ? "complete" : "incomplete") + "\n ";
    // The summary line names the first six states; not-listed serials get a line of their own
    // below, and only when there are any.
    const char* words[] = {"updated", "already current", "refused", "failed", "not updated", "not seen"};
    for (int i = 0; i < 6; ++i)
        out += std::string(" ") + std::to_string(counts[i]) + " " + words[i] + (i < 5 ? "," : "\n");
    const std::size_t offList = counts[static_cast<int>(SerialState::NotListed)];
    if (offList > 0)
        out += "  " + std::to_string(offList) + (offList == 1 ? " serial" : " serials") +
               " updated under the work order but not on its list\n";
    out += "\n";
    std::vector<std::vector<std::string>> table = {{"SERIAL", "STATE", "WHEN", "STATION", "PORT", "BUNDLE OR CAUSE"}};
    for (const SerialRow& row : rows) {
        const bool seen = row.state != SerialState::NotSeen;
        // The last column shows the bundle prefix by default. A refusal shows its reason, a
        // failure shows its step/kind, each followed by its detail, and an unseen serial shows a
        // dash.
        std::string cause = row.bundle.empty() ? "-" : Printable(row.bundle.substr(0, 16));
        if (row.state == SerialState::Refused)
            cause = OrDash(row.reason) + (row.detail.empty() ? "" : ": " + Printable(row.detail));
        else if (row.state == SerialState::Failed)
            cause = OrDash(row.step) + "/" + OrDash(row.kind) + (row.detail.empty() ? "" : ": " + Printable(row.detail));
        else if (!seen)
            cause = "-";
        table.push_back({Printable(row.serial), SerialStateName(row.state), TimeOrDash(row.whenMs, seen),
                         seen ? OrDash(row.station) : "-", seen ? OrDash(row.port) : "-", cause});
    }
    return out + Columns(table, 6);
}
