#pragma once
// The machine serial shown in the about box: "SURF" and the first 24 hex
// digits of SHA-256("cpu|mainboard|mac"). The three values come from the
// kernel's files (no subprocess):
//   cpu        first "model name" of /proc/cpuinfo
//   mainboard  /sys/class/dmi/id/board_serial, or board_name when the
//              serial is missing, blank, or holds "to be filled" or
//              "default string" in any letter case
//   mac        address of the first physical interface of /sys/class/net
//              (one with a device link), in ifindex order, that is not all
//              zeros; upper-case pairs separated by ":"
// Each value is trimmed of white space and empty when it cannot be read.

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

namespace zoduraz::machine_info {

struct MachineInfo {
    std::string cpu;
    std::string mainboard;
    std::string mac;
};

// Reads the three values below `root` ("/" on a real system).
MachineInfo collect_machine_info(const std::filesystem::path& root = "/");

// The 24 lower-case hex digits of the serial.
std::string machine_id(const std::string& cpu, const std::string& mainboard, const std::string& mac);

// A write-once cell: the first get() computes, concurrent callers wait for
// that computation, later callers get the stored text at once.
class SerialCell {
public:
    explicit SerialCell(std::function<std::string()> compute) : compute_(std::move(compute)) {}
    const std::string& get();

private:
    std::function<std::string()> compute_;
    std::once_flag once_;
    std::string value_;
};

// The process's serial, computed on the first call ("SURF" + machine_id).
std::string machine_serial();

}  // namespace zoduraz::machine_info
