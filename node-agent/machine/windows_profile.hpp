#pragma once
// The Windows reader of the hardware profile: fixed PowerShell scripts (CIM queries and one
// registry read) whose output is mapped onto the hello's records. Portable: the scripts run
// through a CommandRunner, so the mapping is tested here on canned output.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "machine/hardware.hpp"

namespace ostrel {

// A script that never ends must not hang start-up: it is killed and gives nothing.
inline constexpr std::chrono::seconds POWERSHELL_TIME_LIMIT{30};

namespace windows_scripts {
inline constexpr std::string_view kCpu =
    "Get-CimInstance Win32_Processor | Select-Object -First 1 "
    "Name,NumberOfCores,NumberOfLogicalProcessors,MaxClockSpeed | ConvertTo-Json -Compress";
inline constexpr std::string_view kTotalMemory =
    "Get-CimInstance Win32_ComputerSystem | Select-Object -ExpandProperty TotalPhysicalMemory";
inline constexpr std::string_view kFreeMemory =
    "Get-CimInstance Win32_OperatingSystem | Select-Object -ExpandProperty FreePhysicalMemory";
inline constexpr std::string_view kAdapters =
    "Get-CimInstance Win32_VideoController | Select-Object Name,AdapterRAM,DriverVersion | ConvertTo-Json -Compress";
inline constexpr std::string_view kVideoMemory =
    R"(Get-ChildItem 'HKLM:\SYSTEM\CurrentControlSet\Control\Class\{4d36e968-e325-11ce-bfc1-08002be10318}' )"
    R"(-ErrorAction SilentlyContinue | ForEach-Object { $_.GetValue('HardwareInformation.qwMemorySize') } | )"
    R"(Where-Object { $_ } | Measure-Object -Maximum | Select-Object -ExpandProperty Maximum)";
inline constexpr std::string_view kDisks =
    "Get-CimInstance Win32_LogicalDisk -Filter 'DriveType=3' | Select-Object DeviceID,Size,FreeSpace | "
    "ConvertTo-Json -Compress";
inline constexpr std::string_view kOsName =
    "Get-CimInstance Win32_OperatingSystem | Select-Object -ExpandProperty Caption";
inline constexpr std::string_view kBatteries = "(Get-CimInstance Win32_Battery | Measure-Object).Count";
// The SMBIOS UUID: unique per machine, so two machines with one processor model differ.
inline constexpr std::string_view kMachineId =
    "Get-CimInstance Win32_ComputerSystemProduct | Select-Object -ExpandProperty UUID";
}  // namespace windows_scripts

// What every script starts with. Windows PowerShell writes to a pipe in its console's code page
// (the OEM one, 936 on a Chinese Windows), not in UTF-8: the localised system caption and
// adapter names would reach the hello garbled. UTF-8 without a byte-order mark, or the first
// value would start with one.
inline constexpr std::string_view kPowerShellUtf8Output =
    "[Console]::OutputEncoding = New-Object System.Text.UTF8Encoding $false; ";

// The system's own Windows PowerShell 5.1, by its absolute path under the system folder (the
// one GetSystemDirectoryW names), never a powershell found through PATH, whose folders may be
// relative or hold a powershell.com or .bat that comes first.
std::string powershell_under(std::string_view system_folder);

// PowerShell as the profile runs it: the program by its path, through a runner.
struct PowerShell {
  const CommandRunner& runner;
  std::string program;
};

// The script's output, trimmed; nothing when PowerShell could not run it to its end.
std::optional<std::string> run_powershell_text(const PowerShell& powershell, std::string_view script);

// The script's output as one JSON value; nothing when it is empty or not JSON.
std::optional<Json> run_powershell(const PowerShell& powershell, std::string_view script);

// "nvidia", "amd", "intel" or "unknown", by the adapter's name.
std::string windows_gpu_vendor(std::string_view model);

// Fails only when the processor query gives nothing usable (PowerShell blocked, say); every
// other script that fails leaves its fields at their fallbacks.
std::expected<HardwareProfile, ProbeError> windows_hardware_profile(const PowerShell& powershell);

}  // namespace ostrel
