// The summary that pvreader report gives over per-reader records: counts,
// first-pass yield, failures by step and kind, attempts and failures per
// port, label and station, the median duration and the readers per hour.
//
// Records are added one at a time and forgotten: the memory is a fixed
// amount, plus 23 to 46 bytes for each distinct reader serial (the time and
// result of its first attempt, in a table at most 70 % full) and one row for
// each distinct port, label, station and failure (each table capped, the
// rest counted together in one "(other)" row).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

// The facts of one record that a report reads. The views need to last only
// for the Add call.
struct RecordFacts {
    std::string_view station;  // the host that wrote the record
    std::string_view port;
    std::string_view label;   // empty: none
    std::string_view serial;  // empty: not read
    std::string_view result;  // ok, failed, already-current, refused, not-updated
    std::string_view step;    // of a failure; empty: none
    std::string_view kind;    // of a failure; empty: none
    std::string_view detail;  // of a failure; empty: none
    std::int64_t endMs = 0;   // when the turn ended, milliseconds since the epoch
    std::int64_t durationMs = 0;
    std::string_view productId;  // decimal; empty: none
    std::string_view firmwareBefore, firmwareAfter, bootloaderBefore, bootloaderAfter;
    std::string_view bundle;     // the bundle's SHA-256; empty: no bundle
    std::string_view workOrder;  // the bundle's work order; empty: none
    std::string_view signer;     // the bundle's signer; empty: none

    std::optional<std::int64_t> startMs;  // the record's start, when it has one

    // When the turn began: its start, else its end less its duration.
    std::int64_t BeganMs() const { return startMs ? *startMs : endMs - (durationMs > 0 ? durationMs : 0); }
};

// Where the record sources hand each record, one at a time: the summary, a
// work order's completion, one reader's history, the rows of a table.
class RecordSink {
public:
    virtual ~RecordSink() = default;
    virtual void Add(const RecordFacts& record) = 0;
    // A line or entry that is not a record: where it is and why.
    virtual void Bad(std::string where, std::string why) = 0;
};

// What the summary's extra table groups the records by (--by).
enum class GroupBy { None, Bundle, WorkOrder, Station, Day, Hour };
// "bundle", "work-order", "station", "day", "hour"; nullopt for another word.
std::optional<GroupBy> GroupByFromName(std::string_view name);
const char* ByName(GroupBy by);

// The result words a record may hold, in the order the report lists them.
inline constexpr std::array<std::string_view, 5> kResultWords = {"ok", "failed", "already-current", "refused",
                                                                 "not-updated"};

// The index of word in kResultWords, or -1 for a word that is none of them.
int ResultIndex(std::string_view word);

// A bad line or entry: where it is and why it was left out.
struct BadRecord {
    std::string where;  // FILE:LINE, or journal:N
    std::string why;
};

// Attempts (records that are ok or failed) and failures of one port, label
// or station.
struct GroupRow {
    std::string name;
    std::uint64_t attempts = 0;
    std::uint64_t failures = 0;
    bool marked = false;  // its failure rate stands clearly above the others'
    double Rate() const { return attempts == 0 ? 0.0 : static_cast<double>(failures) / static_cast<double>(attempts); }
};

struct FailureRow {
    std::string step, kind;
    std::uint64_t count = 0;
};

// Refused records of one reason (the failure kind of the refusal, such as
// "downgrade" or "not-in-work-order").
struct RefusalRow {
    std::string reason;
    std::uint64_t count = 0;
};

// The records of one bundle, work order, station, day or hour (--by).
struct ByRow {
    std::string name;  // empty: the records without one
    std::uint64_t records = 0, ok = 0, failed = 0, refused = 0;
    std::uint64_t Attempts() const { return ok + failed; }
    double Rate() const { return Attempts() == 0 ? 0.0 : static_cast<double>(failed) / static_cast<double>(Attempts()); }
};

// One hour (from startMs, a whole UTC hour) of the pace over time: the ok
// and failed records that ended in it, and the readers whose first attempt
// began in it with those of them that passed it.
struct HourRow {
    std::int64_t startMs = 0;
    std::uint64_t ok = 0, failed = 0;
    std::uint64_t firstAttempts = 0, firstPassed = 0;
};

