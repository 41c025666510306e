// A firmware bundle as the programs that update readers use it: opened and
// verified whole (every entry against the manifest, the signature against the
// trusted keys), its settings file checked against its manifest, and its
// private directory made the working directory, so that the engine reads the
// settings and images there by the names the settings give. Nothing here
// looks at a reader.
#pragma once

#include <filesystem>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "bundle/bundle.h"
#include "engine/update_settings.h"

// The directory of trusted public keys: $PVREADER_TRUSTED_KEYS_DIR when set,
// else /etc/pvreader/trusted-keys.
std::filesystem::path TrustedKeyDirectory();

// The trusted keys: each of keyFiles and every *.pem in TrustedKeyDirectory().
pvbundle::TrustOptions TrustedKeys(const std::vector<std::string>& keyFiles);

// Makes a signal that ends the program remove every bundle's private
// directory first.
void RemoveBundlesAtFatalSignal();

// Each file the settings name, with its role, in the order of the [Files] keys.
std::vector<std::pair<pvbundle::Role, std::string>> ConfiguredFiles(const UpdateSettings& settings);

// Whether the settings file in the opened bundle's directory names exactly
// the files its manifest lists, each in its role, and the series the manifest
// says; the first difference as an Error.
std::optional<pvbundle::Error> SettingsAgree(const pvbundle::Opened& opened);

// The bundle a run works from. Start opens it into a private directory (mode
// 0700) and enters that directory; the object's end goes back to the start
// directory and removes the private one, which a signal that ends the program
// removes as well.
class WorkingBundle {
public:
    // Why Start failed: a trusted key that cannot be read, the bundle refused,
    // or the private directory that cannot be made or entered.
    enum class Problem { None, TrustedKey, Refused, Directory };

    WorkingBundle() = default;
    ~WorkingBundle();
    WorkingBundle(const WorkingBundle&) = delete;
    WorkingBundle& operator=(const WorkingBundle&) = delete;

    // Opens and verifies archive with the given trusted keys, then enters its
    // directory. False on failure: problem() says which, problemText() says
    // what (for Refused: the entry and the reason; for TrustedKey:
    // "trusted key FILE: reason").
    bool Start(const std::filesystem::path& archive, const pvbundle::TrustOptions& trust);

    // Start in two steps, for a program that checks a new bundle while it
    // still works from another: Open verifies the archive (or the bytes a
    // caller read from it, named as archive says) into a private directory
    // without entering it; Enter makes that directory the working directory.
    // Each is false on failure, as Start. opened() is valid after Open.
    bool Open(const std::filesystem::path& archive, const pvbundle::TrustOptions& trust);
    bool OpenBytes(std::span<const std::uint8_t> bytes, const std::filesystem::path& archive,
                   const pvbundle::TrustOptions& trust);
    bool Enter();

    bool active() const { return opened_.has_value(); }
    // Whether Enter (or Start) made the bundle's directory the working one.
    bool entered() const { return !startDirectory_.empty(); }
    Problem problem() const { return problem_; }
    const std::string& problemText() const { return problemText_; }
    // The trusted keys Start ignored, one line each (see pvbundle::TrustStore),
    // for the program to show whether or not Start succeeded.
    const std::vector<std::string>& ignoredKeys() const { return ignoredKeys_; }
    // The verified bundle; active() only.
    const pvbundle::Opened& opened() const { return *opened_; }
    // The archive Start was given.
    const std::filesystem::path& archive() const { return archive_; }
    // The directory the program was started in; empty while not active.
    const std::filesystem::path& startDirectory() const { return startDirectory_; }
    // A relative path as the start directory means it; unchanged while not
    // active.
    std::string Outside(const std::string& path) const;

private:
    bool Fail(Problem problem, std::string text);
    bool Verified(pvbundle::Result<pvbundle::Opened> opened);
    bool MakeDirectory(const pvbundle::TrustOptions& trustOptions, std::optional<pvbundle::TrustStore>& trust);

    std::filesystem::path archive_;
    std::optional<pvbundle::PrivateDir> dir_;
    std::optional<pvbundle::Opened> opened_;
    std::filesystem::path startDirectory_;
    Problem problem_ = Problem::None;
    std::string problemText_;
    std::vector<std::string> ignoredKeys_;
};
