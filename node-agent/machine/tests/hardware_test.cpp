/*
 * Checks the Windows hardware reader without starting PowerShell: a fake runner answers each
 * script from a table, and the tests compare the records built from those answers. The table
 * usually starts as a full desktop's answers, and a test replaces or erases entries to reach one
 * fallback at a time. The script text itself is the key, so the tests and the reader must share
 * the same script constants. Error texts, vendor rules, the program path and the device
 * fingerprint are checked as well, the last against fixed digests.
 */
#include "machine/hardware.hpp"

#include <map>
#include <system_error>

#include <gtest/gtest.h>

#include "machine/windows_profile.hpp"
#include "tests/fixtures/powershell/desktop_answers.hpp"

namespace ostrel {
namespace {

namespace scripts = windows_scripts;

// The fake runner expects exactly this path back, which shows that the reader passes on the
// program it was given and doesn't choose one itself.
constexpr const char* kProgram = R"(C:\Windows\System32\WindowsPowerShell\v1.0\powershell.exe)";

// Answers each PowerShell script from a table; a script without an entry gives nothing, as
// when PowerShell is blocked or the script was killed at its limit. Every call is kept, the
// script without the prefix that every one must start with.
class CannedPowerShell final : public CommandRunner {
 public:
  // The keys are views, so the script texts must outlive the runner. The script constants do.
  explicit CannedPowerShell(std::map<std::string_view, std::string> outputs) : outputs_(std::move(outputs)) {}

  // A wrong call is reported with ADD_FAILURE and an empty answer, because GoogleTest's ASSERT
  // macros can't be used in a function that returns a value.
  std::optional<std::string> run(const std::string& program, const std::vector<std::string>& arguments,
                                 std::chrono::milliseconds limit) const override {
    EXPECT_EQ(program, kProgram);
    EXPECT_EQ(limit, std::chrono::milliseconds(30000));
    // The size is tested first, so the indexes here and below stay inside the vector.
    if (arguments.size() != 4 || arguments[0] != "-NoProfile" || arguments[1] != "-NonInteractive" ||
        arguments[2] != "-Command") {
      ADD_FAILURE() << "unexpected arguments";
      return std::nullopt;
    }
    // A view into the caller's vector, good only during this call; the log below keeps its own
    // copy.
    std::string_view command = arguments[3];
    if (!command.starts_with(kPowerShellUtf8Output)) {
      ADD_FAILURE() << "a script without the UTF-8 output prefix: " << command;
      return std::nullopt;
    }
    // What remains is the bare script, the form used by the table's keys and by the expected call
    // lists.
    command.remove_prefix(kPowerShellUtf8Output.size());
    calls.emplace_back(command);
    // The lookup compares the text, not the address, so a view into the command finds the entry
    // made from the constant.
    auto found = outputs_.find(command);
    if (found == outputs_.end()) return std::nullopt;
    return found->second;
  }

  // The shell refers back to this runner, so the runner must stay alive while the shell is used,
  // and calls made through the shell end up in its log.
  PowerShell shell() const { return {.runner = *this, .program = kProgram}; }

  // Mutable because run() is const in the interface but still has to log.
  mutable std::vector<std::string> calls;

