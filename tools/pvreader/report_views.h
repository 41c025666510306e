// The views of pvreader report besides the summary: a work order's
// completion (every serial of its list and its state), one reader's history
// (every record of one serial, oldest first), and the records one row each.
// Each is a RecordSink the sources stream records into, and each shows
// itself as text, JSON and CSV.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "report_summary.h"

// A sink that keeps the first bad lines and counts them all, as the summary does.
class CountingSink : public RecordSink {
public:
    void Bad(std::string where, std::string why) override;
    const std::vector<BadRecord>& BadShown() const { return badShown_; }
    std::uint64_t BadCount() const { return badCount_; }

private:
    std::vector<BadRecord> badShown_;
    std::uint64_t badCount_ = 0;
};

// ---------------------------------------------------------------- CSV

// A text as a CSV field holds it: bytes that do not print (control
// characters, DEL, bytes that are not UTF-8) and the backslash as \xHH, as
// the report's tables show them; valid UTF-8 stays.
std::string CsvText(std::string_view raw);
// One RFC 4180 record: the fields separated by commas, each quoted when it
// holds a comma, a quote, CR or LF (a quote doubled inside), ended by CRLF.
std::string CsvLine(const std::vector<std::string>& fields);
// A JSON value as a CSV field: null empty, true and false as words, numbers
// as JSON writes them, strings through CsvText.
std::string CsvValue(const nlohmann::ordered_json& value);
// The CSV of rows of JSON objects that all have the keys of columns, in
// that order; the header line first.
std::string CsvOf(const std::vector<std::string>& columns, const nlohmann::ordered_json& rows);

// ---------------------------------------------------------------- records

// The columns of a record row, in order.
extern const std::vector<std::string> kRecordColumns;
// One record as a row: its fields under kRecordColumns; start and end as
// local time with milliseconds and zone, duration_s in seconds.
nlohmann::ordered_json RecordRow(const RecordFacts& record);

// Every record, written as one CSV row each as it is read, header first.
class CsvRecords : public CountingSink {
public:
    explicit CsvRecords(std::FILE* out);
    void Add(const RecordFacts& record) override;

private:
    std::FILE* out_;
};

// ---------------------------------------------------------------- one reader

// Every record of one serial, oldest first (by the turn's start).
class SerialHistory : public CountingSink {
public:
    explicit SerialHistory(std::string serial) : serial_(std::move(serial)) {}
    void Add(const RecordFacts& record) override;

    const std::string& serial() const { return serial_; }
    // The records as rows (RecordRow), oldest first.
    nlohmann::ordered_json Rows() const;
    std::string Text() const;

private:
    struct Attempt {
        std::int64_t beganMs = 0;
        std::uint64_t order = 0;
        nlohmann::ordered_json row;
    };
    std::string serial_;
    std::vector<Attempt> attempts_;
};

// ---------------------------------------------------------------- work order

// What became of one serial under a work order.
enum class SerialState {
    Updated,         // an ok record: the reader runs the bundle's versions
    AlreadyCurrent,  // it ran them already: left alone
    Refused,         // the last record refused it (the reason is its kind)
    Failed,          // the last record failed (step and kind)
    NotUpdated,      // seen, but the station stopped before its turn
    NotSeen,         // no record of it under the work order
    NotListed,       // updated under the work order, but not on its list
};
// "updated", "already-current", "refused", "failed", "not-updated",
// "not-seen", "not-listed".
const char* SerialStateName(SerialState state);

struct SerialRow {
    std::string serial;
    bool listed = true;
    SerialState state = SerialState::NotSeen;
    std::int64_t whenMs = 0;  // the deciding record's end; NotSeen: none
    std::string station, port, bundle;
    std::string reason;      // Refused: the refusal's kind
    std::string step, kind;  // Failed
    std::string detail;      // Refused, Failed
};

// The columns of a serial row, in order.
extern const std::vector<std::string> kSerialColumns;

// The state of every serial a work order lists, from the records that carry
// that work order. An ok record decides a serial for good (the latest ok
// names when, where and which bundle); without one, the latest record
// decides. A serial that is not on the list is kept only once it has an ok
// record. The memory is one row per listed serial and per serial updated
// off the list.
class WorkOrderReport : public CountingSink {
public:
    WorkOrderReport(std::string workOrder, const std::vector<std::string>& serials);
    void Add(const RecordFacts& record) override;

    // Complete: every listed serial is updated, already current, or refused
    // as a downgrade (it runs newer versions than the bundle's); a failed,
    // otherwise refused, not updated or not seen serial is still to do.
    bool Complete() const;
    // The listed serials in the list's order, then those off the list by serial.
    std::vector<SerialRow> Rows() const;
    // The work order, its totals and (withSerials) its rows as "serials".
    nlohmann::ordered_json Json(bool withSerials = true) const;
    // The rows under kSerialColumns.
    nlohmann::ordered_json JsonRows() const;
    // Json() and the CSV of the rows, written row by row.
    void WriteJson(std::FILE* out) const;
    void WriteCsv(std::FILE* out) const;
    std::string Text() const;

private:
    struct Slot {
        SerialRow row;
        bool haveRecord = false;
        bool haveOk = false;
        std::size_t order = 0;
    };
    std::string workOrder_;
    std::unordered_map<std::string, Slot> slots_;
    std::size_t listed_ = 0;
};

// Whether a serial's state leaves nothing more to do for it.
bool Settled(const SerialRow& row);
