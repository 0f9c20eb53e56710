// Minimal command line until the full one arrives: only `serve`.
#include "appcli.hpp"

#include <cstring>
#include <exception>
#include <iostream>

#include "common/errors.hpp"
#include "main.hpp"

namespace kestrelune {

int appcli_main(int argc, char** argv) {
    if (argc < 2 || std::strcmp(argv[1], "serve") != 0) {
        std::cerr << "usage: kestrelune-server serve\n";
        return 2;
    }
    try {
        return serve_main();
    } catch (const std::exception& e) {
        std::cerr << "Unerwarteter Fehler (" << kind_name_of(e) << "): " << e.what() << "\n"
                  << "Nächster Schritt: 'kestrelune-server version' prüfen und ggf. kestrelune.app neu installieren.\n";
        return 1;
    }
}

}  // namespace kestrelune
