// The manifest: its JSON form and its strict schema.
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/printable.h"
#include "bundle/bundle.h"

namespace pvbundle {

namespace {

// Converts the manifest between its JSON text and the Manifest struct, checking each field against
// a fixed schema. ParseManifest bounds the byte size and parses with a callback that refuses
// repeated keys and deep nesting. It then hands the tree to Reader, which walks it field by field
// and throws a Violation at the first problem. ParseManifest turns a Violation or a JSON error
// into an Error naming the manifest and the field. SerializeManifest writes the same field names
// in a fixed order, and the role table serves both directions.
struct RoleText {
    Role role;
    const char* name;
};

// RoleName and RoleFromName both scan this table linearly, so each role and each name should
// appear once. The names are the exact role strings used in the JSON.
constexpr RoleText kRoles[] = {
    {Role::Settings, "settings"}, {Role::Bootloader, "bootloader"}, {Role::BootloaderAlt, "bootloaderalt"},
    {Role::Application, "application"}, {Role::BootIni, "boot.ini"}, {Role::N5OS, "N5OS.xml"},
    {Role::N5App, "N5App.xml"},
};

constexpr std::size_t kMaxTextBytes = 256;    // creator, work order
constexpr std::size_t kMaxSerialBytes = 64;
constexpr std::size_t kMaxSerials = 100000;
// An object or array that starts at depth 4 or deeper is refused. The top-level object is at depth
// 0, files at 1 and each file object at 2.
constexpr std::size_t kMaxDepth = 4;          // manifest -> files -> file -> value
// series must lie between 1 and this value.
constexpr std::uint64_t kMaxSeries = 255;

// A schema violation: the field (a JSON path such as files[2].sha256) and why.
struct Violation {
    // Thrown by Reader and by ParseManifest's parse callback, and caught only in ParseManifest, so
    // reading stops at the first violation.
    std::string field;
    std::string reason;
};

bool IsDigits(std::string_view text, std::size_t from, std::size_t count)
{
    // A range that runs past the end gives false instead of reading out of range. A count of 0
    // with from in range gives true.
    if (from + count > text.size())
        return false;
    for (std::size_t i = from; i < from + count; ++i)
        if (text[i] < '0' || text[i] > '9')
            return false;
    return true;
}

// The checks run left to right so that each index is in range before it is read. IsDigits covers
// positions up to at + 7, and at + 13 <= size guards the rest. For example, FW12345-01-02 matches.
bool IsPartNumberAt(std::string_view text, std::size_t at)
{
    // FWnnnnn-nn-nn
    return text.substr(at, 2) == "FW" && IsDigits(text, at + 2, 5) && at + 13 <= text.size() &&
           text[at + 7] == '-' && IsDigits(text, at + 8, 2) && text[at + 10] == '-' && IsDigits(text, at + 11, 2);
}

bool IsPartNumber(std::string_view text)
{
    // The length must be exactly 13, so no extra text is allowed on either side.
    return text.size() == 13 && IsPartNumberAt(text, 0);
}

bool IsLowerHex(std::string_view text, std::size_t length)
{
    // Only 0-9 and a-f pass, so an uppercase digest is refused and accepted text compares equal to
    // Hex output.
    if (text.size() != length)
        return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

bool IsPrintableAscii(std::string_view text)
{
    // 0x7f fails, and so do bytes of 0x80 and above: they read as negative when char is signed and
    // as above 0x7e when it is unsigned.
    for (char c : text)
        if (c < 0x20 || c > 0x7e)
            return false;
    return true;
}

// YYYY-MM-DDTHH:MM:SSZ with each part in its range.
bool IsUtcTime(std::string_view text)
{
    // Separator positions are checked first, then the digit runs, so number() only ever reads
    // digits.
    if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
        text[16] != ':' || text[19] != 'Z')
        return false;
    if (!IsDigits(text, 0, 4) || !IsDigits(text, 5, 2) || !IsDigits(text, 8, 2) || !IsDigits(text, 11, 2) ||
        !IsDigits(text, 14, 2) || !IsDigits(text, 17, 2))
        return false;
    auto number = [&](std::size_t at, std::size_t count) {
        int value = 0;
        for (std::size_t i = at; i < at + count; ++i)
            value = value * 10 + (text[i] - '0');
        return value;
    };
    const int month = number(5, 2), day = number(8, 2);
    // The day is not checked against its month. A seconds value of 60 is allowed, as for a leap
    // second.
    return month >= 1 && month <= 12 && day >= 1 && day <= 31 && number(11, 2) <= 23 && number(14, 2) <= 59 &&
           number(17, 2) <= 60;
}

using Json = nlohmann::json;

class Reader {
public:
    // Only a reference to limits is kept, so the Limits must outlive the Reader, as it does in
    // ParseManifest.
    explicit Reader(const Limits& limits) : limits_(limits) {}

