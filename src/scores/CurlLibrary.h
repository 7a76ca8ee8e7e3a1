// libcurl, loaded when the online list is first used rather than when the
// game starts: libcurl brings some thirty libraries of its own (TLS, LDAP,
// SSH, HTTP/2...) that every start would otherwise pay the dynamic loader
// for. Internal to the scores module.
//
// Usage: loadCurlLibrary() on the main thread before a worker starts (it
// also runs curl_global_init, which is not thread-safe); then any thread
// calls through curlLibrary().
#pragma once

#include <curl/curl.h>

#include <string>

// The libcurl calls the online client makes, by their libcurl names.
struct CurlLibrary {
    CURLcode (*global_init)(long flags);
    CURL* (*easy_init)();
    CURLcode (*easy_setopt)(CURL* curl, CURLoption option, ...);
    CURLcode (*easy_perform)(CURL* curl);
    CURLcode (*easy_getinfo)(CURL* curl, CURLINFO info, ...);
    void (*easy_cleanup)(CURL* curl);
    const char* (*easy_strerror)(CURLcode code);
};

// Loads libcurl and runs its global set-up, once; later calls answer the
// first one's result. False, with why set (a sentence for the status line),
// when the library cannot be loaded. Main thread only.
bool loadCurlLibrary(std::string& why);

// The loaded calls; only after loadCurlLibrary returned true.
const CurlLibrary& curlLibrary();