 private:
  std::map<std::string_view, std::string> outputs_;
};

// Gives each caller its own map, so a test can change entries without touching another test's
// answers.
std::map<std::string_view, std::string> desktop_outputs() { return testing::desktop_powershell_answers(); }

// The full path with every script answered. Whole records are compared where possible, so a field
// that the reader starts to fill, or stops filling, shows up here too.
TEST(WindowsProfile, DesktopMapsOntoTheRecords) {
  CannedPowerShell runner(desktop_outputs());
  auto profile = windows_hardware_profile(runner.shell());
  ASSERT_TRUE(profile) << profile.error().debug();

  const Cpu& cpu = profile->hardware.cpu;
  EXPECT_EQ(cpu.model, "Intel(R) Core(TM) i7-12700K");
  EXPECT_EQ(cpu.vendor, "intel");
  EXPECT_EQ(cpu.physical_cores, 12u);
  EXPECT_EQ(cpu.logical_cores, 20u);
  // The script gives one clock value, MaxClockSpeed, and the reader stores it as both base and
  // maximum.
  EXPECT_EQ(cpu.base_mhz, 3610u);
  EXPECT_EQ(cpu.max_mhz, 3610u);
  EXPECT_FALSE(cpu.features);

  // The two scripts answer in different units: the total is in bytes and divided by 1048576, the
  // free amount is in KiB and divided by 1024. A mixed-up divisor would be off by a factor of
  // 1024.
  EXPECT_EQ(profile->hardware.memory, (Memory{.total_mb = 16384, .available_mb = 8192, .type = {}, .speed_mts = {},
                                              .channels = {}}));

  // The registry maximum is the machine's, so both adapters get 8 GiB.
  ASSERT_EQ(profile->hardware.gpus.size(), 2u);
  EXPECT_EQ(profile->hardware.gpus[0].vendor, "nvidia");
  EXPECT_EQ(profile->hardware.gpus[0].vram_mb, 8192u);
  EXPECT_EQ(profile->hardware.gpus[0].driver, "31.0.15.3623");
  // The index is the adapter's position in the script's answer, counted from 0.
  EXPECT_EQ(profile->hardware.gpus[0].index, 0u);
  EXPECT_EQ(profile->hardware.gpus[1].vendor, "intel");
  EXPECT_EQ(profile->hardware.gpus[1].vram_mb, 8192u);
  EXPECT_EQ(profile->hardware.gpus[1].index, 1u);

  ASSERT_EQ(profile->hardware.disks.size(), 1u);
  const Disk& disk = profile->hardware.disks[0];
  EXPECT_EQ(disk.kind, "sata_ssd");
  EXPECT_EQ(disk.mount, "C:");
  // Capacity is in decimal gigabytes: 512110190592 bytes / 1e9 = 512.110190592. Video memory above
  // is in binary megabytes instead.
  EXPECT_DOUBLE_EQ(disk.capacity_gb, 512.110190592);
  EXPECT_DOUBLE_EQ(disk.free_gb, 128.0);
  EXPECT_FALSE(profile->hardware.network);

  EXPECT_EQ(profile->host, (Host{.os = "windows", .os_version = "Microsoft Windows 11 Pro", .arch = "x86_64",
                                 .timezone = {}, .is_laptop = false, .on_battery = {}}));
  EXPECT_EQ(profile->serial, "4C4C4544-0035-4B10-8052-B7C04F4D3732");

  // The order of the scripts, with the registry read right after each adapter.
  EXPECT_EQ(runner.calls, (std::vector<std::string>{
                              std::string(scripts::kCpu), std::string(scripts::kTotalMemory),
                              std::string(scripts::kFreeMemory), std::string(scripts::kAdapters),
                              std::string(scripts::kVideoMemory), std::string(scripts::kVideoMemory),
                              std::string(scripts::kDisks), std::string(scripts::kOsName),
                              std::string(scripts::kBatteries), std::string(scripts::kMachineId)}));
}

// Without a usable core count there is no profile at all, while a failure of another script costs
// just its own fields.
TEST(WindowsProfile, ProcessorQueryIsTheOnlyFatalOne) {
  // An absent text means that the script gives no answer; a present one replaces the desktop's
  // answer. The cases reach the same error by different ways: no output, a zero count, a count of
  // the wrong type, text that doesn't parse, and JSON that isn't an object.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"PowerShell blocked", std::nullopt},
      {"zero cores", R"({"Name":"x","NumberOfCores":0})"},
      {"cores as text", R"({"Name":"x","NumberOfCores":"8"})"},
      {"not JSON", "Get-CimInstance : Access denied"},
      {"an array", R"([{"NumberOfCores":8}])"},
  };
  for (const auto& [name, cpu_output] : cases) {
    auto outputs = desktop_outputs();
    if (cpu_output) {
      outputs[scripts::kCpu] = *cpu_output;
    } else {
      // The entry has to go: an empty string would still count as output from the runner.
      outputs.erase(scripts::kCpu);
    }
    CannedPowerShell runner(outputs);
    auto profile = windows_hardware_profile(runner.shell());
    ASSERT_FALSE(profile) << name;
    // The same error comes back for each case, so the caller can't tell a blocked script from a
    // bad answer.
    EXPECT_EQ(profile.error(), ProbeError::parse("windows cpu", "PowerShell 不可用或被策略限制")) << name;
    EXPECT_EQ(profile.error().message(), "输出解析失败: windows cpu: PowerShell 不可用或被策略限制") << name;
    EXPECT_EQ(runner.calls.size(), 1u) << name << ": no script runs after the processor query fails";
  }
}

// Just the processor script answers here, and with two members, so each other value shown is a
// fallback.
TEST(WindowsProfile, FallbacksWhenOtherScriptsGiveNothing) {
  CannedPowerShell runner({{scripts::kCpu, R"({"Name":"AMD Ryzen 7 5800X","NumberOfCores":8})"}});
  auto profile = windows_hardware_profile(runner.shell());
  ASSERT_TRUE(profile) << profile.error().debug();
  EXPECT_EQ(profile->hardware.cpu.vendor, "amd");
  // NumberOfLogicalProcessors is missing, so the physical count of 8 is used for both.
  EXPECT_EQ(profile->hardware.cpu.logical_cores, 8u);
  EXPECT_FALSE(profile->hardware.cpu.base_mhz);
  // An unanswered total becomes 0 and the free amount stays absent, which equals a default record.
  EXPECT_EQ(profile->hardware.memory, Memory{});
  EXPECT_TRUE(profile->hardware.gpus.empty());
  EXPECT_TRUE(profile->hardware.disks.empty());
  // The system and architecture are constants in the reader, so they are set even when no script
  // answers. An absent is_laptop means unknown, unlike the desktop's false.
  EXPECT_EQ(profile->host, (Host{.os = "windows", .os_version = {}, .arch = "x86_64", .timezone = {},
                                 .is_laptop = {}, .on_battery = {}}));
  EXPECT_FALSE(profile->serial);
}

// Each case changes one or two answers of the desktop and checks the fields that depend on them.
// The other scripts keep answering normally, so a failure points at the changed script.
TEST(WindowsProfile, EdgeCasesOfEachScript) {
  struct Case {
    const char* name;
    // Laid over the desktop's answers by script. An empty text here is a script that ran and
    // printed nothing.
    std::map<std::string_view, std::string> changes;
    std::function<void(const HardwareProfile&)> check;
  };
  const Case cases[] = {
      {"no registry size keeps AdapterRAM",
       {{scripts::kAdapters, R"({"Name":"AMD Radeon RX 6600","AdapterRAM":4293918720})"}, {scripts::kVideoMemory, ""}},
       [](const HardwareProfile& p) {
         ASSERT_EQ(p.hardware.gpus.size(), 1u);
         // The registry answer is empty, so AdapterRAM decides: 4293918720 / 1048576 = 4095.
         EXPECT_EQ(p.hardware.gpus[0].vram_mb, 4095u);
         EXPECT_EQ(p.hardware.gpus[0].vendor, "amd");
         EXPECT_FALSE(p.hardware.gpus[0].driver);
       }},
      {"adapter without name",
       {{scripts::kAdapters, R"([{"AdapterRAM":"lots"}])"}, {scripts::kVideoMemory, "0"}},
       [](const HardwareProfile& p) {
         ASSERT_EQ(p.hardware.gpus.size(), 1u);
         EXPECT_EQ(p.hardware.gpus[0].model, "unknown");
         EXPECT_EQ(p.hardware.gpus[0].vendor, "unknown");
         // Neither source helps: the registry says 0, which counts as no answer, and AdapterRAM is
         // text, which reads as 0.
         EXPECT_EQ(p.hardware.gpus[0].vram_mb, 0u);
       }},
      {"adapter name kept untrimmed",
       {{scripts::kAdapters, R"({"Name":" Quadro P400 "})"}},
       [](const HardwareProfile& p) { EXPECT_EQ(p.hardware.gpus.at(0).model, " Quadro P400 "); }},
      {"disks: lower-case c, other letter, size 0 left out",
       {{scripts::kDisks, R"([{"DeviceID":"c:","Size":1000000000,"FreeSpace":1},)"
                          R"({"DeviceID":"D:","Size":2000000000,"FreeSpace":500000000},)"
                          R"({"DeviceID":"E:","Size":0,"FreeSpace":0},{"Size":3000000000}])"}},
       [](const HardwareProfile& p) {
         // Four drives go in and three come out: E: has size 0 and is dropped, while the last one
         // has a size but no letter and stays.
         ASSERT_EQ(p.hardware.disks.size(), 3u);
         // The comparison with "C:" is exact, so the lower-case letter doesn't get the system
         // drive's kind.
         EXPECT_EQ(p.hardware.disks[0].kind, "unknown");
         EXPECT_EQ(p.hardware.disks[1].kind, "unknown");
         // 500000000 bytes / 1e9 = 0.5.
         EXPECT_DOUBLE_EQ(p.hardware.disks[1].free_gb, 0.5);
         EXPECT_EQ(p.hardware.disks[2].mount, std::nullopt);
         EXPECT_DOUBLE_EQ(p.hardware.disks[2].capacity_gb, 3.0);
       }},
      {"free memory 0 leaves it absent", {{scripts::kFreeMemory, "0"}},
       [](const HardwareProfile& p) { EXPECT_FALSE(p.hardware.memory.available_mb); }},
      {"total memory not a number", {{scripts::kTotalMemory, "\"16 GB\""}},
       [](const HardwareProfile& p) { EXPECT_EQ(p.hardware.memory.total_mb, 0u); }},
      {"one battery", {{scripts::kBatteries, "1"}},
       [](const HardwareProfile& p) { EXPECT_EQ(p.host.is_laptop, true); }},
      {"battery count not a number", {{scripts::kBatteries, "\"one\""}},
       [](const HardwareProfile& p) { EXPECT_EQ(p.host.is_laptop, std::nullopt); }},
      {"blank OS name", {{scripts::kOsName, " \r\n"}},
       [](const HardwareProfile& p) { EXPECT_EQ(p.host.os_version, std::nullopt); }},
      {"OS name is plain text, invalid UTF-8 repaired", {{scripts::kOsName, "Windows \xff"}},
       [](const HardwareProfile& p) { EXPECT_EQ(p.host.os_version, "Windows \xEF\xBF\xBD"); }},
      {"placeholder machine UUID", {{scripts::kMachineId, "FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF"}},
       [](const HardwareProfile& p) { EXPECT_EQ(p.serial, std::nullopt); }},
      {"all-zero machine UUID", {{scripts::kMachineId, "00000000-0000-0000-0000-000000000000"}},
       [](const HardwareProfile& p) { EXPECT_EQ(p.serial, std::nullopt); }},
  };
  for (const auto& c : cases) {
    // The checks are lambdas that don't know their case, so the trace puts its name into their
    // failure messages.
    SCOPED_TRACE(c.name);
    auto outputs = desktop_outputs();
    // Assignment by key replaces the desktop's answer or adds one where there was none.
    for (const auto& [script, output] : c.changes) outputs[script] = output;
    CannedPowerShell runner(outputs);
    auto profile = windows_hardware_profile(runner.shell());
    ASSERT_TRUE(profile) << profile.error().debug();
    // A failed ASSERT inside the lambda leaves just the lambda, so the remaining cases still run.
    c.check(*profile);
  }
}

// PowerShell writes in its console's OEM code page unless the script says otherwise first; a
// byte-order mark would stick to the first value. Each script is one command line as it is.
TEST(WindowsProfile, EveryScriptIsRunWithUtf8OutputFirst) {
  // Accepts any arguments and answers nothing, unlike the canned runner, so the test below can
  // judge the raw command line itself.
  struct Recorder final : CommandRunner {
    std::optional<std::string> run(const std::string& program, const std::vector<std::string>& arguments,
                                   std::chrono::milliseconds) const override {
      programs.push_back(program);
      lines.push_back(arguments);
      return std::nullopt;
    }
    mutable std::vector<std::string> programs;
    mutable std::vector<std::vector<std::string>> lines;
  };
  // A new script has to be added here by hand to be covered.
  const std::string_view all[] = {scripts::kCpu,     scripts::kTotalMemory, scripts::kFreeMemory,
                                  scripts::kAdapters, scripts::kVideoMemory, scripts::kDisks,
                                  scripts::kOsName,   scripts::kBatteries,   scripts::kMachineId};
  for (std::string_view script : all) {
    // A new recorder for each script keeps the expected number of calls at 1.
    Recorder recorder;
    EXPECT_FALSE(run_powershell_text(PowerShell{.runner = recorder, .program = kProgram}, script));
    ASSERT_EQ(recorder.lines.size(), 1u) << script;
    EXPECT_EQ(recorder.programs[0], kProgram);
    // The prefix is spelled out instead of taken from kPowerShellUtf8Output, so a change to that
    // constant fails here; the canned runner compares with the constant and would follow the
    // change. The $false asks for an encoding without a byte-order mark.
    EXPECT_EQ(recorder.lines[0],
              (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-Command",
                                        "[Console]::OutputEncoding = New-Object System.Text.UTF8Encoding $false; " +
                                            std::string(script)}))
        << script;
  }
}

