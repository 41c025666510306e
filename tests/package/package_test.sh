#!/bin/sh
# The install tree and the Debian package of a built tree:
#   package_test.sh BUILD_DIR WITH_GUI(ON|OFF)
# installs into a temporary prefix and checks the files; builds the package
# once with CPack, unpacks it with dpkg-deb into a temporary root, checks its
# files, control data and scripts, and runs its console program there in an
# empty directory, which must print the settings mismatch line.
set -eu

fail() { echo "FAIL: $*" >&2; exit 1; }

build=$1
gui=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/pv-package.XXXXXX")
trap 'rm -rf "$work"' EXIT

# The files of an installed updater under the prefix $1.
check_tree() {
    root=$1
    pages="PVSeriesFirmwareUpdaterConsole pvreader"
    files="bin/PVSeriesFirmwareUpdaterConsole bin/pvreader lib/udev/rules.d/70-pv-series-readers.rules
           lib/systemd/catalog/pvreader.catalog lib/tmpfiles.d/pv-series-firmware-updater.conf
           lib/systemd/system/pvreader-station.service lib/sysusers.d/pvreader.conf
           share/dbus-1/system.d/org.pvseries.Station1.conf share/dbus-1/interfaces/org.pvseries.Station1.xml
           share/polkit-1/actions/org.pvseries.station.policy
           share/doc/pv-series-firmware-updater/changelog.Debian.gz"
    if [ "$gui" = ON ]; then
        pages="$pages PVSeriesFirmwareUpdater"
        files="$files bin/PVSeriesFirmwareUpdater
               share/applications/pv-series-firmware-updater.desktop
               share/icons/hicolor/scalable/apps/pv-series-firmware-updater.svg
               share/icons/hicolor/48x48/apps/pv-series-firmware-updater.png
               share/mime/packages/pv-series-firmware-bundle.xml"
    fi
    for p in $pages; do
        files="$files share/man/man1/$p.1.gz"
    done
    for f in $files; do
        [ -f "$root/$f" ] || fail "$root: no $f"
    done
    check_manuals "$root" $pages
    if [ "$gui" = ON ]; then
        desktop-file-validate "$root/share/applications/pv-series-firmware-updater.desktop" \
            || fail "$root: the desktop entry does not validate"
        # A double click on a bundle opens the dialog: the entry's file type
        # is one the package installs.
        type=$(sed -n 's/^MimeType=\([^;]*\);.*/\1/p' "$root/share/applications/pv-series-firmware-updater.desktop")
        [ -n "$type" ] && grep -q "<mime-type type=\"$type\">" "$root/share/mime/packages/pv-series-firmware-bundle.xml" \
            || fail "$root: the desktop entry's file type '$type' is not installed"
    fi
    for f in bin/PVSeriesFirmwareUpdaterConsole bin/pvreader; do
        [ -x "$root/$f" ] || fail "$root: $f is not executable"
    done
    found=$(find "$root" -name 'pvreader-sim*' -o -name '*.a' -o -name '*test*' | head -n 1)
    [ -z "$found" ] || fail "$root: holds $found"
    cmp "$root/lib/udev/rules.d/70-pv-series-readers.rules" "$here/../../packaging/70-pv-series-readers.rules" \
        || fail "$root: the udev rule differs from packaging/"
    cmp "$root/lib/systemd/catalog/pvreader.catalog" "$here/../../packaging/pvreader.catalog" \
        || fail "$root: the message catalog differs from packaging/"
    # The lock folder: root's, the readers' group's, closed to others.
    grep -qx 'd /run/lock/pvreader 3770 root plugdev -' "$root/lib/tmpfiles.d/pv-series-firmware-updater.conf" \
        || fail "$root: the tmpfiles.d entry of the lock folder is not root:plugdev 3770"
    # The station service's hardening as systemd rates it: exposure 2.5 or less.
    command -v systemd-analyze >/dev/null 2>&1 || fail "systemd-analyze is needed (Debian package systemd)"
    systemd-analyze security --offline=true --threshold=25 "$root/lib/systemd/system/pvreader-station.service" \
        >"$work/security.txt" 2>&1 \
        || { cat "$work/security.txt" >&2; fail "$root: the station unit's exposure is above 2.5"; }
    # journalctl builds its catalog index from it: six messages, one per ending.
    if command -v journalctl >/dev/null 2>&1; then
        catalog_root=$(mktemp -d "$work/catalog.XXXXXX")
        mkdir -p "$catalog_root/usr/lib/systemd/catalog"
        cp "$root/lib/systemd/catalog/pvreader.catalog" "$catalog_root/usr/lib/systemd/catalog/"
        journalctl --root="$catalog_root" --update-catalog || fail "$root: journalctl cannot read the catalog"
        listed=$(journalctl --root="$catalog_root" --list-catalog | grep -c ' pv-series-firmware-updater: ')
        [ "$listed" = 6 ] || fail "$root: the catalog index lists $listed of the 6 messages"
    fi
}
here=$(cd "$(dirname "$0")" && pwd)

