/*
 * Opens a bundle archive into a private directory, checks its manifest against the settings file
 * it carries, and makes that directory the working directory. Start runs Open and then Enter. Open
 * and OpenBytes load the keys and create the directory through MakeDirectory, then pass pvbundle's
 * result to Verified, which also runs SettingsAgree. Every failure goes through Fail, which
 * records a Problem and its text and returns false. The destructor goes back to the starting
 * directory, and Outside resolves relative paths against it.
 */
#include "engine/working_bundle.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "engine/process_signals.h"

namespace fs = std::filesystem;
using pvbundle::Role;

namespace {

// SettingsAgree parses the settings from the opened directory under this name, so the manifest's
// settings entry must carry exactly this name.
constexpr const char* kSettingsName = kSettingsFileName;

// Marked noexcept because it runs on the fatal-signal path registered below.
void RemoveAtFatalSignal() noexcept { pvbundle::RemovePrivateDirectoriesNow(); }

}  // namespace

void RemoveBundlesAtFatalSignal() { process_signals::AtFatalSignal(RemoveAtFatalSignal); }

fs::path TrustedKeyDirectory()
{
    // An unset or empty variable falls back to the default directory.
    const char* dir = std::getenv("PVREADER_TRUSTED_KEYS_DIR");
    return dir && dir[0] ? fs::path(dir) : fs::path(pvbundle::kDefaultTrustedKeyDirectory);
}

pvbundle::TrustOptions TrustedKeys(const std::vector<std::string>& keyFiles)
{
    pvbundle::TrustOptions options;
    for (const std::string& file : keyFiles)
        options.keyFiles.emplace_back(file);
    options.keyDirectory = TrustedKeyDirectory();
    return options;
}

// Roles whose names are empty are left out, so only the files the settings actually name are
// compared with the manifest.
std::vector<std::pair<Role, std::string>> ConfiguredFiles(const UpdateSettings& s)
{
    const std::pair<Role, const std::string*> all[] = {
        {Role::Bootloader, &s.m_BootloaderFile}, {Role::BootloaderAlt, &s.m_BootloaderAltFile},
        {Role::Application, &s.m_ApplicationFile}, {Role::BootIni, &s.m_BootIniFile},
        {Role::N5OS, &s.m_N5OSFile},               {Role::N5App, &s.m_N5AppFile},
    };
    std::vector<std::pair<Role, std::string>> files;
    for (const auto& [role, name] : all)
        if (!name->empty())
            files.emplace_back(role, *name);
    return files;
}

// Returns the first disagreement, or nullopt. The series is recomputed from the bundled settings
// and must equal the manifest's series. Each file named in the settings needs a manifest entry
// with the same role and the same name. Each manifest entry other than Settings needs a role that
// the settings name. For example, an Application entry listed in the manifest as "B.bin" while the
// settings name "A.bin" is refused.
std::optional<pvbundle::Error> SettingsAgree(const pvbundle::Opened& opened)
{
    const pvbundle::Manifest& m = opened.manifest;
    const pvbundle::FileEntry* settingsEntry = m.Find(Role::Settings);
    if (!settingsEntry || settingsEntry->name != kSettingsName)
        return pvbundle::Error{settingsEntry ? settingsEntry->name : "settings",
                               std::string("the settings file must be named ") + kSettingsName};
    const UpdateSettings settings = ParseSettings((opened.directory / kSettingsName).string());
    if (settings.series != m.series)
        return pvbundle::Error{kSettingsName, "its files select series " + std::to_string(settings.series) +
                                                  ", the manifest says " + std::to_string(m.series)};
    const auto configured = ConfiguredFiles(settings);
    for (const auto& [role, name] : configured) {
        const pvbundle::FileEntry* entry = m.Find(role);
        if (!entry)
            return pvbundle::Error{name, std::string("named in the settings as ") +
                                             std::string(pvbundle::RoleName(role)) + " but not in the manifest"};
        if (entry->name != name)
            return pvbundle::Error{name, std::string("named in the settings as ") +
                                             std::string(pvbundle::RoleName(role)) + ", the manifest lists " +
                                             entry->name};
    }
    // This is the reverse check: the manifest may list no file that the settings leave unnamed.
    for (const pvbundle::FileEntry& entry : m.files) {
        if (entry.role == Role::Settings)
            continue;
        const bool named = std::any_of(configured.begin(), configured.end(),
                                       [&](const auto& file) { return file.first == entry.role; });
        if (!named)
            return pvbundle::Error{entry.name, std::string("listed in the manifest as ") +
                                                   std::string(pvbundle::RoleName(entry.role)) +
                                                   " but not named in the settings"};
    }
    return std::nullopt;
}

