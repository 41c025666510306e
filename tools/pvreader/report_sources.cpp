/*
 * Reads finished-turn records from two sources and streams each one into a RecordSink, either as
 * facts through Add or as a bad entry through Bad. ReadRecordFile cuts a JSON Lines stream into
 * lines in a reused buffer and hands each line to one LineReader. LineReader validates the whole
 * line with simdjson and fills RecordFacts, whose texts point into the parser's document.
 * ReadJournal asks sd-journal for the entries carrying one of the known result words, copies their
 * fields and builds the facts itself. Both sources pass a record on only when the TimeWindow holds
 * its end time, and they count times more than a day ahead as bad.
 */
#include "records/fields.h"
#include "report_sources.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>
#include <memory>

#include <simdjson.h>
#include <systemd/sd-journal.h>

#include "base/unique_fd.h"

namespace {

namespace dom = simdjson::dom;

// Days from 1970-01-01 to the given date of the proleptic Gregorian calendar.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d)
{
    // Counts the year from March, so a leap day falls at the end of the shifted year. For
    // 1970-01-01, y becomes 1969 and era becomes 4. yoe is 369 and doy is 306. doe is 135080, and
    // 4 * 146097 + 135080 - 719468 gives 0.
    y -= m <= 2;
    // Rounds the division toward minus infinity, so a year before 0 still lands in its own
    // 400-year era of 146097 days.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // The day of the shifted year. March is month 0, and 153/5 days per month reproduces the 31/30
    // pattern from March to January.
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 719468 is the count of days from the shifted era's start to 1970-01-01, so the epoch maps to
    // 0.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Reads exactly count digits at text[at]; false when they are not there.
bool Digits(std::string_view text, std::size_t at, std::size_t count, int& value)
{
    // The bounds check comes first, so a short text is rejected before any byte past its end is
    // read.
    if (at + count > text.size())
        return false;
    value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

// One record line's fields. The whole line is checked as JSON (simdjson's
// parser picks the fastest code this processor runs), then the fields the
// summary needs are read.
class LineReader {
public:
    // Holds a reference to the caller's window, so the window must outlive the reader.
    explicit LineReader(const TimeWindow& window) : window_(window) {}

    // "" and the facts in facts, or why the line is not a record. The
    // facts' texts last until the next Read.
    std::string Read(std::string_view line, RecordFacts& facts)
    {
        dom::element doc;
        // The last argument tells simdjson not to copy the line into a padded buffer. The caller
        // must leave SIMDJSON_PADDING readable bytes after the line's end.
        if (const auto error = parser_.parse(line.data(), line.size(), false).get(doc))
            return std::string("not JSON: ") + simdjson::error_message(error);
        dom::object object;
        if (doc.get_object().get(object))
            return "not a JSON object";
        bool haveResult = false;
        std::optional<std::int64_t> start, end;
        std::optional<double> seconds;
        // Keys the summary does not need are passed over. A repeated key is read again, and its
        // last value wins, because every branch resets its target first.
        for (const dom::key_value_pair field : object) {
            const std::string_view key = field.key;
            std::string why;
            if (key == "host")
                why = Text(field.value, key, facts.station);
            else if (key == "port")
                why = Text(field.value, key, facts.port);
            else if (key == "label")
                why = Text(field.value, key, facts.label);
            else if (key == "serial")
                why = Text(field.value, key, facts.serial);
            else if (key == "product_id") {
                std::uint64_t number = 0;
                facts.productId = {};
                // A null product_id leaves the field empty. Any other value must fit an unsigned
                // 64-bit integer.
                if (!field.value.is_null()) {
                    if (field.value.get_uint64().get(number))
                        why = "product_id is not a number";
                    else
                        facts.productId = productId_ = std::to_string(number);
                }
            } else if (key == "firmware_before")
                why = Text(field.value, key, facts.firmwareBefore);
            else if (key == "firmware_after")
                why = Text(field.value, key, facts.firmwareAfter);
            else if (key == "bootloader_before")
                why = Text(field.value, key, facts.bootloaderBefore);
            else if (key == "bootloader_after")
                why = Text(field.value, key, facts.bootloaderAfter);
            else if (key == "bundle")
                why = Bundle(field.value, facts);
            else if (key == "result") {
                why = Text(field.value, key, facts.result);
                // The record counts as having a result even when the value is null. An empty
                // result then fails the ResultIndex check below.
                haveResult = true;
            } else if (key == "failure")
                why = Failure(field.value, facts);
            else if (key == "start" || key == "end") {
                std::string_view text;
                why = Text(field.value, key, text);
                // The optional for this key is cleared before parsing. A null or empty time
                // therefore leaves it unset, and a repeated key does not keep the earlier time.
                auto& time = key == "start" ? start : end;
                time.reset();
                if (why.empty() && !text.empty() && !(time = ParseTime(text)))
                    why = std::string(key) + " is not a time";
                else if (time && window_.Future(*time))
                    why = std::string(key) + " is more than a day in the future";
            } else if (key == "duration_s") {
                double number = 0;
                // The seconds must be finite and between 0 and 1e9. A NaN fails every comparison,
                // so the isfinite test is what rejects it.
                if (field.value.get_double().get(number) || !std::isfinite(number) || number < 0 || number > 1e9)
                    why = "duration_s is not a number of seconds";
                else
                    seconds = number;
            }
            if (!why.empty())
                return why;
        }
        if (!haveResult)
            return "no result";
        // Only the words in kResultWords are accepted. The word is quoted through Printable, so a
        // control character or a quote cannot leak into the message.
        if (ResultIndex(facts.result) < 0)
            return "unknown result \"" + Printable(facts.result) + "\"";
        if (!end)
            return "no end time";
        facts.endMs = *end;
        facts.startMs = start;
        // An explicit duration_s wins, rounded to whole milliseconds, so 1.2345 s becomes 1235 ms.
        // Otherwise end minus start is used, never below 0. With neither, the duration is 0.
        facts.durationMs = seconds ? static_cast<std::int64_t>(std::llround(*seconds * 1000))
                           : start ? std::max<std::int64_t>(*end - *start, 0)
                                   : 0;
        return {};
    }

private:
    const TimeWindow& window_;

    // Keeps at most 40 bytes and replaces control bytes, quotes and backslashes with '?'.
    static std::string Printable(std::string_view text)
    {
        std::string out;
        for (const char c : text.substr(0, 40))
            out += static_cast<unsigned char>(c) < 0x20 || c == '"' || c == '\\' ? '?' : c;
        return out;
    }

    // A string or null (read as empty).
    static std::string Text(const dom::element& value, std::string_view key, std::string_view& into)
    {
        // into is cleared first, so a failed read never leaves an older value behind.
        into = {};
        if (value.is_null())
            return {};
        if (value.get_string().get(into))
            return std::string(key) + " is not a string";
        return {};
    }

    static std::string Failure(const dom::element& value, RecordFacts& facts)
    {
        // Resets step and kind, so a null or missing failure leaves them empty. detail is not
        // reset here.
        facts.step = facts.kind = {};
        if (value.is_null())
            return {};
        dom::object failure;
        if (value.get_object().get(failure))
            return "failure is not an object";
        for (const dom::key_value_pair field : failure) {
            std::string why;
            if (field.key == "step")
                why = Text(field.value, "failure.step", facts.step);
            else if (field.key == "kind")
                why = Text(field.value, "failure.kind", facts.kind);
            else if (field.key == "detail")
                why = Text(field.value, "failure.detail", facts.detail);
            if (!why.empty())
                return why;
        }
        return {};
    }

    static std::string Bundle(const dom::element& value, RecordFacts& facts)
    {
        // Resets all three bundle texts before reading, so a null bundle leaves them empty.
        facts.bundle = facts.workOrder = facts.signer = {};
        if (value.is_null())
            return {};
        dom::object bundle;
        if (value.get_object().get(bundle))
            return "bundle is not an object";
        for (const dom::key_value_pair field : bundle) {
            std::string why;
            if (field.key == "sha256")
                why = Text(field.value, "bundle.sha256", facts.bundle);
            else if (field.key == "work_order")
                why = Text(field.value, "bundle.work_order", facts.workOrder);
            else if (field.key == "signer")
                why = Text(field.value, "bundle.signer", facts.signer);
            if (!why.empty())
                return why;
        }
        return {};
    }

    // Sized for the longest line that ReadRecordFile hands over, kMaxRecordLine bytes.
    dom::parser parser_{kMaxRecordLine};
    std::string productId_;
};

}  // namespace

// Checks each position by hand, so only the exact layouts listed in the header pass. Calendar
// checks come before the time of day is looked at.
std::optional<std::int64_t> ParseTime(std::string_view text)
{
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!Digits(text, 0, 4, year) || text.size() < 10 || text[4] != '-' || !Digits(text, 5, 2, month) ||
        text[7] != '-' || !Digits(text, 8, 2, day) || month < 1 || month > 12 || day < 1 || day > 31)
        return std::nullopt;
    constexpr int kMonthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Leap years follow the Gregorian rule: 2024 and 2000 are leap years, and 1900 is not.
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (day > kMonthDays[month - 1] + (month == 2 && leap ? 1 : 0))
        return std::nullopt;
    // Ten bytes is a bare date. Anything after it must begin with 'T' or a space, followed by
    // HH:MM.
    std::size_t at = 10;
    long millis = 0;
    if (at < text.size()) {
        if ((text[at] != 'T' && text[at] != ' ') || !Digits(text, at + 1, 2, hour) || text.size() < at + 6 ||
            text[at + 3] != ':' || !Digits(text, at + 4, 2, minute) || hour > 23 || minute > 59)
            return std::nullopt;
        at += 6;
        if (at < text.size() && text[at] == ':') {
            // Allows 60 for a leap second. It simply adds one second to the wall time.
            if (!Digits(text, at + 1, 2, second) || second > 60)
                return std::nullopt;
            at += 3;
            if (at < text.size() && text[at] == '.') {
                std::size_t digits = 0;
                // Reads every fraction digit but keeps only the first three. ".1234" gives 123 ms,
                // and the padding loop turns ".5" into 500 ms.
                for (++at; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at, ++digits)
                    if (digits < 3)
                        millis = millis * 10 + (text[at] - '0');
                if (digits == 0)
                    return std::nullopt;
                for (; digits < 3; ++digits)
                    millis *= 10;
            }
        }
    }
    const std::int64_t days = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    const std::int64_t wall = ((days * 24 + hour) * 60 + minute) * 60 + second;
    std::int64_t seconds = 0;
    // Nothing left after the time means no zone. A bare date lands here too and means local
    // midnight.
    if (at == text.size()) {
        // No zone: local time, as the person at the terminal means it.
        std::tm local{};
        local.tm_year = year - 1900;
        local.tm_mon = month - 1;
        local.tm_mday = day;
        local.tm_hour = hour;
        local.tm_min = minute;
        local.tm_sec = second;
        // -1 lets mktime decide whether daylight saving applies at that local time.
        local.tm_isdst = -1;
        const std::time_t t = std::mktime(&local);
        if (t == static_cast<std::time_t>(-1))
            return std::nullopt;
        seconds = t;
    } else if (text[at] == 'Z' && at + 1 == text.size()) {
        seconds = wall;
    } else if (text[at] == '+' || text[at] == '-') {
        int zoneHours = 0, zoneMinutes = 0;
        // Accepts +HH:MM or +HHMM and nothing after it. For example, "+01:00" has length at + 6
        // with a colon at at + 3.
        const bool colon = text.size() == at + 6 && text[at + 3] == ':';
        if (!Digits(text, at + 1, 2, zoneHours) || !(colon || text.size() == at + 5) ||
            !Digits(text, at + (colon ? 4 : 3), 2, zoneMinutes) || zoneHours > 23 || zoneMinutes > 59)
            return std::nullopt;
        const int offset = (zoneHours * 60 + zoneMinutes) * 60;
        // A positive offset is east of UTC, so it is subtracted: 10:00+01:00 is 09:00Z.
        seconds = text[at] == '+' ? wall - offset : wall + offset;
    } else {
        return std::nullopt;
    }
    return seconds * 1000 + millis;
}

std::string ReadRecordFile(const std::string& path, const TimeWindow& window, RecordSink& summary)
{
    // Standard input is read and left open; a named file is closed at the end.
    const bool standardInput = path == "-";
    // UniqueFd owns only a file it opened here. With standard input it holds -1, and the
    // descriptor stays open.
    const UniqueFd opened(standardInput ? -1 : open(path.c_str(), O_RDONLY | O_CLOEXEC));
    const int fd = standardInput ? STDIN_FILENO : opened.get();
    if (fd < 0)
        return std::strerror(errno);
    const std::string name = standardInput ? "(standard input)" : path;
    // Reads of up to 4 MiB; a smaller regular file is read in one (a file
    // that grows meanwhile is read on in more).
    std::size_t chunk = 4 << 20;
    struct stat st {};
    // Only a regular file smaller than 4 MiB shrinks the chunk. The +1 keeps it at least one byte,
    // even for an empty file.
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) < chunk)
        chunk = static_cast<std::size_t>(st.st_size) + 1;
    // A chunk, what is left of a line begun in the chunk before, and the
    // padding the parser may read past a line's end.
    std::unique_ptr<char[]> buffer(new char[chunk + kMaxRecordLine + simdjson::SIMDJSON_PADDING]);
    // size is what read may fill. It excludes the padding, so those trailing bytes stay spaces for
    // the parser.
    const std::size_t size = chunk + kMaxRecordLine;
    std::memset(buffer.get() + size, ' ', simdjson::SIMDJSON_PADDING);
    std::size_t have = 0;
    std::uint64_t lineNumber = 0;
    bool skipping = false;  // within a line too long to read
    LineReader reader(window);

    // from and length index the buffer. Those bytes stay in place until after Read returns,
    // because facts point into the parser and not into them.
    const auto handle = [&](std::size_t from, std::size_t length) {
        std::string_view line(buffer.get() + from, length);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
            line.remove_suffix(1);
        // A line of only blanks is skipped without counting as bad. It still used up a line
        // number.
        if (line.find_first_not_of(" \t") == std::string_view::npos)
            return;  // an empty line is no record
        RecordFacts facts;
        const std::string why = reader.Read(line, facts);
        // Bad lines are counted whatever their time. Good records are counted only when the window
        // holds their end time.
        if (!why.empty())
            summary.Bad(name + ":" + std::to_string(lineNumber), why);
        else if (window.Holds(facts.endMs))
            summary.Add(facts);
    };

    for (;;) {
        // Appends after the carried-over part of a line. EINTR retries the read, and any other
        // error stops with what was already counted kept.
        const ssize_t got = read(fd, buffer.get() + have, size - have);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return std::strerror(errno);
        if (got == 0)
            break;
        const std::size_t end = have + static_cast<std::size_t>(got);
        std::size_t from = 0;
        // Only the bytes just read can hold a new line's end.
        std::size_t search = have;
        // search starts at have, because the carried bytes before it were already searched and
        // hold no newline.
        while (const void* found = std::memchr(buffer.get() + search, '\n', end - search)) {
            const std::size_t newline = static_cast<std::size_t>(static_cast<const char*>(found) - buffer.get());
            ++lineNumber;
            // The newline that ends a too-long line only ends the skipping. The line itself is
            // never parsed.
            if (skipping)
                skipping = false;
            else
                handle(from, newline - from);
            from = search = newline + 1;
        }
        have = end - from;
        // A partial line longer than kMaxRecordLine is reported once, at the number of the line it
        // belongs to. Its bytes are then dropped until its newline.
        if (skipping || have > kMaxRecordLine) {
            if (!skipping)
                summary.Bad(name + ":" + std::to_string(lineNumber + 1),
                            "longer than " + std::to_string(kMaxRecordLine) + " bytes");
            skipping = true;
            have = 0;
        } else {
            // Moves the unfinished line to the buffer's start, so the next read continues it.
            std::memmove(buffer.get(), buffer.get() + from, have);
        }
    }
    if (have > 0 && !skipping) {
        // The last line, without its newline: a record cut short shows here.
        ++lineNumber;
        // Puts a space where a newline would follow any other line. have is at most
        // kMaxRecordLine, so this index is in bounds.
        buffer[have] = ' ';
        handle(0, have);
    }
    return {};
}

