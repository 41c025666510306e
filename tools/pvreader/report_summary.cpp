/*
 * Aggregates records into a report. Add updates counters for results, time span, durations,
 * failures, refusals, group rows, hours, ports, labels, stations and per-serial first attempts.
 * Bad keeps a bounded sample of bad lines. Figures turns that state into a ReportFigures, and
 * ReportText and ReportJson render it. Every keyed table stops at kMaxRows distinct names and
 * sends new names to "(other)", except the hours table, which ignores hours beyond the cap.
 * Serials sit in an open-addressed table keyed by hash, so memory grows with readers, not with
 * attempts.
 */
#include "report_summary.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>

#include <nlohmann/json.hpp>

#include "port_path.h"
#include "records/printable.h"

namespace {

// The shared overflow name for every capped table. It always sorts last and is never marked as
// standing out.
constexpr std::string_view kOther = "(other)";
// A port, label, station, step or kind is kept to this many bytes.
constexpr std::size_t kMaxName = 200;

std::uint64_t HashSerial(std::string_view serial)
{
    // FNV-1a; 0 marks a free slot, so a serial that hashes to it moves to 1.
    std::uint64_t hash = 1469598103934665603ull;
    for (const unsigned char c : serial) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    // A slot holds only the hash, so serials are told apart by hash alone.
    return hash == 0 ? 1 : hash;
}

// Formats a share with one decimal place: 0.1234 becomes "12.3%".
std::string Percent(double share)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f%%", share * 100.0);
    return text;
}

constexpr std::int64_t kHourMs = 3600 * 1000;

const char* ByHeading(GroupBy by)
{
    switch (by) {
    case GroupBy::Bundle: return "BUNDLE";
    case GroupBy::WorkOrder: return "WORK ORDER";
    case GroupBy::Station: return "STATION";
    case GroupBy::Day: return "DAY";
    case GroupBy::Hour: return "HOUR";
    case GroupBy::None: break;
    }
    return "";
}

const char* ByTitle(GroupBy by)
{
    switch (by) {
    case GroupBy::Bundle: return "bundle";
    case GroupBy::WorkOrder: return "work order";
    case GroupBy::Station: return "station";
    case GroupBy::Day: return "day";
    case GroupBy::Hour: return "hour";
    case GroupBy::None: break;
    }
    return "";
}

}  // namespace

std::string LocalTime(std::int64_t ms, const char* format)
{
    // Rounds toward earlier time for negative ms: -1 ms becomes second -1, not second 0.
    const std::time_t seconds = static_cast<std::time_t>(ms / 1000 - (ms % 1000 < 0 ? 1 : 0));
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[40];
    std::strftime(text, sizeof text, format, &local);
    return text;
}

// Pads every cell to its column's widest cell. A row shorter than others just ends early.
std::string Columns(const std::vector<std::vector<std::string>>& rows, std::size_t textColumns)
{
    std::vector<std::size_t> widths;
    for (const auto& row : rows)
        for (std::size_t i = 0; i < row.size(); ++i) {
            widths.resize(std::max(widths.size(), row.size()));
            widths[i] = std::max(widths[i], row[i].size());
        }
    std::string out;
    for (const auto& row : rows) {
        std::string line = " ";
        for (std::size_t i = 0; i < row.size(); ++i) {
            const std::string pad(widths[i] - row[i].size(), ' ');
            line += "  ";
            // The first textColumns columns are left-aligned and the rest right-aligned. Rows
            // {"A","10"} and {"BB","2"} with textColumns 1 give "   A   10" and "   BB   2".
            line += i < textColumns ? row[i] + pad : pad + row[i];
        }
        // Trailing pad from left-aligned or empty cells is trimmed from every line.
        while (!line.empty() && line.back() == ' ')
            line.pop_back();
        out += line + "\n";
    }
    return out;
}

int ResultIndex(std::string_view word)
{
    for (std::size_t i = 0; i < kResultWords.size(); ++i)
        if (kResultWords[i] == word)
            return static_cast<int>(i);
    return -1;
}

