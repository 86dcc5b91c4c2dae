/*
 * Gives the kernel's modules one set of names for the result codes they hand back to the guest.
 * Each code has its top bit set, so the same 32 bits are negative when read as signed, and an
 * operation returning either an id or an error can be tested by sign. as_signed makes that
 * conversion; operations returning an unsigned result use the constants directly, with 0 for
 * success.
 */
#pragma once
// PSP kernel error codes, as the guest sees them in v0.

#include <cstdint>

namespace kelvra2::kernel {

inline constexpr std::uint32_t kErrorIllegalContext = 0x80020064;
inline constexpr std::uint32_t kErrorIllegalInterrupt = 0x80020065;
inline constexpr std::uint32_t kErrorInterruptHandlerTaken = 0x80020067;
inline constexpr std::uint32_t kErrorNoInterruptHandler = 0x80020068;
inline constexpr std::uint32_t kErrorIllegalArgument = 0x800200D2;
inline constexpr std::uint32_t kErrorIllegalMemoryBlockType = 0x800200D8;
// As a signed return value this is -2147352176, which cannot be confused with an object id, since
// ids count up from 256.
inline constexpr std::uint32_t kErrorNoMemory = 0x80020190;
inline constexpr std::uint32_t kErrorIllegalAttribute = 0x80020191;
inline constexpr std::uint32_t kErrorIllegalEntry = 0x80020192;
inline constexpr std::uint32_t kErrorIllegalPriority = 0x80020193;
inline constexpr std::uint32_t kErrorIllegalStackSize = 0x80020194;
inline constexpr std::uint32_t kErrorIllegalThread = 0x80020197;
inline constexpr std::uint32_t kErrorUnknownThread = 0x80020198;
inline constexpr std::uint32_t kErrorUnknownCallback = 0x800201A1;
// Also the initial exit status of a thread record, so a thread that has not yet ended already
// holds an error there.
inline constexpr std::uint32_t kErrorThreadDormant = 0x800201A2;
inline constexpr std::uint32_t kErrorThreadNotDormant = 0x800201A4;
inline constexpr std::uint32_t kErrorCannotWait = 0x800201A7;
inline constexpr std::uint32_t kErrorWaitTimeout = 0x800201A8;
inline constexpr std::uint32_t kErrorThreadTerminated = 0x800201AC;
inline constexpr std::uint32_t kErrorUnknownMemoryBlock = 0x800201B6;

// Power-service codes.
inline constexpr std::uint32_t kErrorPowerSlotTaken = 0x80000022;
// The power codes carry 0x8000 in their upper half where the thread codes carry 0x8002, so a check
// for one group misses the other.
inline constexpr std::uint32_t kErrorPowerUnknownCallback = 0x80000100;
inline constexpr std::uint32_t kErrorPowerIllegalSlot = 0x80000102;

// Semaphores, event flags, fixed-size pools and the volatile-memory lock.
inline constexpr std::uint32_t kErrorInvalidPointer = 0x80000103;
inline constexpr std::uint32_t kErrorInvalidMode = 0x80000107;
inline constexpr std::uint32_t kErrorIllegalAddress = 0x800200D3;
inline constexpr std::uint32_t kErrorIllegalWaitMode = 0x80020195;
inline constexpr std::uint32_t kErrorUnknownSemaphore = 0x80020199;
inline constexpr std::uint32_t kErrorUnknownEventFlag = 0x8002019A;
inline constexpr std::uint32_t kErrorUnknownFixedPool = 0x8002019D;
inline constexpr std::uint32_t kErrorSemaphoreOverflow = 0x800201AE;
// Same value as kErrorSemaphoreOverflow. Only the call that returned it tells the two apart, and a
// switch cannot list both as cases.
inline constexpr std::uint32_t kErrorVolatileMemoryNotLocked = 0x800201AE;
inline constexpr std::uint32_t kErrorEventFlagNoMultipleWaiters = 0x800201B0;
inline constexpr std::uint32_t kErrorEventFlagZeroPattern = 0x800201B1;
inline constexpr std::uint32_t kErrorWaitDeleted = 0x800201B5;
inline constexpr std::uint32_t kErrorIllegalMemorySize = 0x800201B7;
inline constexpr std::uint32_t kErrorIllegalCount = 0x800201BD;
// The upper half is 0x802B, unlike the rest of this group, so test for it by its full value.
inline constexpr std::uint32_t kErrorVolatileMemoryInUse = 0x802B0200;

// System parameters and utility modules.
inline constexpr std::uint32_t kErrorUtilityInvalidParameterId = 0x80110103;
inline constexpr std::uint32_t kErrorUtilityUnknownModule = 0x80111101;
inline constexpr std::uint32_t kErrorUtilityModuleLoaded = 0x80111102;
inline constexpr std::uint32_t kErrorUtilityModuleNotLoaded = 0x80111103;

// A PSP error code as the signed value of operations that return an id or an
// error.
constexpr std::int32_t as_signed(std::uint32_t code) { return static_cast<std::int32_t>(code); }

}  // namespace kelvra2::kernel