// The system folder as GetSystemDirectoryW gives it: no backslash at its end but at a drive's
// root.
TEST(WindowsProfile, PowerShellUnderTheSystemFolder) {
  // A separator is added only where the folder lacks one, so the third case gets no double
  // backslash. Letter case and non-ASCII characters pass through as they are.
  const std::pair<const char*, const char*> cases[] = {
      {R"(C:\Windows\System32)", R"(C:\Windows\System32\WindowsPowerShell\v1.0\powershell.exe)"},
      {R"(D:\WIN\system32)", R"(D:\WIN\system32\WindowsPowerShell\v1.0\powershell.exe)"},
      {R"(C:\Windows\System32\)", R"(C:\Windows\System32\WindowsPowerShell\v1.0\powershell.exe)"},
      {R"(C:\)", R"(C:\WindowsPowerShell\v1.0\powershell.exe)"},
      {"C:\\视窗\\System32", "C:\\视窗\\System32\\WindowsPowerShell\\v1.0\\powershell.exe"},
  };
  for (auto [folder, program] : cases) EXPECT_EQ(powershell_under(folder), program) << folder;
}

TEST(WindowsProfile, AdapterVendorByName) {
  // Matching ignores case and looks anywhere in the name. "RX 580 Series" matches the needle "rx "
  // with its space; "RX580" has no space after the letters and stays unknown. An empty name
  // matches nothing.
  const std::pair<const char*, const char*> cases[] = {
      {"NVIDIA GeForce RTX 4090", "nvidia"}, {"gEfOrCe GTX 1060", "nvidia"}, {"Quadro RTX 4000", "nvidia"},
      {"Some RTX card", "nvidia"},           {"AMD Radeon(TM) Graphics", "amd"}, {"Radeon Pro W6800", "amd"},
      {"RX 580 Series", "amd"},              {"RX580", "unknown"},               {"Intel(R) Arc(TM) A770", "intel"},
      {"Microsoft Basic Display Adapter", "unknown"}, {"", "unknown"},
  };
  for (auto [model, vendor] : cases) EXPECT_EQ(windows_gpu_vendor(model), vendor) << model;
}