bool StandsAbove(std::uint64_t failures, std::uint64_t attempts, std::uint64_t otherFailures,
                 std::uint64_t otherAttempts)
{
    // A group needs at least kMarkMinFailures failures and some attempts on both sides before it
    // is compared at all.
    if (failures < kMarkMinFailures || attempts == 0 || otherAttempts == 0)
        return false;
    const double n1 = static_cast<double>(attempts), n2 = static_cast<double>(otherAttempts);
    const double p1 = static_cast<double>(failures) / n1, p2 = static_cast<double>(otherFailures) / n2;
    // The group's failure rate must be at least twice the rest's.
    if (p1 < 2 * p2)
        return false;
    // Then a two-proportion z test with the pooled rate must reach 3. For example, 10 of 50
    // against 20 of 950 pools to 0.03, error ≈ 0.0248, z ≈ 7.2. error is 0 when the pooled rate is
    // 0 or 1, and then no row is marked.
    const double pooled = static_cast<double>(failures + otherFailures) / (n1 + n2);
    const double error = std::sqrt(pooled * (1 - pooled) * (1 / n1 + 1 / n2));
    return error > 0 && (p1 - p2) / error >= 3.0;
}

// The serial table's size must stay a power of two, because slots are found by masking with size -
// 1. Doubling keeps it one.
ReportSummary::ReportSummary(GroupBy by) : by_(by), serials_(1024) {}

std::optional<GroupBy> GroupByFromName(std::string_view name)
{
    if (name == "bundle")
        return GroupBy::Bundle;
    if (name == "work-order")
        return GroupBy::WorkOrder;
    if (name == "station")
        return GroupBy::Station;
    if (name == "day")
        return GroupBy::Day;
    if (name == "hour")
        return GroupBy::Hour;
    return std::nullopt;
}

const char* ByName(GroupBy by)
{
    switch (by) {
    case GroupBy::Bundle: return "bundle";
    case GroupBy::WorkOrder: return "work-order";
    case GroupBy::Station: return "station";
    case GroupBy::Day: return "day";
    case GroupBy::Hour: return "hour";
    case GroupBy::None: break;
    }
    return "";
}

std::string DayName(std::int64_t ms)
{
    return LocalTime(ms, "%Y-%m-%d");
}

std::string HourName(std::int64_t ms)
{
    return LocalTime(ms, "%Y-%m-%d %H:00");
}

void ReportSummary::Count(Table& table, std::string_view name, bool failed)
{
    // Names are cut to kMaxName bytes before lookup, so names alike in their first 200 bytes share
    // a row.
    name = name.substr(0, kMaxName);
    auto found = table.find(name);
    if (found == table.end()) {
        // Once kMaxRows names exist, each new name counts under "(other)". Names already present
        // keep counting on their own rows.
        if (table.size() >= kMaxRows)
            found = table.try_emplace(std::string(kOther)).first;
        else
            found = table.try_emplace(std::string(name)).first;
    }
    ++found->second.attempts;
    if (failed)
        ++found->second.failures;
}

ReportSummary::Serial& ReportSummary::SerialSlot(std::string_view serial)
{
    // Doubles before the load would pass 70%. With 1024 slots, the table grows when 716 serials
    // are present and a slot is asked for.
    if ((serialCount_ + 1) * 10 > serials_.size() * 7) {
        std::vector<Serial> bigger(serials_.size() * 2);
        for (const Serial& s : serials_) {
            if (s.hash == 0)
                continue;
            // Rehashing places only used slots, probing linearly from each hash's home slot.
            std::size_t i = s.hash & (bigger.size() - 1);
            while (bigger[i].hash != 0)
                i = (i + 1) & (bigger.size() - 1);
            bigger[i] = s;
        }
        serials_.swap(bigger);
    }
    const std::uint64_t hash = HashSerial(serial);
    std::size_t i = hash & (serials_.size() - 1);
    // Returns the slot holding this hash, or the first free slot on its probe path. For a free
    // slot, the caller sets hash and counts it.
    while (serials_[i].hash != 0 && serials_[i].hash != hash)
        i = (i + 1) & (serials_.size() - 1);
    return serials_[i];
}

