/*
 * Registers the bundle command with its create and show subcommands, and the --bundle, --trust and
 * --allow-older options that update and station share, all through CLI11. A chosen subcommand
 * records itself in line.command from its final callback, and parsed values land in line.bundle or
 * the given BundleSource, so both must outlive parsing. CheckBundleSource belongs after parsing,
 * since the dependency between these options is only visible once all are read.
 */
#include "bundle_options.h"

namespace {

constexpr char kBundleFooter[] =
    "A bundle is one tar file that holds PVSeriesFirmwareUpdater.ini, the images\n"
    "it names, manifest.json (each file's role, size and SHA-256, the series and\n"
    "versions, optional work order and serial numbers) and, when signed with an\n"
    "Ed25519 key (openssl genpkey -algorithm ed25519), manifest.sig.\n"
    "Trusted public keys: every --trust PUB.pem and each *.pem file in\n"
    "/etc/pvreader/trusted-keys (or $PVREADER_TRUSTED_KEYS_DIR).\n"
    "Exit status: 0 success, 1 failure or bundle refused, 2 usage error.";

// A CLI11 validator accepts by returning an empty string; this one refuses only an empty value,
// such as --output "", and gives every option that uses it the same message.
const CLI::Validator kNamed([](std::string& name) -> std::string { return name.empty() ? "needs a FILE" : ""; },
                            "", "file");

}  // namespace

void AddBundleCommand(CLI::App& app, CommandLine& line)
{
    CLI::App* bundle = app.add_subcommand("bundle",
                                          "make a signed firmware bundle or show one");
    bundle->group("Commands");
    bundle->set_help_flag("-h,--help", "show this help");
    // Exactly one of create or show must follow bundle.
    bundle->require_subcommand(1);
    bundle->footer(kBundleFooter);

    CLI::App* create = bundle->add_subcommand("create",
                                              "make a bundle of PVSeriesFirmwareUpdater.ini and\n"
                                              "the images it names, in the working directory");
    create->set_help_flag("-h,--help", "show this help");
    create->footer(kBundleFooter);
    // The callback captures line by reference and runs only when create was given on the command
    // line.
    create->final_callback([&line] { line.command = Command::BundleCreate; });
    create->add_option("-o,--output", line.bundle.output, "write the bundle to FILE (replaced whole)")
        ->type_name("FILE")
        ->required()
        ->check(kNamed);
    create->add_option("--key", line.bundle.key, "sign it with the Ed25519 private key in KEY.pem")
        ->type_name("KEY.pem")
        ->check(kNamed);
    create->add_option("--work-order", line.bundle.workOrder, "the work order the bundle is for")
        ->type_name("ID")
        ->check(kNamed);
    create->add_option("--serials", line.bundle.serialsPath,
                       "the serial numbers of the readers it is for,\none a line")
        ->type_name("FILE")
        ->check(kNamed);

    CLI::App* show = bundle->add_subcommand("show", "verify a bundle and show its manifest");
    show->set_help_flag("-h,--help", "show this help");
    show->footer(kBundleFooter);
    show->final_callback([&line] { line.command = Command::BundleShow; });
    // The empty type name keeps the help from printing a type after the positional FILE.
    show->add_option("FILE", line.bundle.file, "the bundle")->type_name("")->required()->check(kNamed);
    show->add_option("--trust", line.bundle.trust, "trust the Ed25519 public key in PUB.pem; may\nbe given more than once")
        ->type_name("PUB.pem")
        ->check(kNamed);
    show->add_flag("--json", line.bundle.json, "the manifest and the verification as one JSON\nobject");
}

void AddBundleSource(CLI::App& command, BundleSource& source)
{
    command.add_option("--bundle", source.path,
                       "take the settings and images from the bundle FILE,\nverified before any reader is looked at")
        ->type_name("FILE")
        ->check(kNamed);
    command.add_option("--trust", source.trust,
                       "trust the Ed25519 public key in PUB.pem; may\nbe given more than once")
        ->type_name("PUB.pem")
        ->check(kNamed);
    command.add_flag("--allow-older", source.allowOlder,
                     "update also a reader whose firmware or\nbootloader is newer than the bundle's");
}

void CheckBundleSource(const BundleSource& source)
{
    // kNamed refuses an empty --bundle value, so an empty source.path here means --bundle was not
    // given at all.
    if (source.path.empty() && !source.trust.empty())
        throw CLI::ValidationError("--trust needs --bundle");
    if (source.path.empty() && source.allowOlder)
        throw CLI::ValidationError("--allow-older needs --bundle");
}