    Manifest Read(const Json& root)
    {
        Manifest m;
        // Unknown keys are refused before any field is read, and the fields are then read in a
        // fixed order. So the violation reported does not depend on the order of keys in the JSON.
        Object(root, "");
        Only(root, "", {"format_version", "series", "firmware_version", "bootloader_version", "created", "creator",
                        "files", "work_order", "serials"});
        const std::uint64_t format = Unsigned(Field(root, "", "format_version"), "format_version");
        if (format != kFormatVersion)
            Fail("format_version", "version " + std::to_string(format) + " is not known (this program reads " +
                                       std::to_string(kFormatVersion) + ")");
        // Only an exact match with kFormatVersion gets this far.
        m.formatVersion = kFormatVersion;
        const std::uint64_t series = Unsigned(Field(root, "", "series"), "series");
        if (series < 1 || series > kMaxSeries)
            Fail("series", "not between 1 and " + std::to_string(kMaxSeries));
        m.series = static_cast<int>(series);
        m.firmwareVersion = PartNumber(Field(root, "", "firmware_version"), "firmware_version");
        m.bootloaderVersion = PartNumber(Field(root, "", "bootloader_version"), "bootloader_version");
        m.created = String(Field(root, "", "created"), "created");
        if (!IsUtcTime(m.created))
            Fail("created", "not a UTC time of the form 2026-12-17T09:35:40Z");
        m.creator = Text(Field(root, "", "creator"), "creator", kMaxTextBytes);
        // work_order and serials are optional. If present as null or any non-string value, they
        // fail; they are not treated as absent.
        if (root.contains("work_order"))
            m.workOrder = Text(root["work_order"], "work_order", kMaxTextBytes);
        if (root.contains("serials"))
            m.serials = Serials(root["serials"]);
        // files is read last, so a top-level problem is reported before any problem in an entry.
        m.files = Files(Field(root, "", "files"));
        return m;
    }

private:
    [[noreturn]] static void Fail(std::string field, std::string reason)
    {
        throw Violation{std::move(field), std::move(reason)};
    }

    static std::string Path(const std::string& parent, const std::string& key)
    {
        // For example, files[2] and sha256 give files[2].sha256, and a top-level key stands alone.
        return parent.empty() ? key : parent + "." + key;
    }

    static void Object(const Json& value, const std::string& field)
    {
        if (!value.is_object())
            Fail(field.empty() ? "(top level)" : field, "not a JSON object");
    }

    static void Only(const Json& object, const std::string& field, std::initializer_list<const char*> known)
    {
        // The first key not in known is reported, with its full path.
        for (const auto& item : object.items()) {
            bool found = false;
            for (const char* name : known)
                found = found || item.key() == name;
            if (!found)
                Fail(Path(field, item.key()), "unknown field");
        }
    }

    static const Json& Field(const Json& object, const std::string& parent, const char* key)
    {
        const auto it = object.find(key);
        if (it == object.end())
            Fail(Path(parent, key), "missing");
        return *it;
    }

    static std::uint64_t Unsigned(const Json& value, const std::string& field)
    {
        // Negative numbers and numbers with a fraction or an exponent fail here.
        if (!value.is_number_unsigned())
            Fail(field, "not a non-negative integer");
        return value.get<std::uint64_t>();
    }

    static std::string String(const Json& value, const std::string& field)
    {
        if (!value.is_string())
            Fail(field, "not a string");
        return value.get<std::string>();
    }

    static std::string Text(const Json& value, const std::string& field, std::size_t maxBytes)
    {
        std::string text = String(value, field);
        // The length is counted in bytes, and an empty string is refused.
        if (text.empty() || text.size() > maxBytes)
            Fail(field, "not 1 to " + std::to_string(maxBytes) + " characters");
        if (!IsPrintableAscii(text))
            Fail(field, "holds a character that is not printable ASCII");
        return text;
    }

