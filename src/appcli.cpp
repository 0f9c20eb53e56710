// Placeholder command line until the full one arrives: `serve` and `version`.
#include "appcli.hpp"

#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>

#include "common/errors.hpp"
#include "main.hpp"

namespace kestrelune {

int appcli_main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "version") == 0) {
        std::printf("%s\n", KESTRELUNE_VERSION);
        return 0;
    }
    if (argc >= 2 && std::strcmp(argv[1], "serve") == 0) {
        try {
            return serve_main();
        } catch (const std::exception& e) {
            std::cerr << "Unerwarteter Fehler (" << kind_name_of(e) << "): " << e.what() << "\n"
                      << "Nächster Schritt: 'kestrelune-server version' prüfen und ggf. kestrelune.app neu "
                         "installieren.\n";
            return 1;
        }
    }
    std::fprintf(stderr, "usage: kestrelune-server {serve,install-remote-script,connect,status,version} ...\n");
    return 2;
}

}  // namespace kestrelune