void ReportSummary::Add(const RecordFacts& record)
{
    // A record with an unknown result word is dropped here, counted neither as a record nor as
    // bad.
    const int result = ResultIndex(record.result);
    if (result < 0)
        return;
    ++figures_.records;
    ++figures_.results[static_cast<std::size_t>(result)];
    // Derives the start from end and duration, so a journal entry without a start still gets one.
    // A negative duration counts as 0.
    const std::int64_t startMs = record.endMs - std::max<std::int64_t>(record.durationMs, 0);
    if (!anyTime_ || startMs < figures_.firstStartMs)
        figures_.firstStartMs = startMs;
    if (!anyTime_ || record.endMs > figures_.lastEndMs)
        figures_.lastEndMs = record.endMs;
    anyTime_ = true;

    const bool ok = result == 0, failed = result == 1;
    if (ok) {
        ++okCount_;
        // Buckets are kBucketMs wide. Any longer duration falls into the last bucket, index
        // kBuckets, which keeps the vector bounded.
        const auto bucket = static_cast<std::size_t>(
            std::min<std::int64_t>(std::max<std::int64_t>(record.durationMs, 0) / kBucketMs, kBuckets));
        if (bucket >= durations_.size())
            durations_.resize(bucket + 1, 0);
        ++durations_[bucket];
    }
    if (failed) {
        auto key = std::make_pair(std::string(record.step.substr(0, kMaxName)),
                                  std::string(record.kind.substr(0, kMaxName)));
        auto found = failures_.find(key);
        // A new step/kind pair beyond kMaxRows pairs counts under ("(other)", "(other)").
        if (found == failures_.end() && failures_.size() >= kMaxRows)
            key = {std::string(kOther), std::string(kOther)};
        ++failures_[key];
    }
    const bool refused = result == 3;
    if (refused) {
        // A refusal's reason is the record's failure kind.
        std::string reason(record.kind.substr(0, kMaxName));
        if (refusals_.find(reason) == refusals_.end() && refusals_.size() >= kMaxRows)
            reason = kOther;
        ++refusals_[reason];
    }
    if (by_ != GroupBy::None) {
        std::string_view name;
        switch (by_) {
        case GroupBy::Bundle: name = record.bundle; break;
        case GroupBy::WorkOrder: name = record.workOrder; break;
        case GroupBy::Station: name = record.station; break;
        case GroupBy::Day:
        case GroupBy::Hour: {
            // Every zone is a whole number of quarter hours off UTC: a
            // quarter hour of UTC lies in one local hour and day, so records
            // close in time reuse the name.
            const std::int64_t quarter = record.endMs / (15 * 60 * 1000) - (record.endMs % (15 * 60 * 1000) < 0);
            if (!haveTimeName_ || quarter != timeNameQuarter_) {
                timeName_ = by_ == GroupBy::Day ? DayName(record.endMs) : HourName(record.endMs);
                timeNameQuarter_ = quarter;
                haveTimeName_ = true;
            }
            name = timeName_;
            break;
        }
        case GroupBy::None: break;
        }
        name = name.substr(0, kMaxName);
        auto found = byRows_.find(name);
        if (found == byRows_.end())
            found = byRows_.try_emplace(std::string(byRows_.size() >= kMaxRows ? kOther : name)).first;
        ByRow& row = found->second;
        ++row.records;
        row.ok += ok ? 1 : 0;
        row.failed += failed ? 1 : 0;
        row.refused += refused ? 1 : 0;
    }
    // Everything below counts only updated and failed attempts. Refusals and any other result stop
    // here.
    if (!ok && !failed)
        return;

    // Floors to the hour even for negative times: -1 ms gives -3600000.
    const std::int64_t hour = record.endMs - (record.endMs % kHourMs + kHourMs) % kHourMs;
    auto hourRow = hours_.find(hour);
    // Past kMaxRows hours, a new hour is not counted in the hours table at all.
    if (hourRow == hours_.end() && hours_.size() < kMaxRows)
        hourRow = hours_.emplace(hour, HourRow{hour}).first;
    if (hourRow != hours_.end())
        ++(ok ? hourRow->second.ok : hourRow->second.failed);

    // Port and station are counted even when empty, and the text report shows them as "-". An
    // empty label is not counted.
    Count(ports_, record.port, failed);
    if (!record.label.empty())
        Count(labels_, record.label, failed);
    Count(stations_, record.station, failed);

    // Attempts without a serial are left out of the yield. Their successes still count as readers
    // updated in Figures.
    if (record.serial.empty()) {
        ++figures_.attemptsWithoutSerial;
        if (ok)
            ++okWithoutSerial_;
        return;
    }
    Serial& slot = SerialSlot(record.serial);
    // Read before packed is overwritten, so a reader once updated stays updated whichever attempt
    // comes first.
    const bool updated = slot.Updated() || ok;
    if (slot.hash == 0) {
        slot.hash = HashSerial(record.serial);
        ++serialCount_;
        // packed holds the first attempt's start times four, with bit 1 set when that attempt was
        // ok and bit 0 set when any attempt was.
        slot.packed = startMs * 4 + (ok ? 2 : 0);
    } else if (startMs < slot.FirstStartMs()) {
        // An attempt that started earlier becomes the first attempt and replaces the start and bit
        // 1.
        slot.packed = startMs * 4 + (ok ? 2 : 0);
    } else {
        // A later attempt keeps the first start and bit 1. Bit 0 is cleared so the next line can
        // set it again from updated.
        slot.packed &= ~std::int64_t{1};
    }
    slot.packed |= updated ? 1 : 0;
}

