// libcurl loaded at first use. See CurlLibrary.h.

#include "CurlLibrary.h"

#include <dlfcn.h>

namespace {

struct CurlState {
    bool tried = false;
    bool loaded = false;
    std::string why;
    CurlLibrary calls{};
};
CurlState gCurl;

// The soname of Debian's libcurl4 (OpenSSL flavour) and of the GnuTLS and
// NSS flavours, which provide the same ABI.
const char* const kSonames[] = {"libcurl.so.4", "libcurl-gnutls.so.4", "libcurl-nss.so.4"};

template <typename Function>
bool find(void* library, const char* name, Function& function) {
    function = reinterpret_cast<Function>(dlsym(library, name));
    return function != nullptr;
}

}  // namespace

bool loadCurlLibrary(std::string& why) {
    if (gCurl.tried) {
        why = gCurl.why;
        return gCurl.loaded;
    }
    gCurl.tried = true;
    void* library = nullptr;
    for (const char* soname : kSonames)
        if ((library = dlopen(soname, RTLD_NOW | RTLD_LOCAL)) != nullptr)
            break;
    CurlLibrary& c = gCurl.calls;
    if (!library) {
        gCurl.why = "The online list needs libcurl (libcurl.so.4), which cannot be loaded.";
    } else if (!find(library, "curl_global_init", c.global_init) || !find(library, "curl_easy_init", c.easy_init) ||
               !find(library, "curl_easy_setopt", c.easy_setopt) ||
               !find(library, "curl_easy_perform", c.easy_perform) ||
               !find(library, "curl_easy_getinfo", c.easy_getinfo) ||
               !find(library, "curl_easy_cleanup", c.easy_cleanup) ||
               !find(library, "curl_easy_strerror", c.easy_strerror)) {
        gCurl.why = "The online list cannot use this libcurl: a function is missing.";
    } else if (c.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
        gCurl.why = "The online list cannot start libcurl.";
    } else {
        gCurl.loaded = true;
    }
    // The library stays loaded for the rest of the run: workers may still
    // be inside it when the game ends.
    why = gCurl.why;
    return gCurl.loaded;
}

const CurlLibrary& curlLibrary() {
    return gCurl.calls;
}
