// The OCPP enumerations as the spool records, the machines and the handlers
// number them, in the build's OCPP version (TALVEND_OCPP 15 or 16): the
// position of each value in its enumeration of the version's service
// description. A value the version does not have is kNone; nothing is
// queued for it.
#pragma once

namespace ocpp {

inline constexpr int kNone = -1;

// The transactionId of a spooled MeterValues record taken outside any
// transaction: the message goes out without one.
inline constexpr int kNoTransaction = -1;

// The program of this build (its init script, what a factory reset ends).
inline constexpr const char *kProgram = TALVEND_OCPP == 15 ? "talvendv15" : "talvendv16";

// AuthorizationStatus (the same in both versions).
inline constexpr int kAuthAccepted = 0, kAuthBlocked = 1, kAuthExpired = 2, kAuthInvalid = 3, kAuthConcurrentTx = 4;

#if TALVEND_OCPP == 15
inline constexpr const char *kVersion = "1.5";
// ChargePointStatus
inline constexpr int kAvailable = 0, kOccupied = 1, kFaulted = 2, kUnavailable = 3, kReserved = 4;
inline constexpr int kPreparing = kNone, kCharging = kNone, kSuspendedEV = kNone, kSuspendedEVSE = kNone,
                     kFinishing = kNone;
inline constexpr int kStatusCount = 5;
// ChargePointErrorCode
inline constexpr int kConnectorLockFailure = 0, kHighTemperature = 1, kMode3Error = 2, kNoError = 3,
                     kPowerMeterFailure = 4, kPowerSwitchFailure = 5, kReaderFailure = 6, kResetFailure = 7,
                     kGroundFailure = 8, kOverCurrentFailure = 9, kUnderVoltage = 10, kWeakSignal = 11,
                     kOtherError = 12;
inline constexpr int kErrorCodeCount = 13;
// FirmwareStatus
inline constexpr int kDownloaded = 0, kDownloadFailed = 1, kInstallationFailed = 2, kInstalled = 3;
inline constexpr int kDownloading = kNone, kInstalling = kNone;
inline constexpr int kFirmwareStatusCount = 4;
// DiagnosticsStatus
inline constexpr int kUploaded = 0, kUploadFailed = 1, kUploading = kNone;
inline constexpr int kDiagnosticsStatusCount = 2;
#else
inline constexpr const char *kVersion = "1.6";
inline constexpr int kAvailable = 0, kPreparing = 1, kCharging = 2, kSuspendedEV = 3, kSuspendedEVSE = 4,
                     kFinishing = 5, kReserved = 6, kFaulted = 7, kUnavailable = 8;
inline constexpr int kOccupied = kNone;
inline constexpr int kStatusCount = 9;
inline constexpr int kConnectorLockFailure = 0, kEVCommunicationError = 1, kGroundFailure = 2,
                     kHighTemperature = 3, kInternalError = 4, kLocalListConflict = 5, kNoError = 6,
                     kOtherError = 7, kOverCurrentFailure = 8, kOverVoltage = 9, kPowerMeterFailure = 10,
                     kPowerSwitchFailure = 11, kReaderFailure = 12, kResetFailure = 13, kUnderVoltage = 14,
                     kWeakSignal = 15;
inline constexpr int kMode3Error = kNone;
inline constexpr int kErrorCodeCount = 16;
inline constexpr int kDownloaded = 0, kDownloadFailed = 1, kDownloading = 2, kInstallationFailed = 6,
                     kInstalled = 7, kInstalling = 8;
inline constexpr int kFirmwareStatusCount = 14;
inline constexpr int kUploaded = 1, kUploadFailed = 2, kUploading = 3;
inline constexpr int kDiagnosticsStatusCount = 4;
#endif

}  // namespace ocpp
