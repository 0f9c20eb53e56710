// Preloaded into the server by the ending tests: every posix_spawn returns
// only after a pause of KESTRELUNE_SPAWN_PAUSE_MS milliseconds, so that the
// moment between a child's start and the server's record of it is wide
// enough for the server's ending to fall into.
#include <dlfcn.h>
#include <spawn.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

extern "C" int posix_spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                           const posix_spawnattr_t* attr, char* const argv[], char* const envp[]) {
    using Spawn = int (*)(pid_t*, const char*, const posix_spawn_file_actions_t*, const posix_spawnattr_t*,
                          char* const[], char* const[]);
    static const auto next = reinterpret_cast<Spawn>(::dlsym(RTLD_NEXT, "posix_spawn"));
    if (!next) return ENOSYS;
    const int rc = next(pid, path, actions, attr, argv, envp);
    if (const char* ms = std::getenv("KESTRELUNE_SPAWN_PAUSE_MS")) {
        const long pause = std::strtol(ms, nullptr, 10);
        timespec left{pause / 1000, (pause % 1000) * 1000000};
        while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
        }
    }
    return rc;
}