TEST(ProbeError, DisplayAndDebugTexts) {
  auto command = ProbeError::command("nvidia-smi", std::make_error_code(std::errc::no_such_file_or_directory));
  // The system's own text is asked for at run time, because its wording differs between platforms.
  EXPECT_EQ(command.message(),
            "命令执行失败: nvidia-smi: " + std::make_error_code(std::errc::no_such_file_or_directory).message());
  // The debug form names the kind of error and quotes each field, while the message is the text
  // for display.
  EXPECT_EQ(command.debug(), "Command { cmd: \"nvidia-smi\", source: \"" +
                                 std::make_error_code(std::errc::no_such_file_or_directory).message() + "\" }");
  auto parse = ProbeError::parse("windows cpu", "PowerShell 不可用或被策略限制");
  EXPECT_EQ(parse.debug(), "Parse { what: \"windows cpu\", reason: \"PowerShell 不可用或被策略限制\" }");
  auto unsupported = ProbeError::unsupported("macos");
  EXPECT_EQ(unsupported.message(), "不支持的平台: macos");
  EXPECT_EQ(unsupported.debug(), "Unsupported(\"macos\")");
}

// Pins the fingerprint to fixed values: a change in what is hashed, or in how the parts are
// joined, would give known machines a new identity. The cases cover a missing serial, a present
// one and a model outside ASCII.
TEST(DeviceFingerprint, KnownVectors) {
  struct Case {
    std::string os, model;
    std::optional<std::string> serial;
    const char* fingerprint;
  };
  // Digests computed independently of this code.
  const Case cases[] = {
      {"windows", "Intel(R) Core(TM) i7-12700K", std::nullopt, "fp_b1a07b52a4fcac08"},
      {"linux", "AMD Ryzen 9 7950X 16-Core Processor", "4c4c4544-0035-4b10-8052-b7c04f4d3732", "fp_6de6e412fd6d43a5"},
      {"windows", "处理器", std::nullopt, "fp_bb610ee965a42b39"},
  };
  for (const auto& c : cases) {
    // Only the system, the model and the serial are set; the rest of the profile keeps its
    // defaults.
    HardwareProfile profile;
    profile.host.os = c.os;
    profile.hardware.cpu.model = c.model;
    profile.serial = c.serial;
    EXPECT_EQ(device_fingerprint(profile), c.fingerprint) << c.model;
  }
}

// The expected digest is the first one of KnownVectors, whose model has no spaces around it. The
// reader trims the processor name before storing it, so both ways must meet in the same value.
TEST(DeviceFingerprint, TakenOverTheTrimmedModel) {
  auto outputs = desktop_outputs();
  // That vector has no serial, so the machine UUID must be absent here as well.
  outputs.erase(scripts::kMachineId);
  CannedPowerShell runner(outputs);
  auto profile = windows_hardware_profile(runner.shell());
  ASSERT_TRUE(profile);
  EXPECT_EQ(device_fingerprint(*profile), "fp_b1a07b52a4fcac08");
}

}  // namespace
}  // namespace ostrel
