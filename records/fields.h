// The names of a record's fields in the system journal: one list for the
// program that writes entries and the report that reads them back.
#pragma once

namespace pvfield {

inline constexpr const char* kStation = "PV_STATION";
inline constexpr const char* kProgram = "PV_PROGRAM";
inline constexpr const char* kPort = "PV_PORT";
inline constexpr const char* kLabel = "PV_LABEL";
inline constexpr const char* kSerial = "PV_SERIAL";
inline constexpr const char* kProductId = "PV_PRODUCT_ID";
inline constexpr const char* kFirmwareBefore = "PV_FIRMWARE_BEFORE";
inline constexpr const char* kFirmwareAfter = "PV_FIRMWARE_AFTER";
inline constexpr const char* kBootBefore = "PV_BOOT_BEFORE";
inline constexpr const char* kBootAfter = "PV_BOOT_AFTER";
inline constexpr const char* kResult = "PV_RESULT";
inline constexpr const char* kStep = "PV_STEP";
inline constexpr const char* kKind = "PV_KIND";
inline constexpr const char* kDetail = "PV_DETAIL";
inline constexpr const char* kDurationMs = "PV_DURATION_MS";
inline constexpr const char* kImage = "PV_IMAGE";
inline constexpr const char* kBundleSha256 = "PV_BUNDLE_SHA256";
inline constexpr const char* kWorkOrder = "PV_WORK_ORDER";
inline constexpr const char* kSigner = "PV_SIGNER";

}  // namespace pvfield