    static std::string PartNumber(const Json& value, const std::string& field)
    {
        std::string text = String(value, field);
        if (!IsPartNumber(text))
            Fail(field, "not a part number of the form FWnnnnn-nn-nn");
        return text;
    }

    static std::vector<std::string> Serials(const Json& value)
    {
        if (!value.is_array())
            Fail("serials", "not a JSON array");
        if (value.empty() || value.size() > kMaxSerials)
            Fail("serials", "not 1 to " + std::to_string(kMaxSerials) + " serial numbers");
        std::vector<std::string> serials;
        std::set<std::string> seen;
        for (std::size_t i = 0; i < value.size(); ++i) {
            const std::string field = "serials[" + std::to_string(i) + "]";
            std::string serial = Text(value[i], field, kMaxSerialBytes);
            // insert returns false in second for a repeat, so the error names the index of the
            // later copy. The serials keep the order in which they are written.
            if (!seen.insert(serial).second)
                Fail(field, "duplicate serial number " + serial);
            serials.push_back(std::move(serial));
        }
        return serials;
    }

    std::vector<FileEntry> Files(const Json& value)
    {
        if (!value.is_array())
            Fail("files", "not a JSON array");
        if (value.empty() || value.size() > limits_.maxEntries)
            Fail("files", "not 1 to " + std::to_string(limits_.maxEntries) + " files");
        std::vector<FileEntry> files;
        std::set<std::string> names;
        std::set<Role> roles;
        std::uint64_t total = 0;
        for (std::size_t i = 0; i < value.size(); ++i) {
            const std::string field = "files[" + std::to_string(i) + "]";
            const Json& item = value[i];
            Object(item, field);
            Only(item, field, {"role", "name", "size", "sha256"});
            FileEntry file;
            const std::string roleName = String(Field(item, field, "role"), field + ".role");
            const std::optional<Role> role = RoleFromName(roleName);
            if (!role)
                Fail(field + ".role", "unknown role \"" + roleName + "\"");
            file.role = *role;
            // One file per role is allowed, which lets Manifest::Find return the only match.
            if (!roles.insert(file.role).second)
                Fail(field + ".role", "a second file of role " + roleName);
            file.name = String(Field(item, field, "name"), field + ".name");
            if (!IsPlainName(file.name))
                Fail(field + ".name", "not a plain file name");
            if (!names.insert(file.name).second)
                Fail(field + ".name", "a second file named " + file.name);
            file.size = Unsigned(Field(item, field, "size"), field + ".size");
            if (file.size > limits_.maxFileBytes)
                Fail(field + ".size", std::to_string(file.size) + " bytes, more than the bound of " +
                                          std::to_string(limits_.maxFileBytes));
            // The running total is checked after each addition, so the entry reported is the one
            // that crosses the bound. With maxTotalBytes 100 and sizes 60 then 50, files[1].size
            // fails.
            total += file.size;
            if (total > limits_.maxTotalBytes)
                Fail(field + ".size", "the files together exceed the bound of " +
                                          std::to_string(limits_.maxTotalBytes) + " bytes");
            file.sha256 = String(Field(item, field, "sha256"), field + ".sha256");
            if (!IsLowerHex(file.sha256, 64))
                Fail(field + ".sha256", "not 64 lowercase hex digits");
            files.push_back(std::move(file));
        }
        // The required roles are checked after the loop, so a missing role is reported only when
        // every entry is otherwise valid.
        for (Role required : {Role::Settings, Role::Bootloader, Role::Application})
            if (!roles.count(required))
                Fail("files", "no file of role " + std::string(RoleName(required)));
        return files;
    }

