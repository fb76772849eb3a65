// sdcheck: runs the host's own SD card service from a process of its own on
// the board, for the card's scenario tests and for checking a card by hand:
// the operations the backup and restore services call, one per run, on the
// board's card (the board's mount stand-ins bind the card folder). Standard
// output carries the service's own log lines, then one result line.
//
//   sdcheck write NAME DIR   sd_write: DIR/NAME onto the card, verified, card unmounted after
//   sdcheck read NAME DIR    sd_read: the card's NAME into DIR, verified
//   sdcheck check            orvi_sd_check: a card in and mounted
//   sdcheck clean            orvi_sd_clean: everything on the card deleted
//   sdcheck status           whether the card is in and whether it is mounted
//
// The result line is "result <operation> <answer>"; the exit status is 0
// when the answer is 0, 1 when it is not, 2 for a usage error.
#include <cstdio>
#include <cstring>
#include <string>

#include "orvi_log.h"
#include "orvi_sd_service.h"

namespace {

int usage() {
    fprintf(stderr,
            "usage: sdcheck write NAME DIR | read NAME DIR | check | clean | status\n"
            "runs the host's SD card service on the board's card; prints its log and\n"
            "\"result <operation> <answer>\"; exit 0 when the answer is 0\n");
    return 2;
}

int result(const char *op, int rc) {
    printf("result %s %d\n", op, rc);
    return rc == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
    setvbuf(stdout, nullptr, _IONBF, 0);
    orvi_log_level_set(ORVI_LOG_INFO);
    if (argc < 2) return usage();
    const std::string op = argv[1];
    if (op == "--help" || op == "-h") {
        usage();
        return 0;
    }
    if ((op == "write" || op == "read") && argc == 4) {
        const char *name = argv[2];
        const size_t len = strlen(name);
        return result(op.c_str(), op == "write" ? sd_write(name, len, argv[3]) : sd_read(name, len, argv[3]));
    }
    if (argc != 2) return usage();
    if (op == "check") return result("check", orvi_sd_check());
    if (op == "clean") return result("clean", orvi_sd_clean());
    if (op == "status") {
        printf("card %s, %s\n", orvi_sd_hal_status_get() == 0 ? "in" : "out",
               sd_mount_status(orvi_sd_object()) == 0 ? "mounted" : "not mounted");
        return 0;
    }
    return usage();
}
