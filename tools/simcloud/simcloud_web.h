// simcloud's HTTPS services (simcloud_web.cpp): the firmware server and the
// version service of the maker's cloud.
#pragma once

#include <string>

// Starts them beside the rest of simcloud; false, with the reason on
// stderr, when one cannot run. `dir` is simcloud's folder, `pki` the
// board's certificate folder (server.crt, server.key).
bool web_start(const std::string &dir, const std::string &pki);
// Ends the firmware server (simcloud's own threads end with it).
void web_stop();