    const Limits& limits_;
};

}  // namespace

// Both parts pass through Printable, so control bytes in either one are shown escaped.
std::string Error::Message() const
{
    // An entry's name and what libarchive says of it come from the archive:
    // shown escaped, never as bytes a terminal would act on.
    return entry.empty() ? Printable(reason) : Printable(entry) + ": " + Printable(reason);
}

std::string_view RoleName(Role role)
{
    for (const RoleText& r : kRoles)
        if (r.role == role)
            return r.name;
    // A role missing from kRoles comes back as "?".
    return "?";
}

std::optional<Role> RoleFromName(std::string_view name)
{
    for (const RoleText& r : kRoles)
        if (name == r.name)
            return r.role;
    return std::nullopt;
}

const FileEntry* Manifest::Find(Role role) const
{
    // Returns the first match, or nullptr when no file has the role.
    for (const FileEntry& file : files)
        if (file.role == role)
            return &file;
    return nullptr;
}

std::optional<std::string> PartNumberIn(std::string_view fileName)
{
    // Tries each starting offset and returns the first match: "app_FW12345-01-02.bin" gives
    // "FW12345-01-02". A name shorter than 13 characters gives nullopt.
    for (std::size_t at = 0; at + 13 <= fileName.size(); ++at)
        if (IsPartNumberAt(fileName, at))
            return std::string(fileName.substr(at, 13));
    return std::nullopt;
}

bool IsPlainName(std::string_view name)
{
    // The manifest and signature names are reserved, so no entry can share a name with them. Names
    // are limited to 255 bytes.
    if (name.empty() || name.size() > 255 || name == "." || name == ".." || name == kManifestName ||
        name == kSignatureName)
        return false;
    for (char c : name)
        if (c < 0x20 || c > 0x7e || c == '/' || c == '\\')
            return false;
    return true;
}

std::string SerializeManifest(const Manifest& manifest)
{
    // ordered_json keeps insertion order, so the keys come out in this fixed order instead of
    // sorted. An empty optional field is left out.
    nlohmann::ordered_json root;
    root["format_version"] = manifest.formatVersion;
    root["series"] = manifest.series;
    root["firmware_version"] = manifest.firmwareVersion;
    root["bootloader_version"] = manifest.bootloaderVersion;
    root["created"] = manifest.created;
    root["creator"] = manifest.creator;
    if (manifest.workOrder)
        root["work_order"] = *manifest.workOrder;
    if (manifest.serials)
        root["serials"] = *manifest.serials;
    nlohmann::ordered_json files = nlohmann::ordered_json::array();
    for (const FileEntry& file : manifest.files) {
        nlohmann::ordered_json item;
        item["role"] = std::string(RoleName(file.role));
        item["name"] = file.name;
        item["size"] = file.size;
        item["sha256"] = file.sha256;
        files.push_back(std::move(item));
    }
    root["files"] = std::move(files);
    // The output is indented by 2 spaces and ends with a newline, so the same manifest always
    // serializes to the same bytes.
    return root.dump(2) + "\n";
}

Result<Manifest> ParseManifest(std::string_view bytes, const Limits& limits)
{
    // The size bound is applied before any parsing work is done.
    if (bytes.size() > limits.maxManifestBytes)
        return Error{kManifestName, std::to_string(bytes.size()) + " bytes, more than the bound of " +
                                        std::to_string(limits.maxManifestBytes)};
    // Keys seen in each open object, by depth: JSON allows a key twice and
    // the parser would keep the last, which a reader of the signed bytes
    // could take otherwise.
    std::vector<std::set<std::string>> keys;
    const auto callback = [&](int depth, Json::parse_event_t event, Json& parsed) {
        const auto level = static_cast<std::size_t>(depth);
        switch (event) {
        case Json::parse_event_t::object_start:
        case Json::parse_event_t::array_start:
            // Objects and arrays both count toward the depth limit.
            if (level >= kMaxDepth)
                throw Violation{"(structure)", "nested deeper than the schema allows"};
            if (event == Json::parse_event_t::object_start) {
                // keys[level] is cleared at each object start, so sibling objects at one depth,
                // such as the entries of files, each begin with an empty set.
                if (keys.size() <= level)
                    keys.resize(level + 1);
                keys[level].clear();
            }
            break;
        case Json::parse_event_t::key:
            // The key of an object opened at depth d arrives at depth d + 1, so it is filed in
            // keys[d]. A repeat fails the parse instead of being silently overwritten.
            if (level >= 1 && level <= keys.size() && !keys[level - 1].insert(parsed.get<std::string>()).second)
                throw Violation{parsed.get<std::string>(), "the key appears twice in one object"};
            break;
        default:
            break;
        }
        // Returning true keeps every parsed value in the tree.
        return true;
    };
    try {
        const Json root = Json::parse(bytes.begin(), bytes.end(), callback);
        Reader reader(limits);
        return reader.Read(root);
    } catch (const Violation& violation) {
        return Error{kManifestName, violation.field + ": " + violation.reason};
    } catch (const Json::exception& error) {
        // Malformed JSON and the parser's own errors end up here, with its message attached.
        return Error{kManifestName, std::string("not valid JSON: ") + error.what()};
    }
}

}  // namespace pvbundle
