// The backup archive on a data folder of a home with 200 Wi-Fi devices and
// 200 lights, under a scratch board root: the lighting service's four SQLite
// tables written by the project's own table writers (200 lights, their panel
// keys, curtain limits), the Redis store's append-only file and the broker's
// retained store with a record per device, light, room, schedule and scene,
// the configuration store and its ten backups, the model configuration, the
// codec plug-ins of this build, the store's script and the configs.
//   MakeBesideThePipeline  backup_archive_make (inner tar, encryption, digest,
//                    outer tar, re-read and digest check, rename), and in the
//                    same iteration, before or after it by turns, the anchor:
//                    `tar -cf - ... | openssl enc -des3 -salt -pbkdf2` of the
//                    same folder through /bin/sh. Counters make_ms,
//                    pipeline_ms, pipeline_over_make (goal: at least 1).
//   Apply            backup_archive_stage + backup_archive_commit of that
//                    archive into the live folder (checks, decryption,
//                    unpacking, syncs, the marker, the moves): apply_ms.
//   PeakRss          make, then stage and commit, each in a child process
//                    forked from this one: the child's peak resident size
//                    beyond an idle child's (make_rss_growth_kb,
//                    apply_rss_growth_kb) beside the folder's size
//                    (folder_kb, here with a 16 MB kernel image added):
//                    archives are streamed, not held.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench_host.h"
#include "orvi_backup_archive.h"
#include "orvi_port.h"
#include "tovra_sql.h"

namespace fs = std::filesystem;

