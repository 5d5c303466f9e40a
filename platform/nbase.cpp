/*
 * Numbers module names, reads the host's name once per process and searches length-bounded text;
 * the first two keep static state, guarded by a mutex and a once_flag.
 */
#include "nbase.h"

#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {
std::mutex handles_mutex;
std::vector<std::string> *handles;  // module names; the index is the handle
}  // namespace

extern "C" {

int debug_gethandle(const char *module) {
    if (module == nullptr) return -1;
    std::lock_guard<std::mutex> lock(handles_mutex);
    if (handles == nullptr) handles = new std::vector<std::string>();
    for (size_t i = 0; i < handles->size(); ++i)
        if ((*handles)[i] == module) return static_cast<int>(i);
    // Names are only appended, so a handle stays valid: "a", "b", "a" give 0, 1, 0.
    handles->emplace_back(module);
    return static_cast<int>(handles->size() - 1);
}

const char *nbase_hostname(void) {
    static char name[256];
    static std::once_flag once;
    std::call_once(once, [] {
        if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0')
            std::strcpy(name, "localhost");
        // POSIX leaves it open whether a truncated name is terminated, so the last byte is set
        // here.
        name[sizeof name - 1] = '\0';
    });
    return name;
}

char *strnstr(const char *text, const char *find, size_t length) {
    if (text == nullptr || find == nullptr) return nullptr;
    // find must end in a NUL; text need not within length bytes.
    size_t flen = std::strlen(find);
    if (flen == 0) return const_cast<char *>(text);
    // memmem is linear in the text however the pattern repeats itself.
    return static_cast<char *>(memmem(text, strnlen(text, length), find, flen));
}

}  // extern "C"
