// The status LEDs' pacing, against the daemon as it runs: this build's
// orvi_hc on a virtual board at real speed, the RS-485 LED blinking for a
// bus fault ("485net" "fault" on "/host", 100 ms on, 100 ms off) and its
// brightness writes read back from the board's records (the recorder stamps
// each write with the monotonic clock as it reads it). Arg: busy threads
// spinning on this machine meanwhile (0, or 4 on the 2 cores: the LED thread
// then competes for the processor with them and the other engineers' builds).
//   on_ms, off_ms     the mean phases over 150 cycles (30 s), against 100;
//   phase_p99_ms,     the 99th percentile and the largest error of a single
//   phase_max_ms      phase: the jitter a late wake-up gives one phase (the
//                     recorder's too: two writes it reads at once get one
//                     stamp, a phase of 0 ms and one of 200 ms);
//   drift_ms          the 150th switch-on against the first, less 150 x
//                     200 ms: what late wake-ups add up to over the run (a
//                     thread sleeping 10 ms after each sweep instead of to
//                     its deadline gains its lateness at every tick).
// One run each; manual time: the 30 s measured. Needs root and bubblewrap,
// as the scenario tests.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "board.h"
#include "board_bench.h"
#include "led_record.h"

namespace {

using namespace board_bench;
constexpr int kCycles = 150;
constexpr double kPhaseMs = 100;
const char kHome[] = "HOMEVB00000000A1";
const char kKey[] = "homevbkey0000001";
const std::string kLog = "/vboard/leds/led_485.log";

void BM_RS485FaultBlink(benchmark::State &state) {
    Board b;
    if (!b.provision(kHome, kKey) || !b.start()) return state.SkipWithError("no board (root and bubblewrap?)");
    // The normal display is up once the system LED is on.
    if (!eventually([&] {
            const auto c = led_record::changes(b.read("/vboard/leds/led_sys.log"));
            return !c.empty() && c.back().on == 1;
        }, std::chrono::seconds(60)))
        return state.SkipWithError("the LEDs never showed the normal display");

    std::atomic<bool> spinning{true};
    std::vector<std::thread> load;
    for (long i = 0; i < state.range(0); ++i)
        load.emplace_back([&] {
            volatile unsigned long n = 0;
            while (spinning)
                ++n;
        });

    for (auto _ : state) {
        // The bus monitor's first round may still announce the bus idle and
        // end the fault's display: the fault is told again until the LED blinks.
        size_t before = 0;
        bool blinking = false;
        for (int tries = 0; tries < 5 && !blinking; ++tries) {
            before = led_record::changes(b.read(kLog)).size();
            if (b.exec({kBin + "simsvc", "emit", "pairs", "/host", "485net=fault"}).status != 0) break;
            blinking = eventually([&] { return led_record::changes(b.read(kLog)).size() >= before + 4; },
                                  std::chrono::seconds(3));
        }
        if (!blinking) {
            state.SkipWithError("the LED did not blink");
            break;
        }
        std::vector<led_record::change_t> c;
        const bool got = eventually([&] {
            c = led_record::changes(b.read(kLog));
            return c.size() >= before + 2 * kCycles + 2;
        }, std::chrono::seconds(2 * kCycles * static_cast<long>(kPhaseMs) / 1000 + 30));
        if (!got) {
            state.SkipWithError("the LED did not blink");
            break;
        }
        // From the first switch-on of the blink.
        size_t first = before;
        while (first < c.size() && c[first].on != 1)
            ++first;
        std::vector<double> errors;
        double on = 0, off = 0;
        for (int i = 0; i < kCycles; ++i) {
            const double on_ms = (c[first + 2 * i + 1].at - c[first + 2 * i].at) * 1000;
            const double off_ms = (c[first + 2 * i + 2].at - c[first + 2 * i + 1].at) * 1000;
            on += on_ms;
            off += off_ms;
            errors.push_back(std::fabs(on_ms - kPhaseMs));
            errors.push_back(std::fabs(off_ms - kPhaseMs));
        }
        std::sort(errors.begin(), errors.end());
        const double span = c[first + 2 * kCycles].at - c[first].at;
        state.SetIterationTime(span);
        state.counters["on_ms"] = on / kCycles;
        state.counters["off_ms"] = off / kCycles;
        state.counters["phase_p99_ms"] = errors[errors.size() * 99 / 100];
        state.counters["phase_max_ms"] = errors.back();
        state.counters["drift_ms"] = span * 1000 - kCycles * 2 * kPhaseMs;
    }
    spinning = false;
    for (std::thread &t : load)
        t.join();
}
BENCHMARK(BM_RS485FaultBlink)->Arg(0)->Arg(4)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