void ReportSummary::Bad(std::string where, std::string why)
{
    // Only the first kBadShown bad lines keep their place and reason. badCount counts all of them.
    if (figures_.badShown.size() < kBadShown)
        figures_.badShown.push_back({std::move(where), std::move(why)});
    ++figures_.badCount;
}

std::vector<GroupRow> ReportSummary::Rows(const Table& table, bool ports)
{
    std::vector<GroupRow> rows;
    std::uint64_t allAttempts = 0, allFailures = 0;
    for (const auto& [name, counts] : table) {
        rows.push_back({name, counts.attempts, counts.failures, false});
        allAttempts += counts.attempts;
        allFailures += counts.failures;
    }
    // Each row is compared with all other rows together, including "(other)".
    for (GroupRow& row : rows)
        row.marked = row.name != kOther && StandsAbove(row.failures, row.attempts, allFailures - row.failures,
                                                       allAttempts - row.attempts);
    // "(other)" sorts last. Two port paths sort by PortBefore, and everything else sorts by plain
    // string order.
    std::sort(rows.begin(), rows.end(), [ports](const GroupRow& a, const GroupRow& b) {
        if ((a.name == kOther) != (b.name == kOther))
            return b.name == kOther;
        if (ports && IsPortPath(a.name) && IsPortPath(b.name))
            return PortBefore(a.name, b.name);
        return a.name < b.name;
    });
    return rows;
}

ReportFigures ReportSummary::Figures() const
{
    ReportFigures figures = figures_;
    // Readers updated are the ok attempts without a serial plus each distinct serial updated at
    // least once.
    figures.readersUpdated = okWithoutSerial_;
    for (const Serial& s : serials_) {
        if (s.hash == 0)
            continue;
        ++figures.firstAttempts;
        figures.firstPassed += s.FirstOk() ? 1 : 0;
        figures.readersUpdated += s.Updated() ? 1 : 0;
    }
    for (const auto& [key, count] : failures_)
        figures.failures.push_back({key.first, key.second, count});
    // A stable sort by count, largest first. Equal counts keep the map's key order.
    std::stable_sort(figures.failures.begin(), figures.failures.end(),
                     [](const FailureRow& a, const FailureRow& b) { return a.count > b.count; });
    for (const auto& [reason, count] : refusals_)
        figures.refusals.push_back({reason, count});
    std::stable_sort(figures.refusals.begin(), figures.refusals.end(),
                     [](const RefusalRow& a, const RefusalRow& b) { return a.count > b.count; });
    figures.by = by_;
    for (const auto& [name, row] : byRows_) {
        figures.byRows.push_back(row);
        figures.byRows.back().name = name;
    }
    std::sort(figures.byRows.begin(), figures.byRows.end(), [](const ByRow& a, const ByRow& b) {
        if ((a.name == kOther) != (b.name == kOther))
            return b.name == kOther;
        return a.name < b.name;
    });
    // Each reader's first attempt, in the hour it began.
    std::map<std::int64_t, HourRow> hours = hours_;
    // The hours copy gains each reader's first attempt in the hour it started, still capped at
    // kMaxRows hours.
    for (const Serial& s : serials_) {
        if (s.hash == 0)
            continue;
        const std::int64_t start = s.FirstStartMs();
        const std::int64_t hour = start - (start % kHourMs + kHourMs) % kHourMs;
        auto row = hours.find(hour);
        if (row == hours.end() && hours.size() < kMaxRows)
            row = hours.emplace(hour, HourRow{hour}).first;
        if (row == hours.end())
            continue;
        ++row->second.firstAttempts;
        row->second.firstPassed += s.FirstOk() ? 1 : 0;
    }
    for (const auto& [hour, row] : hours)
        figures.hours.push_back(row);
    figures.ports = Rows(ports_, true);
    figures.labels = Rows(labels_, false);
    figures.stations = Rows(stations_, false);
    if (okCount_ > 0) {
        // The lower median: the middle value, or the lower of the two middle ones.
        const std::uint64_t middle = (okCount_ + 1) / 2;
        std::uint64_t seen = 0;
        for (std::size_t bucket = 0; bucket < durations_.size(); ++bucket) {
            seen += durations_[bucket];
            if (seen >= middle) {
                // Reports the lower edge of the bucket in seconds, so the median is exact only to
                // kBucketMs.
                figures.medianSeconds = static_cast<double>(bucket) * kBucketMs / 1000.0;
                break;
            }
        }
        const std::int64_t span = figures.lastEndMs - figures.firstStartMs;
        // The pace is given only over at least a minute. 30 ok records over 30 minutes give 60 per
        // hour.
        if (span >= 60 * 1000)
            figures.readersPerHour = static_cast<double>(okCount_) * 3600000.0 / static_cast<double>(span);
    }
    return figures;
}