// The summary as the report shows it.
struct ReportFigures {
    std::uint64_t records = 0;  // records counted (in the time window)
    std::array<std::uint64_t, kResultWords.size()> results{};
    std::uint64_t badCount = 0;
    std::vector<BadRecord> badShown;  // the first kBadShown
    std::uint64_t readersUpdated = 0;  // distinct serials with an ok record, and ok records without a serial
    std::uint64_t firstAttempts = 0;   // distinct serials with an attempt
    std::uint64_t firstPassed = 0;     // of them, those whose first attempt was ok
    std::uint64_t attemptsWithoutSerial = 0;
    std::vector<FailureRow> failures;  // most first
    std::vector<RefusalRow> refusals;  // most first
    std::vector<GroupRow> ports, labels, stations;
    GroupBy by = GroupBy::None;
    std::vector<ByRow> byRows;  // in the order of their names: by time for day and hour
    std::vector<HourRow> hours;  // oldest first; at most kMaxRows hours, later ones left out
    std::optional<double> medianSeconds;  // of the ok records, to a tenth of a second
    std::optional<double> readersPerHour;  // ok records over the time from the first start to the last end
    std::int64_t firstStartMs = 0, lastEndMs = 0;
};

// A row is marked when it has at least kMarkMinFailures failures, and its
// failure rate is at least twice that of all the other rows together and
// above it by at least three standard errors (a two-proportion z-test).
inline constexpr std::uint64_t kMarkMinFailures = 3;
bool StandsAbove(std::uint64_t failures, std::uint64_t attempts, std::uint64_t otherFailures,
                 std::uint64_t otherAttempts);

class ReportSummary : public RecordSink {
public:
    static constexpr std::size_t kBadShown = 20;      // bad records named one by one
    static constexpr std::size_t kMaxRows = 10000;    // rows of one table before "(other)"
    static constexpr std::int64_t kBucketMs = 100;    // resolution of the median
    static constexpr std::size_t kBuckets = 360000;   // up to 10 hours; longer ones count as 10 hours

    explicit ReportSummary(GroupBy by = GroupBy::None);

    void Add(const RecordFacts& record) override;
    void Bad(std::string where, std::string why) override;

    ReportFigures Figures() const;

private:
    struct Counts {
        std::uint64_t attempts = 0, failures = 0;
    };
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
    };
    using Table = std::unordered_map<std::string, Counts, Hash, std::equal_to<>>;
    static void Count(Table& table, std::string_view name, bool failed);
    static std::vector<GroupRow> Rows(const Table& table, bool ports);

    // Each serial's first attempt: an open-addressing table of the serials'
    // 64-bit hashes.
    struct Serial {
        std::uint64_t hash = 0;  // 0: free slot
        // The first attempt's start in milliseconds times 4, plus 2 when it
        // was ok, plus 1 when any attempt was.
        std::int64_t packed = 0;
        std::int64_t FirstStartMs() const { return packed >> 2; }
        bool FirstOk() const { return (packed & 2) != 0; }
        bool Updated() const { return (packed & 1) != 0; }
    };
    Serial& SerialSlot(std::string_view serial);

    ReportFigures figures_;
    Table ports_, labels_, stations_;
    std::map<std::pair<std::string, std::string>, std::uint64_t> failures_;
    std::map<std::string, std::uint64_t> refusals_;
    GroupBy by_;
    std::unordered_map<std::string, ByRow, Hash, std::equal_to<>> byRows_;
    std::map<std::int64_t, HourRow> hours_;
    // The day or hour name of the quarter hour (UTC) last named.
    std::string timeName_;
    std::int64_t timeNameQuarter_ = 0;
    bool haveTimeName_ = false;
    std::vector<Serial> serials_;
    std::size_t serialCount_ = 0;
    // Updated readers by duration bucket, up to the longest bucket seen:
    // a short file does not pay for ten hours of buckets.
    std::vector<std::uint32_t> durations_;
    std::uint64_t okCount_ = 0;
    std::uint64_t okWithoutSerial_ = 0;
    bool anyTime_ = false;
};

// The summary for a terminal: aligned tables, names that do not print shown
// as \xHH. The bad lines are only counted there; ReportCommand names them on
// standard error.
std::string ReportText(const ReportFigures& figures);
// The summary as one JSON object.
nlohmann::ordered_json ReportJson(const ReportFigures& figures);

// A time as local time in strftime's format.
std::string LocalTime(std::int64_t ms, const char* format = "%Y-%m-%d %H:%M");
// A table for a terminal: the first textColumns columns left-aligned, the
// others right-aligned, two spaces between them, trailing blanks cut.
std::string Columns(const std::vector<std::vector<std::string>>& rows, std::size_t textColumns);

// The local-time name of the day or hour a time falls in: "2026-12-17",
// "2026-12-17 10:00".
std::string DayName(std::int64_t ms);
std::string HourName(std::int64_t ms);
