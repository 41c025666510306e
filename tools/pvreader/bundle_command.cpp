/*
 * Carries out the bundle create and bundle show commands and reports the bundle a station uses.
 * Create checks the settings and every configured image, then hands the list, headed by the
 * settings file, to pvbundle::Create and prints a summary. Show opens the bundle once with no key
 * to check the archive, opens it again against the trusted keys when any are loaded, then checks
 * the settings inside. It prints the result as text or JSON and exits with failure when any step
 * refused the bundle. BundleInUse::Start opens a bundle through WorkingBundle and keeps its rules,
 * and BundleLine gives the one-line summary.
 */
#include "bundle_command.h"
#include "command_support.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/update_engine.h"
#include "engine/working_bundle.h"
#include "line/turn.h"

namespace fs = std::filesystem;
using pvbundle::Role;

namespace {

constexpr const char* kSettingsName = kSettingsFileName;

// Why a file the settings name cannot go into a bundle, and what to do.
std::string NotAnImage(const fs::file_status& status)
{
    // The error_code form does not throw. If the working directory cannot be found, here is left
    // empty.
    std::error_code ec;
    const std::string here = fs::current_path(ec).string();
    const std::string fix = "; put the image file itself in " + here + ", or name the right file in the [Files] "
                            "section of " + std::string(kSettingsName);
    // The status comes from symlink_status, so a link is reported as a link rather than as the
    // file it points to.
    switch (status.type()) {
    case fs::file_type::not_found:
        return "no such file in " + here + fix;
    case fs::file_type::symlink:
        return "a symbolic link, which a bundle does not follow" + fix;
    case fs::file_type::directory:
        return "a directory, not an image file" + fix;
    default:
        return "not a regular file (a device, FIFO or socket)" + fix;
    }
}

const char* SignatureName(pvbundle::Signature signature)
{
    switch (signature) {
    case pvbundle::Signature::Trusted: return "trusted";
    case pvbundle::Signature::Unsigned: return "unsigned";
    case pvbundle::Signature::Untrusted: return "untrusted";
    }
    // Reached only for a value outside the three enumerators.
    return "untrusted";
}

}  // namespace

int BundleCreateCommand(const BundleOptions& opt)
{
    UpdateSettings settings;
    if (!CheckSettingsAndFiles(settings))
        return kExitFailed;

    pvbundle::CreateOptions create;
    create.series = settings.series;
    // The settings file always comes first and is already in names. An image given the settings
    // file's own name is therefore refused as named twice.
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
        // symlink_status does not follow links and, with ec, does not throw. A missing name gives
        // not_found, which is_regular_file rejects.
        const fs::file_status status = fs::symlink_status(name, ec);
        if (!fs::is_regular_file(status)) {
            std::fprintf(stderr, "pvreader: %s (%s): %s\n", name.c_str(), roleName.c_str(),
                         NotAnImage(status).c_str());
            return kExitFailed;
        }
        // Two roles naming the same file are refused rather than packed twice.
        if (std::find(names.begin(), names.end(), name) != names.end()) {
            std::fprintf(stderr, "pvreader: %s (%s): named for two roles in the settings\n", name.c_str(),
                         roleName.c_str());
            return kExitFailed;
        }
        names.push_back(name);
        create.files.push_back({role, name});
    }
    // Empty strings leave the optional key and work order unset.
    if (!opt.key.empty())
        create.privateKey = opt.key;
    if (!opt.workOrder.empty())
        create.workOrder = opt.workOrder;
    if (!opt.serialsPath.empty()) {
        std::string error;
        // On failure ReadSerials returns nothing and fills error, which is then printed after the
        // option name.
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
    // The temporary string built for the signer lives to the end of the full expression, so its
    // c_str stays valid during printf.
    std::printf("%s\n", created->signer ? ("signed by " + *created->signer).c_str() : "not signed");
    return kExitOk;
}