namespace {

constexpr int kDevices = 200;
constexpr int kLights = 200;
const char kPass[] = "Ab3dEf6hIj9lMn0p";
const char kOut[] = "/home/root/backup";

std::string hexmac(unsigned prefix, int i) {
    char mac[13];
    snprintf(mac, sizeof mac, "%04x%08x", prefix, static_cast<unsigned>(i));
    return mac;
}

void put(const std::string &board_path, const std::string &text) {
    const std::string p = orvi_path(board_path);
    fs::create_directories(fs::path(p).parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// One Redis command as the append-only file holds it.
std::string resp(const std::string &key, const std::string &value) {
    std::string out = "*3\r\n$3\r\nSET\r\n";
    out += "$" + std::to_string(key.size()) + "\r\n" + key + "\r\n";
    out += "$" + std::to_string(value.size()) + "\r\n" + value + "\r\n";
    return out;
}

std::string device_json(const std::string &mac, int i, const char *mid) {
    return "{\"mac\":\"" + mac + "\",\"mid\":\"" + mid + "\",\"name\":\"Device " + std::to_string(i) +
           "\",\"roomId\":" + std::to_string(5001 + i % 20) + ",\"key\":\"k" + mac +
           "abc\",\"online\":1,\"ip\":\"192.168.1." + std::to_string(i % 250 + 2) +
           "\",\"ver\":\"1.2.3\",\"status\":{\"Pow\":1,\"Lum\":80,\"CT\":4000,\"Mode\":0}}";
}

struct Home {
    bool ok = false;
    long long bytes = 0;
    Home() {
        bench_host::scratch_root({"/data/domivault/data", "/home/root/backup"});
        orvi_log_level_set(ORVI_LOG_WARN);
        if (tovra_sql_tables_create() != 4) return;  // each writer gives 1 on success
        for (int i = 0; i < kLights; ++i) {
            host_tovra_devcie_info_t d{};
            d.addr = 0x100 + i;
            snprintf(d.mac, sizeof d.mac, "%s", hexmac(0x02c1, i).c_str());
            snprintf(d.mid, sizeof d.mid, "70%06d", 101 + i % 4);
            d.online = 1;
            snprintf(d.status, sizeof d.status, "{\"Pow\":1,\"Lum\":%d,\"CT\":4000}", i % 100);
            if (tovra_info_sql_table_insert(TOVRA_INFO_DB, TOVRA_INFO_TABLE, &d) != 1) return;
            if (i % 4 == 0) {  // a four-key panel every fourth light
                for (uint8_t k = 0; k < 4; ++k) {
                    host_tovra_scene_devcie_info_t s{};
                    s.addr = static_cast<uint16_t>(d.addr);
                    s.keynum = k;
                    s.addrkeynum = static_cast<uint32_t>(d.addr) * 10 + k;
                    s.sceneid = 300 + static_cast<uint32_t>(i + k);
                    snprintf(s.mid, sizeof s.mid, "%s", d.mid);
                    if (tovra_scene_info_sql_table_insert(TOVRA_SCENE_INFO_DB, TOVRA_SCENE_INFO_TABLE, &s) != 1)
                        return;
                }
            }
            if (i % 10 == 0) {
                host_limit_set_info_t l{static_cast<uint16_t>(d.addr), 1, 1};
                if (tovra_limit_set_sql_table_insert(TOVRA_LIMIT_SET_INFO_DB, TOVRA_LIMIT_SET_TABLE, &l) != 1)
                    return;
            }
        }
        std::string aof, retained;
        for (int i = 0; i < kDevices; ++i) {
            const std::string mac = hexmac(0x4c65, i);
            aof += resp("dev" + mac, device_json(mac, i, "70501"));
            retained += "/jsonStatus/" + mac + "\n" + device_json(mac, i, "70501") + "\n";
        }
        for (int i = 0; i < kLights; ++i) {
            const std::string mac = hexmac(0x02c1, i);
            aof += resp("dev" + mac, device_json(mac, i, "70101"));
            retained += "/jsonStatus/" + mac + "\n" + device_json(mac, i, "70101") + "\n";
        }
        for (int i = 0; i < 20; ++i)
            aof += resp("room" + std::to_string(5001 + i),
                        "{\"roomId\":" + std::to_string(5001 + i) + ",\"name\":\"Room " + std::to_string(i) + "\"}");
        for (int i = 0; i < 100; ++i) {
            std::string items;
            for (int k = 0; k < 8; ++k)
                items += std::string(k ? "," : "") + "{\"mac\":\"" + hexmac(0x02c1, i + k) +
                         "\",\"cols\":[\"Pow\",\"Lum\"],\"vals\":[1,80]}";
            aof += resp("scene" + std::to_string(300 + i), "{\"sceneId\":" + std::to_string(300 + i) +
                                                               ",\"items\":[" + items + "]}");
            retained += "/timer/" + std::to_string(i) + "\n{\"id\":" + std::to_string(i) +
                        ",\"cron\":\"0 30 7 * * 1-5\",\"do\":[" + items + "]}\n";
        }
        put("/data/domivault/data/appendonlydir/host.aof.1.incr.aof", aof);
        put("/data/domivault/data/appendonlydir/host.aof.manifest",
            "file host.aof.1.base.rdb seq 1 type b\nfile host.aof.1.incr.aof seq 1 type i\n");
        put("/data/domivault/data/appendonlydir/host.aof.1.base.rdb", std::string(4096, 'r'));
        put("/data/domivault/data/mosquitto.db", retained);
        std::string params = "{\"ts\":1700000000";
        for (int i = 0; params.size() < 1900; ++i)
            params += ",\"key" + std::to_string(i) + "\":\"value" + std::to_string(i * 7919) + "\"";
        params += "}";
        put("/data/domivault/data/orvi_params.json", params);
        for (int i = 0; i < 10; ++i)
            put("/data/domivault/data/params_file_bk_" + std::to_string(i), params);
        put("/data/domivault/data/MACFile.config", "HOST0000000000B2");
        std::string mids = "{";
        for (int i = 0; i < 120; ++i)
            mids += std::string(i ? "," : "") + "\"70" + std::to_string(100 + i) + "\":{\"codec\":\"codec_" +
                    std::to_string(i % 6) + ".so\",\"type\":" + std::to_string(i % 9) + "}";
        put("/data/domivault/data/mid_config.json", mids + "}");
        put("/data/domivault/configs/mosquitto.conf", "listener 1883\npersistence true\n");
        put("/data/domivault/configs/mqtt_passwd", "host:$7$101$" + std::string(120, 'p') + "\n");
        put("/data/domivault/configs/redis.conf", "appendonly yes\nappenddirname appendonlydir\n");
        put("/data/domivault/init/init.sh", "#!/bin/sh\n");
        std::ifstream lua(ORVI_SOURCE_DIR "/src/host.lua", std::ios::binary);
        std::ofstream(orvi_path("/data/domivault/host.lua"), std::ios::binary) << lua.rdbuf();
        std::error_code ec;
        for (const auto &e : fs::directory_iterator(ORVI_BINARY_DIR "/lib", ec))
            if (e.path().extension() == ".so")
                fs::copy_file(e.path(), orvi_path("/data/domivault/data/lib/" + e.path().filename().string()), ec);
        for (const auto &e : fs::recursive_directory_iterator(orvi_path(ORVI_BACKUP_DATA_DIR)))
            if (e.is_regular_file()) bytes += static_cast<long long>(e.file_size());
        ok = true;
    }
};

Home &home() {
    static Home *h = new Home;
    return *h;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

bool make_archive(std::string *path) {
    static long seconds = 1700000000;
    return backup_archive_make(ORVI_BACKUP_DATA_DIR, kOut, kPass, ++seconds, path) == 0;
}

// The anchor: the shell pipeline of the same folder's archived part.
bool pipeline() {
    static const std::string cmd = [] {
        const std::string pass = orvi_path("/tmp/pass");
        std::ofstream(pass) << kPass;
        return "tar -cf - -C " + orvi_shell_quote(orvi_path(ORVI_BACKUP_DATA_DIR)) +
               " --exclude='*.core' --exclude=" ORVI_BACKUP_STAGE_NAME " . | openssl enc -des3 -salt -pbkdf2 -pass file:" +
               orvi_shell_quote(pass) + " -out " + orvi_shell_quote(orvi_path("/tmp/pipeline.des3"));
    }();
    return system(cmd.c_str()) == 0;
}

void BM_MakeBesideThePipeline(benchmark::State &state) {
    if (!home().ok) return state.SkipWithError("the home's data folder could not be made");
    double make_s = 0, pipe_s = 0;
    long long archive_bytes = 0;
    bool make_first = true;
    for (auto _ : state) {
        std::string path;
        double m = 0;
        auto make = [&] {
            const auto t0 = std::chrono::steady_clock::now();
            const bool ok = make_archive(&path);
            m = seconds_since(t0);
            return ok;
        };
        auto pipe = [&] {
            const auto t1 = std::chrono::steady_clock::now();
            const bool ok = pipeline();
            pipe_s += seconds_since(t1);
            return ok;
        };
        const bool ok = make_first ? make() && pipe() : pipe() && make();
        if (!ok) return state.SkipWithError("the archive or the pipeline failed");
        make_first = !make_first;
        archive_bytes = orvi_port_file_size(orvi_path(path));
        fs::remove(orvi_path(path));
        state.SetIterationTime(m);
        make_s += m;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["make_ms"] = make_s / n * 1000;
    state.counters["pipeline_ms"] = pipe_s / n * 1000;
    state.counters["pipeline_over_make"] = pipe_s / make_s;
    state.counters["folder_kb"] = static_cast<double>(home().bytes) / 1024;
    state.counters["archive_kb"] = static_cast<double>(archive_bytes) / 1024;
}
BENCHMARK(BM_MakeBesideThePipeline)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(5.0);

void BM_Apply(benchmark::State &state) {
    std::string path;
    if (!home().ok || !make_archive(&path)) return state.SkipWithError("no archive to apply");
    double apply_s = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        if (backup_archive_stage(path.c_str(), kPass, ORVI_BACKUP_STAGE_DIR) != 0 ||
            backup_archive_commit(ORVI_BACKUP_DATA_DIR, ORVI_BACKUP_STAGE_DIR) != 0)
            return state.SkipWithError("the apply failed");
        apply_s += seconds_since(t0);
    }
    fs::remove(orvi_path(path));
    state.counters["apply_ms"] = apply_s / static_cast<double>(state.iterations()) * 1000;
}
BENCHMARK(BM_Apply)->Unit(benchmark::kMillisecond)->MinTime(5.0);

// The peak resident size (kB) of a child that runs `work`; -1 on failure.
template <typename Work>
long child_peak_kb(Work work) {
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) _exit(work() ? 0 : 1);
    int status = 0;
    struct rusage ru {};
    if (pid < 0 || wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return ru.ru_maxrss;
}

void BM_PeakRss(benchmark::State &state) {
    // A kernel image waiting in the folder for its install makes the folder
    // far larger than any buffer: a copy held in memory would show.
    const std::string image = orvi_path("/data/domivault/uImage");
    {
        std::ofstream out(image, std::ios::binary | std::ios::trunc);
        std::string block(1 << 20, '\0');
        for (int mb = 0; mb < 16; ++mb) {
            for (size_t i = 0; i < block.size(); i += 64)
                block[i] = static_cast<char>(mb * 31 + i / 64);
            out << block;
        }
    }
    const long long folder = home().bytes + orvi_port_file_size(image);
    std::string path;
    if (!home().ok || !make_archive(&path)) return state.SkipWithError("no archive");
    long idle = 0, make = 0, apply = 0;
    for (auto _ : state) {
        idle = child_peak_kb([] { return true; });
        make = child_peak_kb([] {
            std::string p;
            return make_archive(&p);
        });
        apply = child_peak_kb([&] {
            return backup_archive_stage(path.c_str(), kPass, ORVI_BACKUP_STAGE_DIR) == 0 &&
                   backup_archive_commit(ORVI_BACKUP_DATA_DIR, ORVI_BACKUP_STAGE_DIR) == 0;
        });
        if (idle < 0 || make < 0 || apply < 0) return state.SkipWithError("a child failed");
    }
    state.counters["idle_child_kb"] = static_cast<double>(idle);
    state.counters["make_rss_growth_kb"] = static_cast<double>(make - idle);
    state.counters["apply_rss_growth_kb"] = static_cast<double>(apply - idle);
    state.counters["folder_kb"] = static_cast<double>(folder) / 1024;
    fs::remove(image);
    fs::remove(orvi_path(path));
}
BENCHMARK(BM_PeakRss)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
