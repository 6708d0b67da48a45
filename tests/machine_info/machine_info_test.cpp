#include "machine_info/machine_info.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "support/temp_dir.hpp"

namespace zoduraz::machine_info {
namespace {
namespace fs = std::filesystem;

// A fake root holding the kernel files the serial is read from.
class Root {
public:
    const fs::path& path() const { return dir_.path(); }
    void file(const std::string& rel, const std::string& text) {
        fs::path p = path() / rel;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
    }
    void cpu(const std::string& model) {
        file("proc/cpuinfo", "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: " + model +
                                 "\nflags\t\t: fpu\n\nprocessor\t: 1\nmodel name\t: second\n");
    }
    void board(const std::string& serial, const std::string& name) {
        file("sys/class/dmi/id/board_serial", serial + "\n");
        file("sys/class/dmi/id/board_name", name + "\n");
    }
    void iface(const std::string& name, int index, const std::string& mac, bool physical) {
        file("sys/class/net/" + name + "/ifindex", std::to_string(index) + "\n");
        file("sys/class/net/" + name + "/address", mac + "\n");
        if (physical) fs::create_directories(path() / "sys/class/net" / name / "device");
    }

private:
    testing::TempDir dir_;
};

TEST(MachineInfo, NothingReadableGivesTheFixedSerial) {
    Root root;
    MachineInfo info = collect_machine_info(root.path());
    EXPECT_EQ(info.cpu, "");
    EXPECT_EQ(info.mainboard, "");
    EXPECT_EQ(info.mac, "");
    EXPECT_EQ("SURF" + machine_id(info.cpu, info.mainboard, info.mac), "SURF565d240f5343e625ae579a4d");
}

TEST(MachineInfo, ReadsTheThreeValuesTrimmed) {
    Root root;
    root.cpu("Intel(R) Core(TM) i7-9700 CPU @ 3.00GHz   ");
    root.board("  ", "  B450 AORUS ELITE ");
    root.iface("lo", 1, "00:00:00:00:00:00", false);
    root.iface("enp3s0", 2, "aa:bb:cc:dd:ee:0f", true);
    MachineInfo info = collect_machine_info(root.path());
    EXPECT_EQ(info.cpu, "Intel(R) Core(TM) i7-9700 CPU @ 3.00GHz");
    EXPECT_EQ(info.mainboard, "B450 AORUS ELITE");
    EXPECT_EQ(info.mac, "AA:BB:CC:DD:EE:0F");
    EXPECT_EQ(machine_id(info.cpu, info.mainboard, info.mac), "579f50e5f8deeba56cbcdc02");
}

TEST(MachineInfo, PlaceholderBoardSerialGivesWayToTheBoardName) {
    struct Case {
        const char* serial;  // nullptr: no serial file
        const char* expected;
    };
    for (const Case& c :
         {Case{"To Be Filled By O.E.M.", "PRIME B550"}, Case{"DEFAULT STRING", "PRIME B550"},
          Case{"xx default string xx", "PRIME B550"}, Case{"", "PRIME B550"}, Case{" \t ", "PRIME B550"},
          Case{nullptr, "PRIME B550"}, Case{"  MB-1234567 ", "MB-1234567"}, Case{"To be filed", "To be filed"}}) {
        SCOPED_TRACE(c.serial ? c.serial : "(none)");
        Root root;
        root.file("sys/class/dmi/id/board_name", "PRIME B550\n");
        if (c.serial) root.file("sys/class/dmi/id/board_serial", std::string(c.serial) + "\n");
        EXPECT_EQ(collect_machine_info(root.path()).mainboard, c.expected);
    }
}

TEST(MachineInfo, FirstPhysicalInterfaceInIndexOrderWithARealAddress) {
    Root root;
    root.iface("lo", 1, "00:00:00:00:00:00", false);
    root.iface("eth0", 2, "00:00:00:00:00:00", true);      // all zeros: passed over
    root.iface("docker0", 3, "02:42:ac:11:00:02", false);  // virtual
    root.iface("wlp2s0", 4, "3c:a9:f4:00:11:22", true);
    root.iface("enp0s31f6", 10, "54:e1:ad:33:44:55", true);  // sorts first by name, later by index
    EXPECT_EQ(collect_machine_info(root.path()).mac, "3C:A9:F4:00:11:22");
}

TEST(SerialCell, ComputesOnceWhileConcurrentCallersWait) {
    std::atomic<int> runs{0};
    SerialCell cell([&] {
        ++runs;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return std::string("SURF000000000000000000000001");
    });
    std::vector<std::thread> threads;
    std::vector<std::string> got(8);
    for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { got[i] = cell.get(); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(runs.load(), 1);
    for (const auto& g : got) EXPECT_EQ(g, "SURF000000000000000000000001");
    EXPECT_EQ(cell.get(), "SURF000000000000000000000001");
    EXPECT_EQ(runs.load(), 1);
}

TEST(MachineSerial, HasTheSurfForm) {
    std::string serial = machine_serial();
    ASSERT_EQ(serial.size(), 28u);
    EXPECT_EQ(serial.substr(0, 4), "SURF");
    EXPECT_EQ(serial.find_first_not_of("0123456789abcdef", 4), std::string::npos);
    EXPECT_EQ(machine_serial(), serial);
}

}  // namespace
}  // namespace zoduraz::machine_info