std::string ReadJournal(const std::vector<std::string>& files, const TimeWindow& window, RecordSink& summary,
                        const std::vector<std::string>& matches)
{
    sd_journal* journal = nullptr;
    int r = 0;
    // With no files given, only the journals of this machine are read.
    if (files.empty()) {
        r = sd_journal_open(&journal, SD_JOURNAL_LOCAL_ONLY);
    } else {
        std::vector<const char*> paths;
        for (const std::string& file : files)
            paths.push_back(file.c_str());
        paths.push_back(nullptr);
        r = sd_journal_open_files(&journal, paths.data(), 0);
    }
    if (r < 0)
        return std::strerror(-r);
    std::unique_ptr<sd_journal, decltype(&sd_journal_close)> owned(journal, sd_journal_close);
    // Only the records: the matches of one field are alternatives.
    for (const std::string_view word : kResultWords)
        if ((r = sd_journal_add_match(journal, (std::string(pvfield::kResult) + "=" + std::string(word)).c_str(), 0)) < 0)
            return std::strerror(-r);
    // Matches of other fields narrow those.
    for (const std::string& match : matches)
        if ((r = sd_journal_add_match(journal, match.c_str(), 0)) < 0)
            return std::strerror(-r);
    // Field values longer than 4096 bytes may come back cut to that length.
    sd_journal_set_data_threshold(journal, 4096);
    // Seeks to the window's start, converting milliseconds to microseconds. The Holds check below
    // still applies the until bound.
    r = window.since ? sd_journal_seek_realtime_usec(journal, static_cast<std::uint64_t>(*window.since) * 1000)
                     : sd_journal_seek_head(journal);
    if (r < 0)
        return std::strerror(-r);

    // A field's data lasts only until the next read of the journal: copied.
    std::string station, port, label, serial, result, step, kind, detail, duration, productId;
    std::string firmwareBefore, firmwareAfter, bootBefore, bootAfter, bundle, workOrder, signer;
    // sd_journal_get_data returns "NAME=value". A missing field, or one with nothing after '=',
    // leaves the string empty.
    const auto field = [journal](const char* name, std::string& into) {
        const void* data = nullptr;
        std::size_t length = 0;
        into.clear();
        if (sd_journal_get_data(journal, name, &data, &length) < 0)
            return;
        const std::size_t prefix = std::strlen(name) + 1;  // "NAME="
        if (length > prefix)
            into.assign(static_cast<const char*>(data) + prefix, length - prefix);
    };
    std::uint64_t entry = 0;
    while ((r = sd_journal_next(journal)) > 0) {
        // entry is the 1-based position among matching entries, and it names the entry in bad
        // reports.
        ++entry;
        std::uint64_t usec = 0;
        if (sd_journal_get_realtime_usec(journal, &usec) < 0) {
            summary.Bad("journal:" + std::to_string(entry), "no time");
            continue;
        }
        // The entry's realtime timestamp serves as the end of the turn. No start time is read, so
        // startMs stays unset.
        const std::int64_t endMs = static_cast<std::int64_t>(usec / 1000);
        if (window.Future(endMs)) {
            summary.Bad("journal:" + std::to_string(entry), "time more than a day in the future");
            continue;
        }
        if (!window.Holds(endMs))
            continue;
        field(pvfield::kStation, station);
        field(pvfield::kPort, port);
        field(pvfield::kLabel, label);
        field(pvfield::kSerial, serial);
        field(pvfield::kResult, result);
        field(pvfield::kStep, step);
        field(pvfield::kKind, kind);
        field(pvfield::kDurationMs, duration);
        field(pvfield::kDetail, detail);
        field(pvfield::kProductId, productId);
        field(pvfield::kFirmwareBefore, firmwareBefore);
        field(pvfield::kFirmwareAfter, firmwareAfter);
        field(pvfield::kBootBefore, bootBefore);
        field(pvfield::kBootAfter, bootAfter);
        field(pvfield::kBundleSha256, bundle);
        field(pvfield::kWorkOrder, workOrder);
        field(pvfield::kSigner, signer);
        std::int64_t durationMs = 0;
        if (!duration.empty()) {
            // The whole PV_DURATION_MS text must be a non-negative integer. An absent one means a
            // duration of 0.
            const auto [end, error] = std::from_chars(duration.data(), duration.data() + duration.size(), durationMs);
            if (error != std::errc() || end != duration.data() + duration.size() || durationMs < 0) {
                summary.Bad("journal:" + std::to_string(entry), std::string(pvfield::kDurationMs) + " is not a number");
                continue;
            }
        }
        // The result is not checked here. ReportSummary::Add drops an entry whose word is not one
        // of kResultWords.
        RecordFacts facts;
        facts.station = station;
        facts.port = port;
        facts.label = label;
        facts.serial = serial;
        facts.result = result;
        facts.step = step;
        facts.kind = kind;
        facts.detail = detail;
        facts.productId = productId;
        facts.firmwareBefore = firmwareBefore;
        facts.firmwareAfter = firmwareAfter;
        facts.bootloaderBefore = bootBefore;
        facts.bootloaderAfter = bootAfter;
        facts.bundle = bundle;
        facts.workOrder = workOrder;
        facts.signer = signer;
        facts.endMs = endMs;
        facts.durationMs = durationMs;
        summary.Add(facts);
    }
    if (r < 0)
        return std::strerror(-r);
    return {};
}