int BundleShowCommand(const BundleOptions& opt)
{
    const auto trust = pvbundle::LoadTrustedKeys(TrustedKeys(opt.trust));
    if (!trust) {
        std::fprintf(stderr, "pvreader: trusted key %s\n", trust.error().Message().c_str());
        return kExitFailed;
    }
    // Keys that were ignored are reported but do not stop the command.
    for (const std::string& ignored : trust->ignored)
        std::fprintf(stderr, "pvreader: %s\n", ignored.c_str());
    RemoveBundlesAtFatalSignal();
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
    // The keyless result is kept when the keyed open fails, so the details still print alongside
    // the refusal.
    pvbundle::Opened shown = *whole;
    std::optional<pvbundle::Error> refusal;
    // With no trusted keys loaded, only the keyless open counts and no signature is demanded here.
    if (!trust->keys.empty()) {
        auto checked = pvbundle::Open(opt.file, *dir, *trust);
        if (checked)
            shown = *checked;
        else
            refusal = checked.error();
    }
    // The settings are checked only when the signature did not already refuse the bundle, so only
    // one refusal is reported.
    if (!refusal)
        if (const auto disagree = SettingsAgree(shown))
            refusal = disagree;

    const pvbundle::Manifest& m = shown.manifest;
    if (opt.json) {
        // ordered_json keeps the keys in the order written. The manifest is parsed from its stored
        // bytes so it appears as nested JSON, and signer and refusal become null when absent.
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
        // With no serial list, the bundle is shown as fitting any serial.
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
        // The bundle's warning is printed only for an accepted bundle.
        if (!refusal && shown.warning)
            std::printf("%s\n", shown.warning->c_str());
    }
    // stdout is flushed before the refusal goes to stderr, so on a shared terminal the report
    // comes first.
    std::fflush(stdout);
    if (refusal) {
        std::fprintf(stderr, "pvreader: bundle %s refused: %s\n", opt.file.c_str(), refusal->Message().c_str());
        return kExitFailed;
    }
    return kExitOk;
}

bool BundleInUse::Start(const BundleSource& source)
{
    // An empty path means no bundle is used. That counts as success, and bundle_, rules_ and
    // allowOlder_ are left untouched.
    if (source.path.empty())
        return true;
    const bool started = bundle_.Start(source.path, TrustedKeys(source.trust));
    // Ignored keys are reported whether or not the start succeeded.
    for (const std::string& ignored : bundle_.ignoredKeys())
        std::fprintf(stderr, "pvreader: %s\n", ignored.c_str());
    if (!started) {
        // A refused bundle is named in the message, while other problems print their text alone.
        if (bundle_.problem() == WorkingBundle::Problem::Refused)
            std::fprintf(stderr, "pvreader: bundle %s refused: %s\n", source.path.c_str(),
                         bundle_.problemText().c_str());
        else
            std::fprintf(stderr, "pvreader: %s\n", bundle_.problemText().c_str());
        return false;
    }
    const pvbundle::Opened& opened = bundle_.opened();
    if (opened.warning)
        std::fprintf(stderr, "pvreader: %s\n", opened.warning->c_str());
    // The rules and the older-version allowance are taken only after a successful start.
    rules_ = RulesOf(bundle_);
    allowOlder_ = source.allowOlder;
    return true;
}

std::string BundleInUse::Description() const { return BundleLine(bundle_); }

std::string BundleLine(const WorkingBundle& bundle)
{
    // Returns an empty string when no bundle is active.
    if (!bundle.active())
        return "";
    const pvbundle::Opened& opened = bundle.opened();
    // Builds "bundle NAME  sha256 " with the first 12 characters of the digest, then either the
    // signer's short fingerprint or "not signed by a trusted key", with the parts joined by two
    // spaces.
    std::string text = "bundle " + bundle.archive().filename().string() + "  sha256 " +
                       opened.bundleSha256.substr(0, 12) + "  " +
                       (opened.signer ? "signed by trusted key " + pvbundle::ShortFingerprint(*opened.signer)
                                      : "not signed by a trusted key");
    if (opened.manifest.workOrder)
        text += "  work order " + *opened.manifest.workOrder;
    return text;
}
