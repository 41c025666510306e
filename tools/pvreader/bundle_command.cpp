#include "bundle_command.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/process_signals.h"
#include "engine/update_engine.h"
#include "reader_turn.h"

namespace fs = std::filesystem;
using pvbundle::Role;

namespace {

constexpr char kSettingsName[] = "PVSeriesFirmwareUpdater.ini";

// Each file the settings name, with its role, in the order of the [Files] keys.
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

// The serial numbers of a --serials file: one a line, blank lines and lines
// that start with '#' skipped, spaces around each trimmed.
std::optional<std::vector<std::string>> ReadSerials(const std::string& path, std::string& error)
{
    std::ifstream in(path);
    if (!in) {
        error = path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    std::vector<std::string> serials;
    std::string line;
    while (std::getline(in, line)) {
        const auto first = line.find_first_not_of(" \t\r");
        if (first == std::string::npos || line[first] == '#')
            continue;
        const auto last = line.find_last_not_of(" \t\r");
        serials.push_back(line.substr(first, last - first + 1));
    }
    if (in.bad()) {
        error = path + ": cannot be read";
        return std::nullopt;
    }
    if (serials.empty()) {
        error = path + ": holds no serial number";
        return std::nullopt;
    }
    return serials;
}

pvbundle::TrustOptions Trust(const std::vector<std::string>& keyFiles)
{
    pvbundle::TrustOptions options;
    for (const std::string& file : keyFiles)
        options.keyFiles.emplace_back(file);
    options.keyDirectory = TrustedKeyDirectory();
    return options;
}

const char* SignatureName(pvbundle::Signature signature)
{
    switch (signature) {
    case pvbundle::Signature::Trusted: return "trusted";
    case pvbundle::Signature::Unsigned: return "unsigned";
    case pvbundle::Signature::Untrusted: return "untrusted";
    }
    return "untrusted";
}

// Whether the settings file in dir names exactly the files the manifest
// lists, each in its role, and the series the manifest says; the first
// difference as an Error.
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

// Removes the bundles' private directories when a signal ends the program.
void RemoveAtFatalSignal() noexcept { pvbundle::RemovePrivateDirectoriesNow(); }

}  // namespace

fs::path TrustedKeyDirectory()
{
    const char* dir = std::getenv("PVREADER_TRUSTED_KEYS_DIR");
    return dir && dir[0] ? fs::path(dir) : fs::path(pvbundle::kDefaultTrustedKeyDirectory);
}

int BundleCreateCommand(const BundleOptions& opt)
{
    UpdateSettings settings;
    if (!CheckSettingsAndFiles(settings))
        return kExitFailed;

    pvbundle::CreateOptions create;
    create.series = settings.series;
    create.files.push_back({Role::Settings, kSettingsName});
    std::vector<std::string> names{kSettingsName};
    for (const auto& [role, name] : ConfiguredFiles(settings)) {
        const std::string roleName(pvbundle::RoleName(role));
        if (!pvbundle::IsPlainName(name)) {
            std::fprintf(stderr, "pvreader: %s (%s): a bundle holds only files named without a directory\n",
                         name.c_str(), roleName.c_str());
            return kExitFailed;
        }
        std::error_code ec;
        if (!fs::is_regular_file(fs::symlink_status(name, ec))) {
            std::fprintf(stderr, "pvreader: %s (%s): not a regular file\n", name.c_str(), roleName.c_str());
            return kExitFailed;
        }
        if (std::find(names.begin(), names.end(), name) != names.end()) {
            std::fprintf(stderr, "pvreader: %s (%s): named for two roles in the settings\n", name.c_str(),
                         roleName.c_str());
            return kExitFailed;
        }
        names.push_back(name);
        create.files.push_back({role, name});
    }
    if (!opt.key.empty())
        create.privateKey = opt.key;
    if (!opt.workOrder.empty())
        create.workOrder = opt.workOrder;
    if (!opt.serialsPath.empty()) {
        std::string error;
        create.serials = ReadSerials(opt.serialsPath, error);
        if (!create.serials) {
            std::fprintf(stderr, "pvreader: --serials %s\n", error.c_str());
            return kExitFailed;
        }
    }
    const auto created = pvbundle::Create(opt.output, create);
    if (!created) {
        std::fprintf(stderr, "pvreader: cannot make %s: %s\n", opt.output.c_str(), created.error().Message().c_str());
        return kExitFailed;
    }
    const pvbundle::Manifest& m = created->manifest;
    std::printf("%s: %zu files, series %d, firmware %s, bootloader %s\n", opt.output.c_str(), m.files.size(), m.series,
                m.firmwareVersion.c_str(), m.bootloaderVersion.c_str());
    std::printf("sha256 %s\n", created->bundleSha256.c_str());
    std::printf("%s\n", created->signer ? ("signed by " + *created->signer).c_str() : "not signed");
    return kExitOk;
}

int BundleShowCommand(const BundleOptions& opt)
{
    const auto trust = pvbundle::LoadTrustedKeys(Trust(opt.trust));
    if (!trust) {
        std::fprintf(stderr, "pvreader: trusted key %s\n", trust.error().Message().c_str());
        return kExitFailed;
    }
    process_signals::AtFatalSignal(RemoveAtFatalSignal);
    auto dir = pvbundle::PrivateDir::Make();
    if (!dir) {
        std::fprintf(stderr, "pvreader: %s\n", dir.error().Message().c_str());
        return kExitFailed;
    }
    // The archive and its files first, with no key; then the signature
    // against the trusted keys, which may refuse a bundle that is whole.
    auto whole = pvbundle::Open(opt.file, *dir, pvbundle::TrustStore{});
    if (!whole) {
        std::fprintf(stderr, "pvreader: bundle %s refused: %s\n", opt.file.c_str(), whole.error().Message().c_str());
        return kExitFailed;
    }
    pvbundle::Opened shown = *whole;
    std::optional<pvbundle::Error> refusal;
    if (!trust->keys.empty()) {
        auto checked = pvbundle::Open(opt.file, *dir, *trust);
        if (checked)
            shown = *checked;
        else
            refusal = checked.error();
    }
    if (!refusal)
        if (const auto disagree = SettingsAgree(shown))
            refusal = disagree;

    const pvbundle::Manifest& m = shown.manifest;
    if (opt.json) {
        nlohmann::ordered_json out = {
            {"file", opt.file},
            {"sha256", shown.bundleSha256},
            {"signature", SignatureName(shown.signature)},
            {"signer", shown.signer ? nlohmann::ordered_json(*shown.signer) : nlohmann::ordered_json(nullptr)},
            {"trusted_keys", trust->keys.size()},
            {"accepted", !refusal},
            {"refusal", refusal ? nlohmann::ordered_json(refusal->Message()) : nlohmann::ordered_json(nullptr)},
            {"manifest", nlohmann::ordered_json::parse(shown.manifestBytes)},
        };
        std::printf("%s\n", out.dump(2).c_str());
    } else {
        std::printf("Bundle:      %s\n", opt.file.c_str());
        std::printf("SHA-256:     %s\n", shown.bundleSha256.c_str());
        std::string signature = SignatureName(shown.signature);
        if (shown.signer)
            signature += " (signer " + *shown.signer + ")";
        std::printf("Signature:   %s\n", signature.c_str());
        std::printf("Series:      %d\n", m.series);
        std::printf("Firmware:    %s\n", m.firmwareVersion.c_str());
        std::printf("Bootloader:  %s\n", m.bootloaderVersion.c_str());
        std::printf("Created:     %s by %s\n", m.created.c_str(), m.creator.c_str());
        std::printf("Work order:  %s\n", m.workOrder ? m.workOrder->c_str() : "none");
        if (m.serials) {
            std::string all;
            for (const std::string& serial : *m.serials)
                all += (all.empty() ? "" : " ") + serial;
            std::printf("Serials:     %s\n", all.c_str());
        } else {
            std::printf("Serials:     any\n");
        }
        std::printf("Files:\n");
        for (const pvbundle::FileEntry& file : m.files)
            std::printf("  %-13s %-30s %10llu  %s\n", std::string(pvbundle::RoleName(file.role)).c_str(),
                        file.name.c_str(), static_cast<unsigned long long>(file.size), file.sha256.c_str());
        if (!refusal && shown.warning)
            std::printf("%s\n", shown.warning->c_str());
    }
    std::fflush(stdout);
    if (refusal) {
        std::fprintf(stderr, "pvreader: bundle %s refused: %s\n", opt.file.c_str(), refusal->Message().c_str());
        return kExitFailed;
    }
    return kExitOk;
}

BundleInUse::~BundleInUse()
{
    // Out of the private directory before it is removed.
    if (!startDirectory_.empty())
        (void)!chdir(startDirectory_.c_str());
}

bool BundleInUse::Start(const BundleSource& source)
{
    if (source.path.empty())
        return true;
    auto refuse = [&](const std::string& why) {
        std::fprintf(stderr, "pvreader: bundle %s refused: %s\n", source.path.c_str(), why.c_str());
        return false;
    };
    const auto trust = pvbundle::LoadTrustedKeys(Trust(source.trust));
    if (!trust) {
        std::fprintf(stderr, "pvreader: trusted key %s\n", trust.error().Message().c_str());
        return false;
    }
    process_signals::AtFatalSignal(RemoveAtFatalSignal);
    auto dir = pvbundle::PrivateDir::Make();
    if (!dir) {
        std::fprintf(stderr, "pvreader: %s\n", dir.error().Message().c_str());
        return false;
    }
    dir_.emplace(std::move(*dir));
    auto opened = pvbundle::Open(source.path, *dir_, *trust);
    if (!opened)
        return refuse(opened.error().Message());
    if (const auto disagree = SettingsAgree(*opened)) {
        dir_->Empty();
        return refuse(disagree->Message());
    }
    std::error_code ec;
    startDirectory_ = fs::current_path(ec);
    if (ec) {
        std::fprintf(stderr, "pvreader: cannot tell the working directory: %s\n", ec.message().c_str());
        return false;
    }
    if (chdir(dir_->path().c_str()) != 0) {
        std::fprintf(stderr, "pvreader: cannot enter %s: %s\n", dir_->path().c_str(), std::strerror(errno));
        startDirectory_.clear();
        return false;
    }
    if (opened->warning)
        std::fprintf(stderr, "pvreader: %s\n", opened->warning->c_str());
    const pvbundle::Manifest& m = opened->manifest;
    interlock_.firmware = m.firmwareVersion;
    interlock_.bootloader = m.bootloaderVersion;
    interlock_.workOrder = m.workOrder;
    interlock_.serials = m.serials;
    interlock_.allowOlder = source.allowOlder;
    interlock_.record = RecordBundle{opened->bundleSha256, m.workOrder.value_or(""), opened->signer.value_or("")};
    fileName_ = fs::path(source.path).filename().string();
    opened_.emplace(std::move(*opened));
    return true;
}

std::string BundleInUse::Description() const
{
    if (!opened_)
        return "";
    std::string text = "bundle " + fileName_ + "  sha256 " + opened_->bundleSha256.substr(0, 12) + "  " +
                       (opened_->signer ? "signed by trusted key " + *opened_->signer : "not signed by a trusted key");
    if (opened_->manifest.workOrder)
        text += "  work order " + *opened_->manifest.workOrder;
    return text;
}

std::string BundleInUse::Outside(const std::string& path) const
{
    if (startDirectory_.empty() || path.empty() || fs::path(path).is_absolute())
        return path;
    return (startDirectory_ / path).string();
}