WorkingBundle::~WorkingBundle()
{
    // Out of the private directory before it is removed.
    if (!startDirectory_.empty())
        (void)!chdir(startDirectory_.c_str());
}

// Always returns false, so callers can write return Fail(...).
bool WorkingBundle::Fail(Problem problem, std::string text)
{
    problem_ = problem;
    problemText_ = std::move(text);
    return false;
}

bool WorkingBundle::Start(const fs::path& archive, const pvbundle::TrustOptions& trustOptions)
{
    // Enter runs only after Open succeeds, so the process moves only into a directory whose
    // contents passed SettingsAgree.
    return Open(archive, trustOptions) && Enter();
}

bool WorkingBundle::MakeDirectory(const pvbundle::TrustOptions& trustOptions,
                                  std::optional<pvbundle::TrustStore>& trust)
{
    auto keys = pvbundle::LoadTrustedKeys(trustOptions);
    if (!keys)
        return Fail(Problem::TrustedKey, "trusted key " + keys.error().Message());
    ignoredKeys_ = keys->ignored;
    trust = std::move(*keys);
    // The removal is registered before the directory is made, so a fatal signal right after Make
    // still removes it.
    RemoveBundlesAtFatalSignal();
    auto dir = pvbundle::PrivateDir::Make();
    if (!dir)
        return Fail(Problem::Directory, dir.error().Message());
    dir_.emplace(std::move(*dir));
    return true;
}

bool WorkingBundle::Verified(pvbundle::Result<pvbundle::Opened> opened)
{
    if (!opened)
        return Fail(Problem::Refused, opened.error().Message());
    // A refused bundle's extracted files are emptied from the directory, and opened_ is set only
    // when both checks pass.
    if (const auto disagree = SettingsAgree(*opened)) {
        dir_->Empty();
        return Fail(Problem::Refused, disagree->Message());
    }
    opened_.emplace(std::move(*opened));
    return true;
}

bool WorkingBundle::Open(const fs::path& archive, const pvbundle::TrustOptions& trustOptions)
{
    // The archive path is recorded even when opening then fails.
    archive_ = archive;
    std::optional<pvbundle::TrustStore> trust;
    if (!MakeDirectory(trustOptions, trust))
        return false;
    return Verified(pvbundle::Open(archive, *dir_, *trust));
}

bool WorkingBundle::OpenBytes(std::span<const std::uint8_t> bytes, const fs::path& archive,
                              const pvbundle::TrustOptions& trustOptions)
{
    archive_ = archive;
    std::optional<pvbundle::TrustStore> trust;
    if (!MakeDirectory(trustOptions, trust))
        return false;
    return Verified(pvbundle::OpenBytes(bytes, *dir_, *trust));
}

bool WorkingBundle::Enter()
{
    std::error_code ec;
    // startDirectory_ is cleared on each failure, so neither the destructor nor Outside acts as if
    // the directory had been entered.
    startDirectory_ = fs::current_path(ec);
    if (ec) {
        startDirectory_.clear();
        return Fail(Problem::Directory, "cannot tell the working directory: " + ec.message());
    }
    if (chdir(dir_->path().c_str()) != 0) {
        const int error = errno;
        startDirectory_.clear();
        return Fail(Problem::Directory, "cannot enter " + dir_->path().string() + ": " + std::strerror(error));
    }
    return true;
}

std::string WorkingBundle::Outside(const std::string& path) const
{
    // After Enter the working directory is the private one, so a relative path given by the user
    // is resolved against the starting directory. For example, "keys/a.pem" with a start of
    // "/work" becomes "/work/keys/a.pem". An empty path, an absolute path, or a path given before
    // any Enter is returned unchanged.
    if (startDirectory_.empty() || path.empty() || fs::path(path).is_absolute())
        return path;
    return (startDirectory_ / path).string();
}
