// The plug-in update as the board runs it: this build's orvi_hc on a virtual
// board with simcloud's package server, a simulated plug of the sample model
// bound. Each iteration serves the other version of the model's plug-in
// under a higher version number, announces it on the cloud broker and sends
// a command every 500 ms until the new library answers one (the frame it
// encodes, as the daemon logs it): its time is from the announcement to that
// answer (the cloud link, the relay to the board's broker, the download, the
// check, the install and the command's way to the codec included, the
// daemon's pacing as it runs). The
// daemon's RSS before the first and after the tenth update are counters.
//
// Needs root and bubblewrap, as the scenario tests; one board per run.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "archive_testing.h"
#include "board.h"
#include "board_bench.h"
#include "orvi_base64.h"
#include "orvi_cloud_hosts.h"
#include "orvi_utils.h"
#include "sample_model.h"

namespace {

using namespace board_bench;

const std::string kHome = "HOMEVB00000000A1";
const std::string kKey = "homevbkey0000001";
const std::string kDev = "02aabb000001";
const std::string kPackages = ORVI_BINARY_DIR "/lib/so_packages";

// The single library `lib` as a package holding it under `name`.
std::string package_of(const std::string &lib, const std::string &name) {
    return archive_bytes({{name, AE_IFREG, slurp(lib)}});
}

struct Rig {
    Board board;
    std::vector<std::thread> lan;
    bool up = false;
    int version = 0;
    std::string dir() const { return board.dir() + "/cloud"; }
    std::string devlog() const { return board.dir() + "/simdev.log"; }

    bool start() {
        if (!board.provision(kHome, kKey)) return false;
        const std::string params = "/data/domivault/data/orvi_params.json";
        std::string cfg = board.read(params);
        const size_t brace = cfg.rfind('}');
        if (brace == std::string::npos) return false;
        cfg.insert(brace, ",\"dishost\":\"192.0.2.1\",\"disport\":7000\n");
        board.write(params, cfg);
        if (!board.start()) return false;
        mkdir(dir().c_str(), 0755);
        mkdir((dir() + "/so").c_str(), 0755);
        std::ofstream(dir() + "/so/v1.tar.gz", std::ios::binary)
            << package_of(ORVI_BINARY_DIR "/lib/lib90001.so", "lib90001.so");
        std::ofstream(dir() + "/so/v2.tar.gz", std::ios::binary) << slurp(kPackages + "/lib90001.tar.gz");
        lan.emplace_back([this] {
            board.lan({"sh", "-c", "exec \"$@\" > " + dir() + ".out 2>&1", "sh", ORVI_BINARY_DIR "/bin/simcloud",
                       "--dir", dir(), "--web", board.dir() + "/vboard/pki"});
        });
        lan.emplace_back([this] {
            // Heartbeats on: a plug that stays silent is taken offline within minutes.
            board.lan({ORVI_BINARY_DIR "/bin/simdev", "--mac", kDev, "--log", devlog()});
        });
        const std::string broker = dir() + "/broker-1884.log";
        up = eventually([&] { return slurp(broker).find("2 request/" + kHome + "/#") != std::string::npos; },
                        std::chrono::seconds(120)) &&
             eventually([&] { return slurp(devlog()).find(kDev + " udp {\"t\":\"UBindok\"") != std::string::npos; },
                        std::chrono::seconds(60)) &&
             eventually([&] { return slurp(broker).find(" 1 firmware/90001_OH7050200/number") != std::string::npos; },
                        std::chrono::seconds(60));
        if (!up) return false;
        board.lan({kOrvictl, "so", "--mid", "90001", "--list", "1"});
        up = eventually([&] { return slurp(broker).find(" 1 firmware/90001_OH7050200/1") != std::string::npos; },
                        std::chrono::seconds(60));
        return up;
    }
    ~Rig() {
        board.stop();
        for (std::thread &t : lan) t.join();
    }
    // Announces the next version (v2's library on odd versions, v1's on
    // even ones) and commands the plug until a frame of that library
    // arrives; the seconds from the announcement, -1 on time-out.
    double update() {
        ++version;
        const bool v2 = version % 2 == 1;
        const std::string name = v2 ? "v2.tar.gz" : "v1.tar.gz";
        const std::string md5 = md5_to_hex_string_small(slurp(dir() + "/so/" + name));
        const std::string url = std::string("https://") + ORVI_FIRMWARE_HOST + "/so/" + name + "?m=" + md5;
        const uint8_t want = v2 ? (SAMPLE_MASK_POW | SAMPLE_MASK_LUM) : SAMPLE_MASK_LUM;
        const size_t from = board.logs().size();
        const auto start = clk::now();
        board.lan({kOrvictl, "so", "--mid", "90001", "--number", "1", "--url", url, "--version",
                   "3.0." + std::to_string(version)});
        // The library's answer as the daemon logs it: a plug the host has
        // taken offline gets its commands by another road, the answer is the same.
        static const std::regex bin(R"(json_to_hex output -> \{"t":"binCmd","bin":"([^"]+)\")");
        while (clk::now() - start < std::chrono::seconds(180)) {
            board.lan({kOrvictl, "cloud", "--home", kHome, "--key", kKey, "--send",
                       R"({"t":"jsonCmd","mac":")" + kDev + R"(","opt":["Lum"],"p":[)" + std::to_string(version % 90 + 5) +
                           "]}",
                       "--device", kDev, "--device-key", "simdevkey0000001", "--count", "0", "--wait", "0"});
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            const std::string log = board.logs().substr(from);
            for (std::sregex_iterator it(log.begin(), log.end(), bin), end; it != end; ++it) {
                std::vector<uint8_t> frame;
                const std::string b64 = (*it)[1];
                Base64Decode(b64.c_str(), frame, b64.size());
                sample_cmd_t c;
                if (sample_cmd_decode(frame.data(), frame.size(), &c) == 0 && c.mask == want)
                    return std::chrono::duration<double>(clk::now() - start).count();
            }
        }
        return -1;
    }
};

void BM_AnnouncementToNewLibraryServingACommand(benchmark::State &state) {
    Rig rig;
    if (!rig.start()) return state.SkipWithError("no board with its cloud (root, bubblewrap, nginx-light?)");
    const std::string pid = daemon_pid(rig.board.init_pid());
    long ticks = 0, rss_before = 0, rss_after = 0;
    daemon_usage(pid, ticks, rss_before);
    double total = 0;
    for (auto _ : state) {
        const double s = rig.update();
        if (s < 0) return state.SkipWithError("the new library never served a command");
        state.SetIterationTime(s);
        total += s;
    }
    daemon_usage(pid, ticks, rss_after);
    state.counters["s_per_update"] = total / state.iterations();
    state.counters["rss_kB_before"] = static_cast<double>(rss_before);
    state.counters["rss_kB_after_10"] = static_cast<double>(rss_after);
}
BENCHMARK(BM_AnnouncementToNewLibraryServingACommand)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
