// pvreader bundle create and bundle show, and the bundle that update and
// station take their settings and images from.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "bundle/bundle.h"
#include "engine/working_bundle.h"
#include "line/gate.h"
#include "options.h"

// bundle create: the settings file of the working directory and the images it
// names, checked as an update checks them, written to opt.output.
int BundleCreateCommand(const BundleOptions& opt);
// bundle show: the bundle verified, then its manifest; exit status 1 when the
// bundle would be refused.
int BundleShowCommand(const BundleOptions& opt);

// The operator's line for a verified bundle, as BundleInUse::Description.
std::string BundleLine(const WorkingBundle& bundle);

// A verified bundle in use by update or station. Start opens and verifies it
// completely in a private directory (mode 0700), checks that its settings
// file names the files its manifest lists, and makes that directory the
// working directory, so that the engine reads the settings and images there
// under the names the settings give. Session logs and the report go where the
// program was started (Outside). The directory is removed with this object,
// and at once by a signal that ends the program.
class BundleInUse {
public:
    BundleInUse() = default;
    BundleInUse(const BundleInUse&) = delete;
    BundleInUse& operator=(const BundleInUse&) = delete;

    // Nothing to do for an empty source. False after a refusal, told on
    // standard error in one line that names the entry and the reason.
    bool Start(const BundleSource& source);
    bool active() const { return bundle_.active(); }
    // The directory the program was started in; empty without a bundle.
    const std::filesystem::path& startDirectory() const { return bundle_.startDirectory(); }
    // A relative path named on the command line, as the start directory
    // meant it; unchanged without a bundle.
    std::string Outside(const std::string& path) const { return bundle_.Outside(path); }
    // What the bundle asks of each reader; null without a bundle.
    const BundleRules* rules() const { return rules_ ? &*rules_ : nullptr; }
    // --allow-older: the bundle may take readers back to older versions.
    bool allowOlder() const { return allowOlder_; }
    // One line for the operator: "bundle fw.pvb  sha256 1a2b3c4d5e6f  signed
    // by trusted key <short fingerprint>" (or "not signed by a trusted key"),
    // with the work order when it has one; empty without a bundle.
    std::string Description() const;

private:
    WorkingBundle bundle_;
    std::optional<BundleRules> rules_;
    bool allowOlder_ = false;
};
