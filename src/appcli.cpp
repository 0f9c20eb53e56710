#include "appcli.hpp"

#include <cstdio>
#include <cstring>

namespace kestrelune {

int appcli_main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "version") == 0) {
        std::printf("%s\n", KESTRELUNE_VERSION);
        return 0;
    }
    std::fprintf(stderr, "usage: kestrelune-server {serve,install-remote-script,connect,status,version} ...\n");
    return 2;
}

}  // namespace kestrelune