std::string ReportText(const ReportFigures& f)
{
    std::string out;
    char line[256];
    // The header line always ends with the bad-line count, even when there are no records.
    if (f.records == 0) {
        out += "No records";
    } else {
        std::snprintf(line, sizeof line, "%llu %s from %s to %s", static_cast<unsigned long long>(f.records),
                      f.records == 1 ? "record" : "records", LocalTime(f.firstStartMs).c_str(),
                      LocalTime(f.lastEndMs).c_str());
        out += line;
    }
    if (f.badCount > 0) {
        std::snprintf(line, sizeof line, "; %llu bad %s left out", static_cast<unsigned long long>(f.badCount),
                      f.badCount == 1 ? "line" : "lines");
        out += line;
    }
    out += "\n";
    if (f.records > 0) {
        out += " ";
        for (std::size_t i = 0; i < kResultWords.size(); ++i) {
            std::snprintf(line, sizeof line, " %s %llu", std::string(kResultWords[i]).c_str(),
                          static_cast<unsigned long long>(f.results[i]));
            out += line;
            out += i + 1 < kResultWords.size() ? "," : "\n";
        }
    }

    // Readers updated and first-pass yield are always printed. The yield shows "-" when no attempt
    // had a serial.
    out += "\nReaders updated:   " + std::to_string(f.readersUpdated) + "\n";
    out += "First-pass yield:  ";
    if (f.firstAttempts == 0)
        out += "-";
    else
        out += Percent(static_cast<double>(f.firstPassed) / static_cast<double>(f.firstAttempts)) + " (" +
               std::to_string(f.firstPassed) + " of " + std::to_string(f.firstAttempts) +
               " readers updated at their first attempt)";
    out += "\n";
    if (f.attemptsWithoutSerial > 0)
        out += "                   " + std::to_string(f.attemptsWithoutSerial) +
               " attempts without a serial left out of the yield\n";
    if (f.medianSeconds) {
        std::snprintf(line, sizeof line, "Median duration:   %.1f s\n", *f.medianSeconds);
        out += line;
    } else {
        out += "Median duration:   -\n";
    }
    if (f.readersPerHour) {
        std::snprintf(line, sizeof line, "Readers per hour:  %.1f\n", *f.readersPerHour);
        out += line;
    } else {
        out += "Readers per hour:  -\n";
    }

    if (!f.failures.empty()) {
        out += "\nFailures by step and kind\n";
        std::vector<std::vector<std::string>> rows = {{"STEP", "KIND", "COUNT"}};
        for (const FailureRow& row : f.failures)
            rows.push_back({row.step.empty() ? "-" : Printable(row.step), row.kind.empty() ? "-" : Printable(row.kind),
                            std::to_string(row.count)});
        out += Columns(rows, 2);
    }
    if (!f.refusals.empty()) {
        out += "\nRefusals by reason\n";
        std::vector<std::vector<std::string>> rows = {{"REASON", "COUNT"}};
        for (const RefusalRow& row : f.refusals)
            rows.push_back({row.reason.empty() ? "-" : Printable(row.reason), std::to_string(row.count)});
        out += Columns(rows, 1);
    }
    const auto group = [&out](const char* title, const char* heading, const std::vector<GroupRow>& table) {
        if (table.empty())
            return;
        out += std::string("\n") + title + "\n";
        std::vector<std::vector<std::string>> rows = {{heading, "ATTEMPTS", "FAILURES", "RATE", ""}};
        for (const GroupRow& row : table)
            rows.push_back({row.name.empty() ? "-" : Printable(row.name), std::to_string(row.attempts),
                            std::to_string(row.failures), Percent(row.Rate()),
                            row.marked ? "<- stands out" : ""});
        out += Columns(rows, 1);
    };
    group("Per port", "PORT", f.ports);
    group("Per label", "LABEL", f.labels);
    group("Per station", "STATION", f.stations);
    if (f.by != GroupBy::None && !f.byRows.empty()) {
        const char* heading = ByHeading(f.by);
        out += std::string("\nPer ") + ByTitle(f.by) + "\n";
        std::vector<std::vector<std::string>> rows = {{heading, "RECORDS", "UPDATED", "FAILED", "REFUSED", "RATE"}};
        for (const ByRow& row : f.byRows) {
            // A bundle is named by its hash's first 16 digits, as a board does.
            std::string name = f.by == GroupBy::Bundle && row.name != kOther ? row.name.substr(0, 16) : row.name;
            rows.push_back({name.empty() ? "-" : Printable(name), std::to_string(row.records), std::to_string(row.ok),
                            std::to_string(row.failed), std::to_string(row.refused), Percent(row.Rate())});
        }
        out += Columns(rows, 1);
    }
    return out;
}