# The compressed manual pages under $1 (the rest: page names): whole gzip
# streams, roff that groff reads without a warning, and pvreader's page
# naming every command its usage text lists.
check_manuals() {
    root=$1
    shift
    for p in "$@"; do
        page="$root/share/man/man1/$p.1.gz"
        gzip -t "$page" || fail "$page is not a whole gzip stream"
        warnings=$(gzip -dc "$page" | groff -man -ww -z 2>&1)
        [ -z "$warnings" ] || fail "$page: groff warns: $warnings"
        # At 80 columns no line is longer, and the header keeps a blank on
        # each side of its middle field (groff squeezes a header that does
        # not fit into exactly 80 columns instead).
        shown=$(gzip -dc "$page" | groff -man -Tascii -rLL=80n -rLT=80n -P-cbou 2>/dev/null)
        long=$(echo "$shown" | awk 'length > 80' | head -n 1)
        [ -z "$long" ] || fail "$page: wider than 80 columns: $long"
        echo "$shown" | head -n 1 | grep -Eq '^[^ ]+\(1\)  +[^ ].*[^ ]  +[^ ]+\(1\)$' \
            || fail "$page: header squeezed at 80 columns: $(echo "$shown" | head -n 1)"
    done
    commands=$("$root/bin/pvreader" --help | sed -n '/^Commands:/,/^$/p' | awk '/^  [a-z]/ {print $1}')
    [ -n "$commands" ] || fail "pvreader --help lists no commands"
    for c in $commands; do
        gzip -dc "$root/share/man/man1/pvreader.1.gz" | grep -Eq "^\.BR? $c( |\$)" \
            || fail "pvreader.1 does not describe the command $c"
    done
}

cmake --install "$build" --prefix "$work/prefix" >/dev/null || fail "cmake --install failed"
check_tree "$work/prefix"

cpack --config "$build/CPackConfig.cmake" -B "$work/cpack" >"$work/cpack.log" 2>&1 \
    || { cat "$work/cpack.log"; fail "cpack failed"; }
deb=$(ls "$work"/cpack/*.deb)
[ "$(echo "$deb" | wc -l)" = 1 ] || fail "not one package: $deb"

# Debian's checks: nothing but the copyright file, whose licence is the
# product owner's to choose (README, Installing).
if command -v lintian >/dev/null 2>&1; then
    lintian --fail-on error,warning --suppress-tags no-copyright-file "$deb" >"$work/lintian.log" 2>&1 \
        || { cat "$work/lintian.log"; fail "lintian reports more than the copyright file"; }
else
    echo "lintian not installed: Debian's checks skipped"
fi

dpkg-deb -x "$deb" "$work/root"
check_tree "$work/root/usr"
[ "$(dpkg-deb -f "$deb" Package)" = pv-series-firmware-updater ] || fail "package name"
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for lib in libusb-1.0-0 libudev1 libc6 libstdc++6; do
    echo "$depends" | grep -q "$lib" || fail "Depends lacks $lib"
done
if [ "$gui" = ON ]; then
    echo "$depends" | grep -q libqt6widgets6 || fail "Depends lacks libqt6widgets6"
fi
dpkg-deb -e "$deb" "$work/control"
[ -x "$work/control/postinst" ] || fail "no executable postinst"
grep -q 'udevadm control --reload-rules && udevadm trigger' "$work/control/postinst" || fail "postinst reloads no rules"
grep -q '/run/udev/control' "$work/control/postinst" || fail "postinst does not look for a running udev"
grep -q 'mkdir -p /etc/pvreader/trusted-keys' "$work/control/postinst" || fail "postinst makes no trusted key directory"
grep -q 'journalctl --update-catalog' "$work/control/postinst" || fail "postinst does not index the message catalog"
grep -q 'journalctl --update-catalog' "$work/control/postrm" || fail "postrm does not index the message catalog"

mkdir "$work/empty"
out=$(cd "$work/empty" && "$work/root/usr/bin/PVSeriesFirmwareUpdaterConsole") || fail "the console exited $?"
echo "$out" | grep -qx 'Mismatch or unrecognized firmware in the ./PVSeriesFirmwareUpdater.ini file' \
    || fail "the packaged console printed: $out"
version=$("$work/root/usr/bin/PVSeriesFirmwareUpdaterConsole" --version)
[ "$version" = "PV/LX2/HN SeriesFirmwareUpdater SW40718 Revision G" ] || fail "--version printed: $version"
echo "package: ok ($(basename "$deb"))"