nlohmann::ordered_json ReportJson(const ReportFigures& f)
{
    using json = nlohmann::ordered_json;
    // ordered_json keeps keys in insertion order, so the output follows the order written here.
    json results = json::object();
    for (std::size_t i = 0; i < kResultWords.size(); ++i)
        results[std::string(kResultWords[i])] = f.results[i];
    json bad = json::array();
    for (const BadRecord& b : f.badShown)
        bad.push_back({{"where", b.where}, {"why", b.why}});
    json failures = json::array();
    for (const FailureRow& row : f.failures)
        failures.push_back({{"step", row.step}, {"kind", row.kind}, {"count", row.count}});
    const auto group = [](const char* key, const std::vector<GroupRow>& table) {
        json rows = json::array();
        for (const GroupRow& row : table)
            rows.push_back({{key, row.name},
                            {"attempts", row.attempts},
                            {"failures", row.failures},
                            {"failure_rate", row.Rate()},
                            {"marked", row.marked}});
        return rows;
    };
    // An unknown median or pace becomes JSON null, not 0.
    const auto optional = [](const std::optional<double>& value) { return value ? json(*value) : json(nullptr); };
    json refusals = json::array();
    for (const RefusalRow& row : f.refusals)
        refusals.push_back({{"reason", row.reason}, {"count", row.count}});
    // by is null when no grouping was asked for. Otherwise it names the key with ByName, which is
    // the text GroupByFromName accepts.
    json by = nullptr;
    if (f.by != GroupBy::None) {
        json rows = json::array();
        for (const ByRow& row : f.byRows)
            rows.push_back({{"name", row.name},
                            {"records", row.records},
                            {"updated", row.ok},
                            {"failed", row.failed},
                            {"refused", row.refused},
                            {"failure_rate", row.Rate()}});
        by = {{"key", ByName(f.by)}, {"rows", rows}};
    }
    json hours = json::array();
    for (const HourRow& row : f.hours)
        hours.push_back({{"start_ms", row.startMs},
                         {"ok", row.ok},
                         {"failed", row.failed},
                         {"first_attempts", row.firstAttempts},
                         {"first_passed", row.firstPassed}});
    // The times are null with no records, because firstStartMs and lastEndMs are then never set
    // from data.
    return {
        {"records", f.records},
        {"results", results},
        {"bad_lines", f.badCount},
        {"bad_lines_shown", bad},
        {"readers_updated", f.readersUpdated},
        {"first_pass",
         {{"readers", f.firstAttempts},
          {"passed", f.firstPassed},
          {"yield", f.firstAttempts == 0 ? json(nullptr)
                                         : json(static_cast<double>(f.firstPassed) /
                                                static_cast<double>(f.firstAttempts))},
          {"attempts_without_serial", f.attemptsWithoutSerial}}},
        {"failures", failures},
        {"refusals", refusals},
        {"ports", group("port", f.ports)},
        {"labels", group("label", f.labels)},
        {"stations", group("station", f.stations)},
        {"by", by},
        {"hours", hours},
        {"median_duration_s", optional(f.medianSeconds)},
        {"readers_per_hour", optional(f.readersPerHour)},
        {"first_start_ms", f.records == 0 ? json(nullptr) : json(f.firstStartMs)},
        {"last_end_ms", f.records == 0 ? json(nullptr) : json(f.lastEndMs)},
    };
}
